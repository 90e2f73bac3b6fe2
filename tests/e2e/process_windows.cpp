// The Windows side of process.h: programs started with CreateProcessW, their output captured in
// files. A program's text-mode output ends its lines with "\r\n"; the captured text has "\n", as
// on POSIX systems, so that the tests compare the same lines everywhere. Windows has no
// pseudo-terminals: RunWithTerminalStdin and RunWithTerminalStderr throw, and the tests that need
// them are skipped there.

#ifdef _WIN32

#include <windows.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "process.h"

namespace pondrel::e2e {

namespace {

[[noreturn]] void Throw(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) Throw("not UTF-8: " + text);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), n);
    return wide;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it is empty or
// holds a space, a tab or a quote; backslashes doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// A handle that the started program inherits.
Handle OpenInherited(const std::wstring& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Throw("cannot open for a child program");
    return Handle(h);
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string folded;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) folded += text[i];
    return folded;
}

RunResult RunCaptured(const std::string& folder, const std::string& program,
                      const std::vector<std::string>& args) {
    TempDir capture;
    const std::filesystem::path out_path = capture / "stdout";
    const std::filesystem::path err_path = capture / "stderr";
    RunResult result;
    {
        const Handle in = OpenInherited(L"NUL", GENERIC_READ, OPEN_EXISTING);
        const Handle out = OpenInherited(out_path.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
        const Handle err = OpenInherited(err_path.wstring(), GENERIC_WRITE, CREATE_ALWAYS);

        std::wstring line;
        AppendQuoted(line, Wide(program));
        for (const std::string& arg : args) {
            line += L' ';
            AppendQuoted(line, Wide(arg));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.h;
        startup.hStdOutput = out.h;
        startup.hStdError = err.h;
        PROCESS_INFORMATION info{};
        const std::wstring wide_folder = Wide(folder);
        // Wine, starting hundreds of programs on a loaded machine, now and then fails a start
        // with ERROR_INTERNAL_ERROR before the program runs at all: such a start is tried again,
        // a few times, and any other failure is told at once.
        for (int attempt = 0;; ++attempt) {
            if (::CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, folder.empty() ? nullptr : wide_folder.c_str(), &startup,
                                 &info))
                break;
            if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4)
                Throw("cannot start " + program);
            ::Sleep(50);
        }
        const Handle process(info.hProcess);
        const Handle thread(info.hThread);
        ::WaitForSingleObject(info.hProcess, INFINITE);
        DWORD code = 0;
        if (!::GetExitCodeProcess(info.hProcess, &code)) Throw("GetExitCodeProcess");
        // A crash ends a program with its exception code (0xC0000005 and the like): reported as
        // 128 and more, as a signal is on POSIX systems, so that no crash passes for an exit
        // status.
        result.status =
            code >= 0xC0000000u ? 128 + static_cast<int>(code & 0x7F) : static_cast<int>(code);
    }
    result.out = ReadText(out_path);
    result.err = ReadText(err_path);
    return result;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    return RunCaptured({}, program, args);
}

RunResult RunIn(const std::string& folder, const std::string& program,
                const std::vector<std::string>& args) {
    return RunCaptured(folder, program, args);
}

RunResult RunWithTerminalStdin(const std::string&, const std::string&,
                               const std::vector<std::string>&, const std::string&) {
    throw std::logic_error("Windows has no pseudo-terminals");
}

RunResult RunWithTerminalStderr(const std::string&, const std::vector<std::string>&) {
    throw std::logic_error("Windows has no pseudo-terminals");
}

}  // namespace pondrel::e2e

#endif  // _WIN32
