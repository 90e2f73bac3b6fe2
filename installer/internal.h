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
// The second form appends them to `path`, each after a '/' (but the first when `path` is empty or
// ends in one).
bool SplitName(std::string_view name, std::filesystem::path& relative);
bool SplitName(std::string_view name, std::string& path);

// The folders below which InstallPath places names, lexically normal, taken once from `places`
// for the many names of a plan.
struct NameBases {
    explicit NameBases(const Places& places);
    std::string cwd;  // "" for a relative folder that comes to nothing
    std::string home;
    bool has_cwd;   // places.cwd is known
    bool has_home;  // places.home is known
};

// InstallPath as a string (compress/file_path.h): the same path, the same refusals.
std::string InstallTarget(std::string_view name, const NameBases& bases);

// Runs `program` (no shell, argv[0] its path) and waits for it; a failure is told, not thrown.
void RunProgram(const std::filesystem::path& program, Console& console);

}  // namespace pondrel::installer
