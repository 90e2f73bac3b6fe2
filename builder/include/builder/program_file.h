// program_file.h: where the running program lives.
//
// The front ends and the installer find their companions (Pondrel.hdr, the INI file, the
// projects, the setup data) through the file of the running program: /proc/self/exe on Linux,
// the module file name on Windows. Both functions return an empty path when the system cannot
// tell.
#pragma once

#include <filesystem>

namespace pondrel {

// The full path of the running program file.
std::filesystem::path ProgramFile();

// The folder of ProgramFile().
std::filesystem::path ProgramFolder();

}  // namespace pondrel
