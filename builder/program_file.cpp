#include "builder/program_file.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "builder/script.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pondrel {

std::string_view StubNameFor(std::string_view setup_file) {
    constexpr std::string_view kExe = ".exe";
    const bool exe =
        setup_file.size() >= kExe.size() &&
        std::equal(kExe.begin(), kExe.end(), setup_file.end() - kExe.size(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    return exe ? kWindowsHeaderFileName : kHeaderFileName;
}

std::filesystem::path ProgramFile() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
#endif
}

std::filesystem::path ProgramFolder() {
    return ProgramFile().parent_path();
}

// The build gives the installed stub folder relative to the installed programs' folder.
#ifndef PONDREL_STUB_FOLDER
#error "PONDREL_STUB_FOLDER (the installed stub folder, relative to the program folder) is not set"
#endif

std::filesystem::path InstalledStubFolder(const std::filesystem::path& program_folder) {
    return (program_folder / PONDREL_STUB_FOLDER).lexically_normal();
}

std::filesystem::path FindStub(const std::filesystem::path& program_folder, std::string_view name) {
    const std::filesystem::path beside = program_folder / name;
    std::error_code ec;
    if (program_folder.empty() || std::filesystem::is_regular_file(beside, ec)) return beside;
    const std::filesystem::path installed = InstalledStubFolder(program_folder) / name;
    if (std::filesystem::is_regular_file(installed, ec)) return installed;
    return beside;
}

}  // namespace pondrel
