// utf8_path.h: file names held as UTF-8 text, on every system.
//
// Pondrel keeps file names in std::string: the system's own bytes on POSIX systems, UTF-8 on
// Windows (the command line is read as UTF-16 and turned into UTF-8). A std::filesystem::path made
// from a narrow string reads it in the ANSI code page on Windows, so every path is made and read
// back through these two functions instead:
//  - PathFromUtf8(text): the path that `text` names. On Windows a text that is not UTF-8 raises
//    std::filesystem::filesystem_error (a std::runtime_error); elsewhere it never throws.
//    The overload with an error_code gives an empty path and sets the code instead, and also
//    refuses a text with a NUL byte (invalid_argument): the system would read such a name only
//    up to the NUL, so it names no file.
//  - Utf8FromPath(path): the path's name as text, the inverse of PathFromUtf8.
// On POSIX systems both keep the bytes exactly as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pondrel {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
    return std::filesystem::path(text);
#endif
}

inline std::filesystem::path PathFromUtf8(std::string_view text, std::error_code& ec) {
    ec.clear();
    if (text.find('\0') != std::string_view::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
#ifdef _WIN32
    try {
        return PathFromUtf8(text);
    } catch (const std::filesystem::filesystem_error& e) {
        ec = e.code();
        return {};
    }
#else
    return PathFromUtf8(text);
#endif
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

}  // namespace pondrel
