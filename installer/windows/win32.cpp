// The Win32 helpers shared by the parts of the Windows stub (win32.h).

#include "win32.h"

#include "compress/file_path.h"
#include "stub.h"

namespace pondrel::winstub {

std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree. IGNORE_INSERTS keeps placeholders such as %1 unexpanded, as no arguments are
    // passed.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n != 0 ? Narrow(std::wstring_view(text, n)) : std::string();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    // The number is unsigned decimal, so an HRESULT of 0x80004005 without a text gives "error
    // 2147500037".
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string result;
    // The shell's buffer must be freed whether or not the call succeeds; CoTaskMemFree accepts
    // null.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
        result = NormalPath(Utf8Path(path));
    ::CoTaskMemFree(path);
    return result;
}

}  // namespace pondrel::winstub
