// win32.h: the few Win32 and COM helpers that more than one part of the Windows stub uses (an
// internal header of installer/windows, not part of stub.h's contract).
//
// ComScope holds COM for the calling thread while it lives (the shell's link object needs it),
// ComPtr releases an interface pointer, SystemMessage gives the system's text for an error code
// (a GetLastError value or an HRESULT) without its trailing newline and period, and KnownFolder
// gives a known folder of the shell as a normal UTF-8 path (compress/file_path.h), empty where
// the system has none.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <string>

namespace pondrel::winstub {

// COM for this thread while it lives.
class ComScope {
  public:
    ComScope()
        : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT hr_;
};

// A COM interface pointer, released on destruction.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p; }
};

std::string SystemMessage(DWORD code);

std::string KnownFolder(REFKNOWNFOLDERID id);

}  // namespace pondrel::winstub
