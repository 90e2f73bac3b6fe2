#include "installer/install.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <system_error>

#include "builder/output_file.h"
#include "compress/expand.h"

extern char** environ;

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

// --- text ---------------------------------------------------------------------------------

std::string Quoted(std::string_view text) {
    return "\"" + PrintableText(text) + "\"";
}

std::string Shown(const fs::path& path) {
    return PrintableText(path.string());
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// --- paths --------------------------------------------------------------------------------

bool IsDriveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parts of a POSIX name: split at '/', without empty and "." parts. False for a ".." part.
bool SplitName(std::string_view name, fs::path& relative) {
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        relative /= std::string(part);
    }
    return true;
}

// True when `inner` lies strictly below `outer` (both lexically normal).
bool IsBelow(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return i != inner.end();
}

// Refuses a plan in which one entry's path is the folder of another's.
void RefuseFolderClashes(const std::string& setup, const Plan& plan) {
    // As strings: the paths are normal, and comparing strings is much cheaper than paths.
    std::set<std::string, std::less<>> folders;
    for (const fs::path& p : plan.paths) {
        const std::string& text = p.native();
        for (std::size_t slash = text.rfind('/'); slash != std::string::npos && slash > 0;
             slash = text.rfind('/', slash - 1))
            if (!folders.insert(text.substr(0, slash)).second) break;
    }
    for (std::size_t i = 0; i < plan.paths.size(); ++i)
        if (folders.count(plan.paths[i].native()) != 0)
            throw ERefused(setup, "the output name " + Quoted(plan.contents.Entries[i].OutputName) +
                                      " is also the folder of another entry; nothing installed");
}

// The deepest part of `path` that exists (a link counts as existing), and what is missing below.
fs::path ExistingAncestor(fs::path path, fs::path& missing) {
    std::error_code ec;
    missing.clear();
    while (!fs::exists(fs::symlink_status(path, ec)) && path.has_relative_path()) {
        missing = path.filename() / missing;
        path = path.parent_path();
    }
    return path;
}

// Makes the folders that files are written into, and removes those it made when a run fails.
// With a top folder every file must lie below it and no link below it is followed; without
// one, the existing part of a path is the system's own (its links included) and only the missing
// folders are made.
class Folders {
  public:
    explicit Folders(fs::path top) : top_(std::move(top)) {
        if (!top_.empty()) top_base_ = Base(top_, top_missing_);
    }
    ~Folders() {
        // A folder made for one base can be the base of a later one: the later go first.
        if (armed_)
            for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->second.RemoveCreated();
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    // Makes the folders of `file` (absolute, already below the top) and returns it.
    fs::path Prepare(const fs::path& file) {
        if (!top_.empty()) {
            if (!IsBelow(file, top_))
                throw ERefusedPath(Shown(file), "lies outside " + Shown(top_));
            return Made(top_base_).Prepare(top_missing_ / file.lexically_relative(top_));
        }
        fs::path missing;
        const fs::path base = Base(file.parent_path(), missing);
        return Made(base).Prepare(missing / file.filename());
    }

    // Makes the top folder itself (when missing).
    void PrepareFolder(const fs::path& folder) {
        if (!top_.empty() && folder == top_ && !top_missing_.empty())
            Made(top_base_).Prepare(top_missing_ / ".");
    }

    // The run completed: what it made stays.
    void Keep() { armed_ = false; }

  private:
    static fs::path Base(const fs::path& folder, fs::path& missing) {
        const fs::path base = ExistingAncestor(folder, missing);
        std::error_code ec;
        if (!fs::is_directory(base, ec)) throw ERefusedPath(Shown(base), "not a folder");
        return base;
    }
    TargetFolders& Made(const fs::path& base) {
        for (auto& [b, made] : made_)
            if (b == base) return made;
        return made_.emplace_back(base, TargetFolders(base)).second;
    }

    fs::path top_;
    fs::path top_base_;
    fs::path top_missing_;
    std::vector<std::pair<fs::path, TargetFolders>> made_;
    bool armed_ = true;
};

// --- files --------------------------------------------------------------------------------

// Decodes an entry into a temporary file beside `target`; the file is closed, not yet in place.
// `known_file`: the caller has seen that the target is no folder.
std::unique_ptr<OutputFile> WriteTemporary(Stream& file, const SetupFileEntry& entry,
                                           const fs::path& target, bool known_file) {
    std::error_code ec;
    if (!known_file && fs::is_directory(fs::symlink_status(target, ec)))
        throw ERefusedPath(Shown(target), "is a folder; not replaced");
    return ExtractToTemporary(file, entry, target);
}

// Runs `program` (no shell, argv[0] its path) and waits for it; a failure is told, not thrown.
void RunProgram(const fs::path& program, Console& console) {
    std::fflush(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        console.Notice(Shown(program) + ": cannot run: " + std::strerror(rc));
        return;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) {
            console.Notice(Shown(program) + ": lost track of the program: " + std::strerror(errno));
            return;
        }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0)
        console.Notice(Shown(program) + ": exited with status " +
                       std::to_string(WEXITSTATUS(wstatus)) + " (the installation stays)");
    else if (WIFSIGNALED(wstatus))
        console.Notice(Shown(program) + ": ended by signal " + std::to_string(WTERMSIG(wstatus)) +
                       " (the installation stays)");
}

