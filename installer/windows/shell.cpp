// What the stub asks of Windows beyond files: UTF-16 texts, shortcuts through the shell's link
// object, and the running of installed files (stub.h).

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "builder/listing.h"
#include "compress/file_path.h"
#include "stub.h"
#include "win32.h"

namespace pondrel::winstub {

namespace {

// Converts text between UTF-8 and UTF-16, writes shortcuts and starts installed files. Wide turns
// paths into UTF-16 ahead of the Windows calls that take them. RunFile looks at the extension to
// choose between the shell, the command interpreter and a direct process start, and waits only for
// what it started as a process. A shortcut that cannot be made throws StreamError, while a file
// that cannot be run is reported through the Ui, so the caller carries on.
std::string Shown(const std::string& path) {
    return PrintableText(path);
}

// The extension of a file's name in lower case (".exe"); empty when the name has none.
std::wstring Extension(const std::string& file) {
    const std::string_view name = PathFileName(file);
    const std::size_t dot = name.rfind('.');
    // ".profile" counts as a name without an extension. ".." needs its own test, because its last
    // dot is at 1 and not at 0.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    std::wstring ext = Wide(name.substr(dot));
    // Only A to Z are folded, whatever the locale, which is enough for the extensions compared
    // here: "Setup.EXE" gives ".exe".
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext;
}

// Owns one handle and closes it at the end of the scope. Copying is off because two owners would
// close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

void Wait(HANDLE process, const std::string& file, Ui& ui) {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code) && code != 0)
        ui.Notice(Shown(file) + ": exited with status " + std::to_string(code) +
                  " (the installation stays)");
}

}  // namespace

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so `text` needs no terminator
    // and none is counted in `n`. Empty text has returned above, since the call treats a length of
    // 0 as an error.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              n);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // Measured, then converted, as in Wide; here `n` counts bytes, so one UTF-16 unit may need up
    // to three.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                              n, nullptr, nullptr);
    return narrow;
}

void MakeShortcut(const std::string& link, const std::string& target,
                  const std::string& description) {
    // Declared before the interface pointers so that it is destroyed after them: they must be
    // released while COM is still initialised.
    const ComScope com;
    ComPtr<IShellLinkW> shell_link;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&shell_link.p));
    if (FAILED(hr)) throw StreamError(Shown(link), "cannot make a shortcut: " + SystemMessage(hr));
    const std::wstring description_wide = Wide(description);
    const std::wstring target_wide = Wide(target);
    const std::wstring folder_wide = Wide(PathParent(target));
    const std::wstring link_wide = Wide(link);
    // Each later step runs only if the one before succeeded, so `hr` holds the first failure when
    // it is tested at the end.
    hr = shell_link->SetPath(target_wide.c_str());
    if (SUCCEEDED(hr)) hr = shell_link->SetWorkingDirectory(folder_wide.c_str());
    if (SUCCEEDED(hr)) hr = shell_link->SetDescription(description_wide.c_str());
    if (SUCCEEDED(hr)) hr = shell_link->SetShowCmd(SW_SHOWNORMAL);
    ComPtr<IPersistFile> persist;
    if (SUCCEEDED(hr))
        hr = shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    if (SUCCEEDED(hr)) hr = persist->Save(link_wide.c_str(), TRUE);
    if (FAILED(hr))
        throw StreamError(Shown(link), "cannot write the shortcut: " + SystemMessage(hr));
}

bool IsProgram(const std::string& file) {
    const std::wstring ext = Extension(file);
    return ext == L".exe" || ext == L".com" || ext == L".bat" || ext == L".cmd";
}

void RunFile(const std::string& file, Ui& ui) {
    const std::wstring folder = Wide(PathParent(file));
    const std::wstring wide = Wide(file);
    if (!IsProgram(file)) {
        // Any other file: opened as a double click opens it, not waited for.
        const ComScope com;
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // NOASYNC makes the call finish its work before returning, as this thread leaves the COM
        // scope right afterwards. NO_UI keeps the shell from showing an error box; the Notice
        // below tells the failure instead.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpFile = wide.c_str();
        info.lpDirectory = folder.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!::ShellExecuteExW(&info))
            ui.Notice(Shown(file) + ": cannot open: " + SystemMessage(::GetLastError()));
        return;
    }
    const std::wstring ext = Extension(file);
    std::wstring application;
    std::wstring command;
    if (ext == L".bat" || ext == L".cmd") {
        // A batch file runs in the command interpreter: /s takes the outer quotes off the rest of
        // the line, so that the quoted path stands as written.
        wchar_t system[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        // On success `n` is the length without the terminator; for a buffer that is too small it
        // is the size needed, hence the upper test.
        if (n == 0 || n >= MAX_PATH) {
            ui.Notice(Shown(file) + ": cannot run: the system folder cannot be told");
            return;
        }
        application = std::wstring(system, n) + L"\\cmd.exe";
        // For C:\My App\go.bat the line ends in /c ""C:\My App\go.bat"", and the path keeps its
        // inner quotes. /d skips the AutoRun commands set in the registry.
        command = L"cmd.exe /d /s /c \"\"" + wide + L"\"\"";
    } else {
        application = wide;
        // The quotes keep a path with spaces together as the program's first argument.
        command = L"\"" + wide + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder.c_str(), &startup, &process)) {
        ui.Notice(Shown(file) + ": cannot run: " + SystemMessage(::GetLastError()));
        return;
    }
    // The thread handle is not used, but it is this process's to close, like the process handle.
    const Handle thread(process.hThread);
    const Handle owned(process.hProcess);
    Wait(process.hProcess, file, ui);
}

}  // namespace pondrel::winstub
