// stub_rules.h: what the installer at the head of a setup file would refuse, known at build time.
//
// The kind of a setup header file is told by its own first bytes: "\x7F" "ELF" is the Linux stub,
// "MZ" with a "PE\0\0" header where the u32 at 0x3C points is the Windows stub; anything else (or
// a file that cannot be read) is a header whose rules are not known, and no rule is applied.
//
// OutputNameFault gives the fault of an output name that the stub refuses when it installs, in
// the stub's own order, or an empty text for a name it places:
//  - Linux (the rules of the installer's InstallPath): a Windows path (a '\', or a drive "c:" at
//    the start); a NUL byte; a ".." part (after a leading "~" of the home folder); a name that
//    ends in '/' or has no part left ("", "/", "~", "./").
//  - Windows (the rules of the Windows stub's InstallPath): a NUL byte; a name that ends in '\'
//    or '/'; a drive without its folder ("c:file"); a network path (two separators at the start,
//    "\\server\share\f"); after a drive "c:" or the profile's "~" at the start, a ".." part, a
//    part that Windows does not keep as written (IsWindowsName, builder/output_names.h); a name
//    that is not UTF-8 (an overlong form, past U+10FFFF, or no UTF-8 at all); a name
//    with no part left ("c:", "~").
// ShortcutNameFault gives the fault of a shortcut name that the stub refuses, or an empty text:
// for Windows a ".." part, a part Windows does not keep as written, a name that is not UTF-8, a
// name with no part left (an empty name makes no shortcut and is no fault); the Linux stub
// refuses none.
// SameOutputKey gives the text that two output names share when that stub installs them as the
// same file: the parts without empty and "." ones, and on Windows without regard to ASCII case.
//
// RunnableKind tells, for the Linux stub, whether a file can be started as it is installed
// (posix_spawn, no shell): a program ("\x7F" "ELF", or a script with "#!"), text (no NUL and no
// control byte but tab, line ends, form feed, vertical tab and escape among its first 4096
// bytes: perhaps a script without "#!", a mistake only maybe) or neither.
#pragma once

#include <string>
#include <string_view>

namespace pondrel {

enum class StubKind { Unknown, Linux, Windows };

StubKind StubKindOf(const std::string& header_file);

std::string OutputNameFault(StubKind stub, std::string_view name);

std::string ShortcutNameFault(StubKind stub, std::string_view name);

std::string SameOutputKey(StubKind stub, std::string_view name);

enum class Runnable { Program, Text, Neither };

Runnable RunnableKind(const std::string& file);

}  // namespace pondrel