// --- desktop entries ----------------------------------------------------------------------

// A value of type string in a desktop entry.
std::string EntryString(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One argument of an Exec key, quoted (before the string escapes are applied).
std::string ExecArgument(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

fs::path DesktopFolderFromUserDirs(const fs::path& config, const fs::path& home) {
    std::string text;
    try {
        FileStream in((config / "user-dirs.dirs").string(), FileStream::Mode::OpenRead);
        char buffer[4096];
        while (const std::size_t n = in.Read(buffer, sizeof buffer)) {
            text.append(buffer, n);
            if (text.size() > 65536) break;
        }
    } catch (const StreamError&) {
        return {};
    }
    fs::path found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        line = line.substr(1, line.size() - 2);
        fs::path relative;
        constexpr std::string_view kHome = "$HOME";
        if (line.substr(0, kHome.size()) == kHome &&
            (line.size() == kHome.size() || line[kHome.size()] == '/')) {
            if (!SplitName(line.substr(kHome.size()), relative)) continue;
            found = relative.empty() ? fs::path() : home / relative;
        } else if (!line.empty() && line.front() == '/') {
            if (!SplitName(line, relative)) continue;
            found = fs::path("/") / relative;
        }
    }
    return found;
}

}  // namespace

// --- places -------------------------------------------------------------------------------

Places Places::FromEnvironment() {
    Places places;
    std::error_code ec;
    places.cwd = fs::current_path(ec);
    auto absolute = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] == '/' ? fs::path(value).lexically_normal()
                                                   : fs::path();
    };
    places.home = absolute("HOME");
    places.config_home = absolute("XDG_CONFIG_HOME");
    places.data_home = absolute("XDG_DATA_HOME");
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty() && !places.send_to_program) {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
            if (dir.empty() || dir.front() != '/') continue;
            const std::string candidate = std::string(dir) + "/thunar";
            places.send_to_program = ::access(candidate.c_str(), X_OK) == 0;
        }
    }
    return places;
}

fs::path InstallPath(std::string_view name, const Places& places) {
    if (name.find('\\') != std::string_view::npos ||
        (name.size() >= 2 && name[1] == ':' && IsDriveLetter(name[0])))
        throw ERefused("the output name " + Quoted(name) +
                       " is a Windows path (a drive or backslashes); this system has no such "
                       "place; nothing installed");
    if (name.find('\0') != std::string_view::npos)
        throw ERefused("the output name " + Quoted(name) + " holds a NUL byte; nothing installed");
    fs::path base;
    if (!name.empty() && name.front() == '/') {
        base = "/";
    } else if (name == "~" || name.substr(0, 2) == "~/") {
        if (places.home.empty())
            throw ERefused("the output name " + Quoted(name) +
                           " lies in the home folder, and HOME is not set; nothing installed");
        base = places.home;
        name.remove_prefix(1);
    } else {
        if (places.cwd.empty())
            throw ERefused("the output name " + Quoted(name) +
                           " lies in the current folder, which cannot be told; nothing installed");
        base = places.cwd;
    }
    fs::path relative;
    if (!SplitName(name, relative))
        throw ERefused("the output name " + Quoted(name) +
                       " leads out of its folder (\"..\"); nothing installed");
    if (relative.empty() || (!name.empty() && name.back() == '/'))
        throw ERefused("the output name " + Quoted(name) + " names no file; nothing installed");
    return (base / relative).lexically_normal();
}

fs::path Rooted(const fs::path& path, const Places& places) {
    return places.root.empty() ? path : places.root / path.relative_path();
}

