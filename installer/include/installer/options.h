// options.h: the command line of both installer stubs, parsed once.
//
// The arguments come as UTF-8 texts without the program's name (the Linux stub passes its argv,
// the Windows stub its UTF-16 command line turned into UTF-8). Long options take their value as
// the next argument or after '=' (`--root DIR`, `--root=DIR`); a flag with '=' is refused. With
// the Windows spelling, `/S` (or `/s`) is silent and `/?` asks for the help, and any other
// argument that begins with '/' is an unknown option; with the POSIX spelling such an argument
// is an unexpected one. --list, --check, --extract and --uninstall exclude each other, and --root
// excludes --extract. Parsing only reads the texts: nothing is opened or checked on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pondrel::installer {

enum class Spelling {
    Posix,    // the Linux stub
    Windows,  // the Windows stub: /S and /? as well
};

struct Options {
    bool silent = false;  // /S (Windows spelling only)
    bool yes = false;
    bool quiet = false;
    bool list = false;
    bool check = false;
    bool uninstall = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> root;
    std::optional<std::string> extract;
};

// Parses `args` into `options`; an error is returned as its message ("unknown option --bogus",
// "--root needs a folder", ...), for the stub to print with a hint at --help.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Spelling spelling,
                                        Options& options);

}  // namespace pondrel::installer
