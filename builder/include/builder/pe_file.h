// pe_file.h: the few fields of a PE program (a Windows .exe) that a setup file depends on.
//
// A setup file whose installer is a PE program may be signed: the signer appends a certificate
// table and records its file offset and size in the security entry of the optional header's data
// directory. The setup data then ends where that table begins, not at the end of the file.
//
// Fields read (little-endian): "MZ" at 0; e_lfanew, u32 at 0x3C; "PE\0\0" at e_lfanew, followed by
// the 20-byte file header (SizeOfOptionalHeader, u16 at +16 of it); the optional header at
// e_lfanew + 24, whose Magic (u16) is 0x20B (PE32+) or 0x10B (PE32); NumberOfRvaAndSizes at +108
// (PE32+) or +92 (PE32); the security entry {u32 offset, u32 size} at +144 or +128.
//
// Every field is read only when it lies inside the file (and the directory entry inside the
// optional header the file header declares); anything else is "not a PE program" or "not signed",
// never an error of its own. At most a few hundred bytes are read.
#pragma once

#include <cstdint>

#include "compress/stream.h"

namespace pondrel {

// True when `file` begins as a PE program: "MZ", and "PE\0\0" at e_lfanew inside the file.
bool IsPeProgram(Stream& file);

// Where the setup data of `file` ends: the certificate table's offset when the file is a PE
// program whose security entry is set (offset and size non-zero) and whose table lies inside the
// file; else the file's size.
std::int64_t SetupDataEnd(Stream& file);

// Setup files with a PE installer are made a multiple of this long, so that a signer adds no
// padding of its own before the certificate table.
inline constexpr int kPeFileAlignment = 8;

}  // namespace pondrel