std::array<fs::path, kShortcutTypes> ShortcutFolders(const Places& places) {
    std::array<fs::path, kShortcutTypes> folders;
    if (places.home.empty()) return folders;
    const fs::path config =
        places.config_home.empty() ? places.home / ".config" : places.config_home;
    const fs::path data =
        places.data_home.empty() ? places.home / ".local" / "share" : places.data_home;
    fs::path desktop = DesktopFolderFromUserDirs(config, places.home);
    if (desktop.empty()) desktop = places.home / "Desktop";
    folders[static_cast<int>(ShortcutType::Desktop)] = desktop;
    folders[static_cast<int>(ShortcutType::Startup)] = config / "autostart";
    folders[static_cast<int>(ShortcutType::Programs)] = data / "applications";
    folders[static_cast<int>(ShortcutType::StartMenu)] = data / "applications";
    // The one file manager known to offer a Send To menu made of desktop entries.
    std::error_code ec;
    if (places.send_to_program || fs::is_directory(Rooted(data / "Thunar", places), ec))
        folders[static_cast<int>(ShortcutType::SendTo)] = data / "Thunar" / "sendto";
    return folders;
}

std::string DesktopFileName(std::string_view shortcut_name) {
    std::string name;
    for (const char c : shortcut_name) {
        const auto u = static_cast<unsigned char>(c);
        name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '-' : c;
    }
    std::size_t dots = 0;
    while (dots < name.size() && name[dots] == '.') name[dots++] = '_';
    if (name.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    if (name.empty()) name = "shortcut";
    return name + ".desktop";
}

std::string DesktopEntry(std::string_view name, const fs::path& program, bool with_files) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           EntryString(name) + "\nExec=" + EntryString(ExecArgument(program.string())) +
           (with_files ? " %F" : "") + "\nTerminal=false\n";
}

// --- plans --------------------------------------------------------------------------------

Plan ReadPlan(Stream& file, const Places& places) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    for (const SetupFileEntry& entry : plan.contents.Entries) {
        try {
            plan.paths.push_back(InstallPath(entry.OutputName, places));
        } catch (const ERefused& e) {
            throw ERefused(file.Name(), e.what());
        }
    }
    RefuseFolderClashes(file.Name(), plan);
    return plan;
}

Plan ReadExtractPlan(Stream& file, const fs::path& folder) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    fs::path base = fs::absolute(folder).lexically_normal();
    if (base.filename().empty()) base = base.parent_path();
    plan.top = base;
    for (const SetupFileEntry& entry : plan.contents.Entries) {
        const fs::path relative = ExtractPath(entry.OutputName);
        if (relative.empty())
            throw ERefused(file.Name(), "the output name " + Quoted(entry.OutputName) +
                                            " names no file inside the folder; nothing extracted");
        plan.paths.push_back((base / relative).lexically_normal());
    }
    RefuseFolderClashes(file.Name(), plan);
    return plan;
}

void CheckBlocks(Stream& file, const Plan& plan) {
    for (const SetupFileEntry& entry : plan.contents.Entries) VerifyEntry(file, entry);
}

// --- install ------------------------------------------------------------------------------

