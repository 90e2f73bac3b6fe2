// script.h: the project script language and its check, and the front-end interface of a build.
//
// A script is a list of KEY=value lines. A line's key is matched by its first letter alone, in
// either case: E (EXE) names the setup file, Q (QUESTION) the question, I (INPUT) the file to
// include, R (RUN), S (SHORTCUT), N (NEVER) and H (HAS) set options of the entry under
// construction, and O (OUTPUT) names its installed file and closes it; ';' starts a comment.
//
// CheckScript reads every line, lists every fault in the build log and returns the SetupProject.
// It ends accepted, refused (the log turned red) or stopped at an EXE line (a refusal before an EXE
// line, or the answer No to its replace question: no colouring, the lines after it unread).
// Nothing is written to disk by the check.
//
// Beyond the lines' own rules, the check
//  - takes an INPUT that names no file but a folder ("dir/") or a mask ("dir/*.txt") as one entry
//    per file (builder/folder_input.h), each under the folder that the entry's OUTPUT names, its
//    path relative to the INPUT folder appended with the OUTPUT's separator ('\' if the OUTPUT
//    holds one, else '/'); NEVER and HAS hold for every file (HAS= gives each its own name);
//    RUN and SHORTCUT lines in such an entry, and an OUTPUT that does not end in a separator, are
//    refused;
//  - refuses the setup file as one of its own inputs or as the setup header file (the same file
//    system object, whatever the names);
//  - for a header of a known kind (builder/stub_rules.h), refuses what that stub would refuse
//    (output names it cannot place; a setup without any file; for the Linux stub, a RUN on a file
//    that is no program) and warns, in "WARNING: " lines that refuse nothing, of what may be a
//    mistake (two entries installing the same file; a RUN on a text file for the Linux stub).
//
// Texts are byte strings in the narrow encoding (UTF-8 on POSIX); case folding is ASCII only.
// Path separators in script paths are '\', ':' and '/'.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pondrel {

enum class TRunOption { RunNone, RunNow, RunAtEnd };

// In the order of the shortcut fields of an entry record.
enum class ShortcutType { Desktop, Startup, Programs, StartMenu, SendTo };
inline constexpr int kShortcutTypes = 5;
// The script words of the shortcut types, in ShortcutType order.
inline constexpr std::string_view kShortcutWords[kShortcutTypes] = {
    "desktop", "startup", "programs", "startmenu", "sendto"};

struct SetupEntry {
    std::string InputPath;
    std::string OutputName;
    TRunOption RunOption = TRunOption::RunNone;
    std::array<std::string, kShortcutTypes> ShortcutNames;  // indexed by ShortcutType
    bool ReplaceRule = false;                               // NEVER or HAS given
    std::string HasPrompt;                                  // empty for NEVER
};

struct SetupProject {
    std::string SetupFileName;
    bool HasQuestion = false;
    std::string Question;
    // The closed entries, then the entry under construction: Entries.size() == EntryCount + 1
    // after a check. The table grows as needed.
    std::vector<SetupEntry> Entries{1};
    int EntryCount = 0;
    std::string LastOutputFolder;
    bool Accepted = true;
    bool Stopped = false;  // the check stopped at an EXE line
};

// The hardware threads that this process may run on (on Linux its CPU affinity, else the
// machine's), at least 1: the default count of a build's worker threads.
unsigned DefaultBuildWorkers();

// Colours of the build log: the window's own background with black text, or red with white text
// for a refused build.
enum class LogColours { Normal, Failure };

// What a build needs of its front end (the main window, or pondrelc). Every rule of the language
// and of the file format lives in the builder; a front end only shows and asks.
class BuildFrontEnd {
  public:
    virtual ~BuildFrontEnd() = default;

    // The script, one line per element, as the editor holds it; taken once per check.
    virtual std::vector<std::string> ScriptLines() = 0;

    // The build log.
    virtual void ClearLog() = 0;
    virtual void AddLogLine(const std::string& line) = 0;
    // A line of the check (a fault or a warning) with the script line it is about (1 for the
    // first, 0 when it is about none); its text is logged as AddLogLine logs it. A front end that
    // points at the line overrides it.
    virtual void AddCheckLine(const std::string& line, int /*script_line*/) { AddLogLine(line); }
    // True once the check's result is no longer wanted (a check of a text since edited): a walk
    // through a folder INPUT's folders stops, and the check goes on with that INPUT refused
    // without a log line. Asked on the thread of the check.
    virtual bool CheckGivenUp() const { return false; }
    virtual void SetLogColours(LogColours colours) = 0;

    // The option "Confirm Replace", and its question (a warning with Yes and No; true for Yes).
    virtual bool ConfirmReplace() const = 0;
    virtual bool AskReplace(const std::string& message) = 0;
    // The question about the existing setup file `path`, whose text is `message`; the check asks
    // through this. A front end that needs the path (to say why it cannot ask) overrides it; the
    // others ask AskReplace(message).
    virtual bool AskReplaceSetupFile(const std::string& /*path*/, const std::string& message) {
        return AskReplace(message);
    }

    // The setup header file to copy to the head of the setup file `setup_file` (the EXE line's
    // name; empty when no setup file is meant yet): see StubNameFor in builder/program_file.h.
    virtual std::string HeaderFile(const std::string& setup_file) const = 0;

    // Progress of the file being compressed, 0..100 (values outside are the gauge's to clamp);
    // set to 0 before each file and after the last. Only shown: a build is not stopped from here.
    virtual void ShowProgress(std::int32_t percent) = 0;
    // The busy cursor, from just before an input file is opened until its size is logged.
    virtual void SetBusy(bool /*busy*/) {}
    // Why the setup file cannot be created ("FILE: the system's reason"), told right after
    // "Unable to create setup file" is logged; that log line itself stays as it is.
    virtual void UnableReason(const std::string& /*reason*/) {}

    // How many threads compress the blocks (at least 1). With 1, each file is compressed on the
    // building thread as it is written, and the gauge follows each file from 0. With more, the
    // files are compressed ahead on that many worker threads and written in script order; the
    // gauge then shows the share of all input bytes compressed, rising only. The setup file and
    // the build log are the same either way; every call of this interface stays on the thread
    // that runs the build.
    virtual unsigned BuildWorkers() const { return DefaultBuildWorkers(); }
};

inline constexpr char kHeaderFileName[] = "Pondrel.hdr";

// ParseMemo: a script line's trimmed key (before the first '=') and its value (at most 255
// characters after the '=', then trimmed). Trimming removes bytes 0..32 at both ends.
struct ScriptLine {
    std::string Key;
    std::string Value;
};
ScriptLine ParseMemo(std::string_view line);

// Splits a project file's text into script lines: CR LF, CR alone and LF alone each end a line;
// a line break at the very end adds no empty line.
std::vector<std::string> SplitScriptLines(std::string_view text);

// Path helpers of the script language ('\', ':' and '/' are separators).
std::string FileNamePart(std::string_view path);  // after the last separator
std::string FolderPart(std::string_view path);    // up to and including the last separator
std::string LowerAscii(std::string_view text);
// `text` without the bytes 0..32 (blanks and control characters) at both ends.
std::string_view TrimControls(std::string_view text);

// True when `path` names a file (not a folder); an empty path never does.
bool FileExists(const std::string& path);

// Inputs must be below this size: a block records sizes as signed 32-bit numbers.
inline constexpr std::int64_t kMaxInputSize = std::int64_t{1} << 31;

SetupProject CheckScript(BuildFrontEnd& ui);

}  // namespace pondrel
