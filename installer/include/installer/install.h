// install.h: the work of the installer stub, apart from its command line and its terminal.
//
// A setup file is the stub followed by its data (see builder/setup_format.h). ReadPlan reads the
// data through builder/setup_file.h and works out where every entry goes, as a plan of
// builder/extract_plan.h (whose rules it follows); Install, Extract, List and Check act on that
// plan. The work is kept in files by its parts: paths.cpp (where names go), desktop_entries.cpp
// (shortcuts), processes.cpp (running programs), plans.cpp (reading, listing, checking, exit
// statuses) and install.cpp (installing and extracting).
//
// Where an output name goes:
//   "/abs/path"    that path
//   "~/rest"       below the user's home ($HOME)
//   "rel/path"     below the current folder
// A Windows-style name (a drive such as "c:", or a backslash), a ".." part, a NUL byte, a name
// that names no file, and a name that another entry needs as its folder are refused (ERefused)
// before anything is written. With a root (--root DIR) every path, the home and the shortcut
// folders included, lies below DIR, and no link inside DIR is followed.
//
// Contract of Install: the question is asked (or answered by `yes`) before anything is written;
// every replace decision is taken next; of the entries left to write to one target only the last
// is written (the earlier ones are verified only, and not run); then every block is decoded into a
// temporary file beside its target and verified, once the free space of every file system has been
// seen to hold them all, and only when all of them hold are they renamed into place, in entry
// order, each "run now" file run right after its rename. The renames are all or nothing: the file
// each one replaces is kept until every rename has succeeded, and a failed rename puts every old
// file back and removes the new ones (what a "run now" program did meanwhile is its own). Then
// the shortcuts are written, then the "run at end" files run. A damaged block (ESetupFile) or a
// failed write (StreamError) before the renames leaves no temporary and no folder made by the
// run. A file whose replace is declined
// is never touched, and a file this run did not write is never run. A shortcut is a desktop entry
// whose Exec names the file as the installed system sees it (without the root), so that a tree
// installed below a root for packaging works once it is in place.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/listing.h"
#include "builder/setup_file.h"
#include "compress/error.h"
#include "compress/stream.h"
#include "installer/status.h"

namespace pondrel::installer {

// What the installer asks and tells. The stub implements it on its terminal; tests script it.
class Console {
  public:
    virtual ~Console() = default;
    // True when there is someone to ask (a terminal on stdin).
    virtual bool CanAsk() = 0;
    // Asks a yes/no question whose default is No; called only when CanAsk().
    virtual bool Ask(const std::string& question) = 0;
    // A progress line: one per file written, and the summary (the stub drops them with --quiet).
    virtual void Progress(const std::string& line) = 0;
    // A line that is shown even with --quiet: a file kept, a program that failed, a shortcut
    // that this system cannot have.
    virtual void Notice(const std::string& line) = 0;
};

// Where things go on this system.
struct Places {
    std::filesystem::path cwd;          // absolute: relative output names go below it
    std::filesystem::path home;         // $HOME (absolute), empty when unknown
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME when absolute, else empty
    std::filesystem::path data_home;    // $XDG_DATA_HOME when absolute, else empty
    std::filesystem::path root;         // --root DIR (absolute), empty: the system itself
    bool send_to_program = false;       // a file manager with a Send To menu is on PATH

    // From the process: its current folder, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, PATH.
    static Places FromEnvironment();
};

// The absolute path (before the root) at which an output name is installed. Throws ERefused.
std::filesystem::path InstallPath(std::string_view output_name, const Places& places);

// `path` below the root when there is one.
std::filesystem::path Rooted(const std::filesystem::path& path, const Places& places);

// The folders of the shortcut kinds, before the root; empty where this system has none (Send To
// without a file manager that offers it) or the home is unknown.
std::array<std::filesystem::path, kShortcutTypes> ShortcutFolders(const Places& places);

// The file name of a desktop entry for a shortcut: no '/', '\' or control byte, no leading '.',
// at most 200 bytes before ".desktop".
std::string DesktopFileName(std::string_view shortcut_name);

// A desktop entry (Type=Application) named `name` that starts `program`; `with_files` adds the
// %F field code (for Send To, which hands the chosen files over).
std::string DesktopEntry(std::string_view name, const std::filesystem::path& program,
                         bool with_files);

// A setup file read and checked, with where every entry goes.
struct Plan {
    SetupFileContents contents;
    // Parallel to contents.Entries: each entry's path (as the installed system sees it) and
    // target (below the root, or the extraction folder), and the top folder.
    ExtractPlan targets;
};

// Reads the setup data of `file` and places every entry with InstallPath (or, for `extract`, at
// ExtractPath below that folder). Throws ESetupFile for a damaged file, ERefused for a name.
// Nothing is written.
Plan ReadPlan(Stream& file, const Places& places);
Plan ReadExtractPlan(Stream& file, const std::filesystem::path& folder);

// Decodes and verifies every block, and checks it against its digest when the file has them.
void CheckBlocks(Stream& file, const Plan& plan);

// Installs as the contract above says. Returns kInstalled, or kRefused when the question was
// declined or could not be asked; throws on faults (see StatusOf).
int Install(Stream& file, Plan plan, const Places& places, Console& console, bool yes);

// Writes every entry of an extract plan below its folder (created when missing): no question,
// no replace rules, nothing run, no shortcuts; all or nothing, like Install's temporaries.
void Extract(Stream& file, const Plan& plan, Console& console);

// The lines of --list and of --check (which decodes every block first).
std::vector<std::string> ListLines(const Plan& plan);
std::string CheckLine(const std::string& setup_name, Stream& file, const Plan& plan);

// The exit status for an exception that Install, Extract or the readers threw: StatusOf its kind
// for an Error, kFailed for anything else.
int StatusOf(const std::exception& e);

}  // namespace pondrel::installer