int Install(Stream& file, const Plan& plan, const Places& places, Console& console, bool yes) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    const std::string& question = plan.contents.Question;
    if (!question.empty() && !yes) {
        if (!console.CanAsk())
            throw ERefused(file.Name(), "not installed: the setup asks " + Quoted(question) +
                                            " and there is no terminal to answer on (--yes "
                                            "answers yes)");
        if (!console.Ask(PrintableText(question)))
            throw ERefused(file.Name(), "not installed: the question was answered no");
    }

    // Which files are written: every decision is taken before anything is written.
    std::vector<fs::path> targets;
    std::vector<bool> write(entries.size(), true);
    std::set<std::string, std::less<>> planned;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SetupFileEntry& entry = entries[i];
        targets.push_back(Rooted(plan.paths[i], places));
        const fs::path& target = targets.back();
        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        if (fs::is_directory(status))
            throw ERefusedPath(Shown(target), "is a folder; not replaced; nothing installed");
        const bool exists = fs::exists(status) || planned.count(target.native()) != 0;
        if (exists && entry.ReplaceRule) {
            if (entry.HasPrompt.empty()) {
                write[i] = false;
                console.Notice(Shown(target) + ": kept: it exists and is never replaced");
            } else if (!console.CanAsk()) {
                write[i] = false;
                console.Notice(Shown(target) +
                               ": kept: it exists, and there is no terminal to ask " +
                               Quoted(entry.HasPrompt) + " on");
            } else if (!console.Ask(Shown(target) + " exists. " + PrintableText(entry.HasPrompt))) {
                write[i] = false;
                console.Notice(Shown(target) + ": kept");
            }
        }
        if (write[i]) planned.insert(target.native());
    }

    // Every block into a temporary file (or, for a kept file, only verified).
    Folders folders(places.root);
    std::vector<std::unique_ptr<OutputFile>> outputs(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!write[i]) {
            VerifyEntry(file, entries[i]);
            continue;
        }
        outputs[i] = WriteTemporary(file, entries[i], folders.Prepare(targets[i]), true);
    }
    folders.Keep();

    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!outputs[i]) continue;
        outputs[i]->Commit();
        ++written;
        console.Progress(
            "installed " + Shown(targets[i]) + " (" +
            Count(static_cast<std::size_t>(entries[i].Block.original_size), "byte", "bytes") + ")");
        if (entries[i].RunOption == TRunOption::RunNow) RunProgram(targets[i], console);
    }

    std::size_t shortcuts = 0;
    const auto shortcut_folders = ShortcutFolders(places);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (int k = 0; k < kShortcutTypes; ++k) {
            const std::string& name = entries[i].ShortcutNames[k];
            if (name.empty()) continue;
            const auto type = static_cast<ShortcutType>(k);
            const fs::path& folder = shortcut_folders[k];
            if (folder.empty()) {
                console.Notice(type == ShortcutType::SendTo && !places.home.empty()
                                   ? "shortcut " + Quoted(name) +
                                         " not made: this system has no Send To menu"
                                   : "shortcut " + Quoted(name) + " not made: HOME is not set");
                continue;
            }
            const fs::path where = folders.Prepare(Rooted(folder / DesktopFileName(name), places));
            OutputFile out(where.string(), type == ShortcutType::Desktop ? OutputFile::Kind::Program
                                                                         : OutputFile::Kind::Data);
            const std::string text =
                DesktopEntry(name, plan.paths[i], type == ShortcutType::SendTo);
            out.Write(text.data(), text.size());
            out.Commit();
            ++shortcuts;
            console.Progress("shortcut " + Shown(where));
        }
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
        if (outputs[i] && entries[i].RunOption == TRunOption::RunAtEnd)
            RunProgram(targets[i], console);

    std::string summary = Count(written, "file", "files") + " installed";
    const std::size_t kept = entries.size() - written;
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (shortcuts != 0) summary += ", " + Count(shortcuts, "shortcut", "shortcuts");
    console.Progress(summary);
    return kInstalled;
}

void Extract(Stream& file, const Plan& plan, Console& console) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    // Of two entries with the same name the later one is extracted, as an installation leaves it.
    std::map<std::string, std::size_t, std::less<>> last;
    for (std::size_t i = 0; i < entries.size(); ++i) last[plan.paths[i].native()] = i;
    Folders folders(plan.top);
    std::vector<std::unique_ptr<OutputFile>> outputs(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last[plan.paths[i].native()] != i) {
            VerifyEntry(file, entries[i]);
            continue;
        }
        outputs[i] = WriteTemporary(file, entries[i], folders.Prepare(plan.paths[i]), false);
    }
    if (entries.empty()) folders.PrepareFolder(plan.top);
    folders.Keep();
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!outputs[i]) continue;
        outputs[i]->Commit();
        ++written;
        console.Progress("extracted " + Shown(plan.paths[i]));
    }
    console.Progress(Count(written, "file", "files") + " extracted");
}

// --- list and check -----------------------------------------------------------------------

std::vector<std::string> ListLines(const Plan& plan) {
    return ListingLines(plan.contents);
}

std::string CheckLine(const std::string& setup_name, Stream& file, const Plan& plan) {
    CheckBlocks(file, plan);
    return setup_name + ": " + Count(plan.contents.Entries.size(), "entry", "entries") +
           ", every block sound";
}

Status StatusOf(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Damaged:
        case ErrorKind::NoSetupData:
            return kDamaged;
        case ErrorKind::Refused:
            return kRefused;
        case ErrorKind::InputOutput:
        case ErrorKind::TooLarge:
            break;
    }
    return kFailed;
}

int StatusOf(const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    return error != nullptr ? StatusOf(error->Kind()) : kFailed;
}

}  // namespace pondrel::installer
