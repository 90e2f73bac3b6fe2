// stub.h: the work of the Windows installer stub, apart from its command line and its windows.
//
// The stub is the Linux stub's behaviour in Windows form (installer/install.h tells the order of
// the work; the plan is builder/extract_plan.h's, with Windows' path rule and names compared
// without case). Texts of a setup file are UTF-8; every Win32 call gets them as UTF-16. Paths are
// UTF-8 strings with '\' (compress/file_path.h): the stub links no std::filesystem and no iostream.
//
// Where an output name goes:
//   "c:\dir\file"      that path (a '/' counts as '\')
//   "\dir\file"        on the drive of the current folder
//   "~\dir\file"       below the user's profile folder (FOLDERID_Profile)
//   "dir\file"         below the current folder
// Refused before anything is written: a ".." part, a drive without a folder ("c:file"), a network
// path ("\\server\share\f": the lexical path forms of the planner do not keep it), a part that
// Windows would not keep as written (IsWindowsName: a ':', <>"|?*, a device name, a trailing dot or
// space), a name that is not UTF-8, a name that names no file, and a shortcut name of such a part.
// With a root (--root DIR) every path lies below DIR without its drive ("c:\dir\file" is
// "DIR\dir\file"), the profile and the shortcut folders
// included; files are run below the root, and a shortcut's target is the path as the installed
// system sees it (without the root), so that a staged tree works once it is in place.
//
// Contract of Install: the question is asked (or answered by `yes`) before anything is written;
// every replace decision (HAS in a Yes/No box; kept without a box when silent) is taken next; then
// every block is decoded into a temporary beside its target and verified, and only when all hold
// are they renamed into place, in entry order, each "run now" file run right after its rename;
// a rename that fails puts every old file back and removes the new files and the folders made.
// Then the shortcuts are written, then the "run at end" files run. A program (.exe, .com, .bat,
// .cmd) is started and waited for; any other file is opened as the shell opens it.
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/setup_file.h"
#include "compress/error.h"
#include "compress/stream.h"
#include "installer/status.h"

namespace pondrel::winstub {

// Exit statuses, the table from error kinds to them, and the refusal: the Linux stub's.
using installer::ERefused;
using installer::kDamaged;
using installer::kFailed;
using installer::kInstalled;
using installer::kRefused;
using installer::kUsage;
using installer::Status;
using installer::StatusOf;

// UTF-8 <-> UTF-16. Wide of a text that is not UTF-8 gives U+FFFD in place of the bad bytes.
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// What the installer asks and tells: message boxes, the console, or nothing (silent).
class Ui {
  public:
    virtual ~Ui() = default;
    // A Yes/No question (default No); false also when it cannot be asked.
    virtual bool Ask(const std::string& question) = 0;
    // True when Ask would ask (not silent).
    virtual bool CanAsk() = 0;
    // A progress line (dropped with --quiet or without a console).
    virtual void Progress(const std::string& line) = 0;
    // A line shown even with --quiet, on the console only.
    virtual void Notice(const std::string& line) = 0;
};

// Where things go on this system.
struct Places {
    std::string cwd;      // absolute
    std::string profile;  // FOLDERID_Profile, empty when unknown
    std::string root;     // --root DIR (absolute), empty: the system itself
    // The shortcut folders (Desktop, Startup, Programs, Start Menu, Send To), empty where unknown.
    std::array<std::string, kShortcutTypes> shortcut_folders;

    static Places FromSystem();
};

// The absolute path (before the root) at which an output name is installed. Throws ERefused.
std::string InstallPath(std::string_view output_name, const Places& places);

// `path` below the root when there is one.
std::string Rooted(const std::string& path, const Places& places);

// The relative path of a shortcut's .lnk file in its folder: the name split at '\' (subfolders),
// ".lnk" appended. Empty when a part is no Windows name or "..".
std::string ShortcutFile(std::string_view shortcut_name);

struct Plan {
    SetupFileContents contents;
    ExtractPlan targets;
};

// Reads the setup data and places every entry (InstallPath, or ExtractPath below `folder`).
// Throws ESetupFile for a damaged file, ERefused for a name.
Plan ReadPlan(Stream& file, const Places& places);
Plan ReadExtractPlan(Stream& file, const std::string& folder);

// The setup file's question, the replace rules, the files, the run options and the shortcuts.
// Returns kInstalled, or kRefused when the question was answered no.
int Install(Stream& file, const Plan& plan, const Places& places, Ui& ui, bool yes);
void Extract(Stream& file, const Plan& plan, Ui& ui);
std::vector<std::string> ListLines(const Plan& plan);
std::string CheckLine(const std::string& setup_name, Stream& file, const Plan& plan);

// Writes a shortcut (.lnk) at `link` to `target`, working folder the target's folder.
void MakeShortcut(const std::string& link, const std::string& target,
                  const std::string& description);

// Runs or opens an installed file; a failure is told, not thrown.
void RunFile(const std::string& file, Ui& ui);

// Whether a file is a program that is started and waited for (.exe, .com, .bat, .cmd).
bool IsProgram(const std::string& file);

}  // namespace pondrel::winstub
