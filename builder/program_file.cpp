/*
 * Picks the header stub that suits a setup file and works out where on disk it should be. The
 * setup file's extension decides the stub's name, while the running executable's own path gives
 * the folder where the search starts. If that path can't be had in full it becomes an empty
 * string, and an empty folder makes FindStub skip the installed folder.
 */
#include "builder/program_file.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "builder/script.h"
#include "compress/file_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pondrel {

std::string_view StubNameFor(std::string_view setup_file) {
    constexpr std::string_view kExe = ".exe";
    // The size test must come first: stepping back four characters in a shorter name would leave
    // the string.
    const bool exe =
        setup_file.size() >= kExe.size() &&
        std::equal(kExe.begin(), kExe.end(), setup_file.end() - kExe.size(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    return exe ? kWindowsHeaderFileName : kHeaderFileName;
}

std::string ProgramFile() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n < buffer.size() ? n : 0);
    return Utf8Path(buffer);
#else
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path silently, so a result of all 4096 bytes counts as failure.
    buffer.resize(n > 0 && static_cast<std::size_t>(n) < buffer.size() ? static_cast<std::size_t>(n)
                                                                       : 0);
    return buffer;
#endif
}

std::string ProgramFolder() {
    return std::string(PathParent(ProgramFile()));
}

// The build gives the installed stub folder relative to the installed programs' folder.
#ifndef PONDREL_STUB_FOLDER
#error "PONDREL_STUB_FOLDER (the installed stub folder, relative to the program folder) is not set"
#endif

std::string InstalledStubFolder(const std::string& program_folder) {
    return NormalPath(JoinPath(program_folder, PONDREL_STUB_FOLDER));
}

// A stub beside the program wins over the installed one; when neither exists, the path beside it
// is still returned.
std::string FindStub(const std::string& program_folder, std::string_view name) {
    const std::string beside = JoinPath(program_folder, name);
    if (program_folder.empty() || IsRegularFile(beside)) return beside;
    const std::string installed = JoinPath(InstalledStubFolder(program_folder), name);
    if (IsRegularFile(installed)) return installed;
    return beside;
}

}  // namespace pondrel
