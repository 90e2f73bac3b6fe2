// internal.h: what the files of the installer's work share (the public contract is install.h):
// the forms in which texts and paths from a setup file are shown, the splitting of a POSIX name,
// and the running of an installed program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "builder/listing.h"
#include "installer/install.h"

namespace pondrel::installer {

// A text from the setup file in quotes, as it may be shown (builder/listing.h).
inline std::string Quoted(std::string_view text) {
    return '"' + ShownName(text) + '"';
}

// A path as it may be shown.
inline std::string Shown(const std::filesystem::path& path) {
    return ShownName(path.string());
}

// "1 file", "2 files".
inline std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The parts of a POSIX name: split at '/', without empty and "." parts. False for a ".." part.
bool SplitName(std::string_view name, std::filesystem::path& relative);

// Runs `program` (no shell, argv[0] its path) and waits for it; a failure is told, not thrown.
void RunProgram(const std::filesystem::path& program, Console& console);

}  // namespace pondrel::installer
