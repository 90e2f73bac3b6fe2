// program_file.h: where the running program lives, and where it finds the installer stub.
//
// The front ends and the installer find their companions (Pondrel.hdr, the INI file, the
// projects, the setup data) through the file of the running program: /proc/self/exe on Linux,
// the module file name on Windows. ProgramFile and ProgramFolder return an empty path when the
// system cannot tell. Paths are UTF-8 strings (compress/file_path.h).
//
// A stub (Pondrel.hdr, or another name such as the Windows stub's) is looked up beside the
// program first, as in a build folder or a portable copy, then in the stub folder of an installed
// tree, which lies at a fixed place relative to the program's folder (bin/../lib/pondrel as
// installed), so that an installed tree works wherever it is copied.
#pragma once

#include <string>
#include <string_view>

namespace pondrel {

inline constexpr char kWindowsHeaderFileName[] = "Pondrel-windows.hdr";

// The stub a setup file gets when no header file is named: a name ending in ".exe" (in any case)
// is a Windows setup program, which gets the Windows stub (kWindowsHeaderFileName); any other
// name gets the native stub (Pondrel.hdr). Look the name up with FindStub.
std::string_view StubNameFor(std::string_view setup_file);

// The full path of the running program file.
std::string ProgramFile();

// The folder of ProgramFile().
std::string ProgramFolder();

// The stub folder of an installed tree whose programs live in `program_folder`.
std::string InstalledStubFolder(const std::string& program_folder);

// The stub `name` for a program in `program_folder`: the file beside the program when it exists,
// else the one in InstalledStubFolder when that exists, else the path beside the program (so that
// a message about the missing file names the place a portable copy keeps it).
std::string FindStub(const std::string& program_folder, std::string_view name);

}  // namespace pondrel
