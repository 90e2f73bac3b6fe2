// Carrying out a plan: the installation (the question, the replace decisions, the files, the
// shortcuts, the programs to run) and the extraction, in the order install.h promises.
//
// The renames are one transaction: each new file is exchanged with the file it replaces
// (renameat2 RENAME_EXCHANGE), so that the old file lives on under the temporary's name until
// every rename has succeeded; a failed rename exchanges every earlier one back and removes the new
// files that replaced nothing. Where the file system cannot exchange, the old file is linked to a
// name of the temporary's length first, and the new one renamed over it.

#include "installer/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/output_file.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

using NativeView = std::basic_string_view<fs::path::value_type>;

// The new files of an installation, put in place together: Put() one after the other, then
// Keep() once all are in place; destroyed before that, it puts every old file back.
class Renames {
  public:
    Renames() = default;
    Renames(const Renames&) = delete;
    Renames& operator=(const Renames&) = delete;
    ~Renames() {
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) Undo(*it);
    }

    // Puts the temporary of `out` in the place of `target`; the old file (if any) stays under a
    // temporary name until Keep(). `fresh`: there was no target when the plan was made. Throws
    // StreamError when that fails.
    void Put(std::unique_ptr<OutputFile>& out, const fs::path& target, bool fresh) {
        const std::string& temp = out->TemporaryPath();
        Done step{&out, &target, {}, false};
        // A new name takes one rename that replaces nothing; a target that has come since (or a
        // file system without the flag) takes the way of an existing one.
        if (fresh &&
            ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            // nothing replaced: undone, the new file is removed
        } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
                   0) {
            step.exchanged = true;  // the temporary's name now holds the old file
        } else if (errno == ENOENT) {
            if (::rename(temp.c_str(), target.c_str()) != 0) Fail(target);
        } else if (errno == EINVAL || errno == ENOSYS) {
            // No exchange here: a second name for the old file, then the new one over it.
            std::string old = temp;
            old.back() = old.back() == 'o' ? 'p' : 'o';
            if (::link(target.c_str(), old.c_str()) != 0) Fail(target);
            if (::rename(temp.c_str(), target.c_str()) != 0) {
                const int error = errno;
                ::unlink(old.c_str());
                errno = error;
                Fail(target);
            }
            step.old = old;
        } else {
            Fail(target);
        }
        done_.push_back(std::move(step));
    }

    // Every file is in place: the old files go, and the new ones are their OutputFiles' no more.
    void Keep() {
        for (const Done& step : done_) {
            if (step.exchanged || !step.old.empty())
                ::unlink((step.exchanged ? (*step.out)->TemporaryPath() : step.old).c_str());
            (*step.out)->Placed();
        }
        done_.clear();
    }

  private:
    // Kept for every file of a large setup, so it holds no copy of a path.
    struct Done {
        std::unique_ptr<OutputFile>* out;
        const fs::path* target;
        std::string old;  // where a linked old file is kept
        bool exchanged;   // the old file is under the temporary's name
    };

    [[noreturn]] static void Fail(const fs::path& target) {
        throw StreamError(Shown(target), std::string("cannot replace: ") + std::strerror(errno) +
                                             "; every file put back as it was");
    }

    // Puts one old file back; the new one goes with its OutputFile.
    static void Undo(const Done& step) {
        const std::string& temp = (*step.out)->TemporaryPath();
        const char* target = step.target->c_str();
        if (step.exchanged) {
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target, RENAME_EXCHANGE) != 0)
                (void)step.out->release();  // the old file stays under the temporary's name
        } else if (step.old.empty()) {
            ::unlink(target);
        } else if (::rename(step.old.c_str(), target) != 0) {
            ::unlink(step.old.c_str());
        }
    }

    std::vector<Done> done_;
};

// The status of each target in turn (symlink_status), with fewer looks for a new installation:
// below a folder found missing nothing is looked for, and the folders above a missing target are
// looked at once each until one exists.
class TargetStatus {
  public:
    fs::file_status operator()(const fs::path& target) {
        const fs::path::string_type& name = target.native();
        if (!missing_.empty() && name.size() > missing_.size() &&
            name.compare(0, missing_.size(), missing_) == 0 && name[missing_.size()] == '/')
            return fs::file_status(fs::file_type::not_found);
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(target, ec);
        if (status.type() != fs::file_type::not_found) return status;
        fs::path folder = target.parent_path();
        if (folder.native() == present_) return status;
        fs::path missing;
        while (folder.has_relative_path() &&
               fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
            missing = folder;
            folder = folder.parent_path();
        }
        present_ = folder.native();
        if (!missing.empty()) missing_ = missing.native();
        return status;
    }

  private:
    fs::path::string_type missing_;  // a folder found missing
    fs::path::string_type present_;  // the last folder found there
};

}  // namespace

int Install(Stream& file, Plan plan, const Places& places, Console& console, bool yes) {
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
    ExtractPlan& steps = plan.targets;
    std::set<NativeView> planned;             // views of the targets in `steps`
    std::vector<char> fresh(entries.size());  // no file there yet
    TargetStatus status_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SetupFileEntry& entry = entries[i];
        PlannedEntry& step = steps.entries[i];
        const fs::path& target = step.target;
        const auto status = status_of(target);
        if (fs::is_directory(status))
            throw ERefusedPath(Shown(target), "is a folder; not replaced; nothing installed");
        fresh[i] = !fs::exists(status);
        const bool exists = !fresh[i] || planned.count(NativeView(target.native())) != 0;
        if (exists && entry.ReplaceRule) {
            if (entry.HasPrompt.empty()) {
                step.action = EntryAction::Keep;
                console.Notice(Shown(target) + ": kept: it exists and is never replaced");
            } else if (!console.CanAsk()) {
                step.action = EntryAction::Keep;
                console.Notice(Shown(target) +
                               ": kept: it exists, and there is no terminal to ask " +
                               Quoted(entry.HasPrompt) + " on");
            } else if (!console.Ask(Shown(target) + " exists. " + PrintableText(entry.HasPrompt))) {
                step.action = EntryAction::Keep;
                console.Notice(Shown(target) + ": kept");
            }
        }
        if (step.action == EntryAction::Write) planned.insert(NativeView(target.native()));
    }
    // Of the entries written to one target only the last is: what it leaves there.
    std::set<NativeView> later;
    for (std::size_t i = entries.size(); i-- > 0;) {
        PlannedEntry& step = steps.entries[i];
        if (step.action == EntryAction::Write &&
            !later.insert(NativeView(step.target.native())).second)
            step.action = EntryAction::Superseded;
    }

    // Every block into a temporary file (or, for a kept file, only verified).
    PlanFolders folders(steps.top);
    std::vector<std::unique_ptr<OutputFile>> outputs =
        WriteTemporaries(file, entries, steps, folders);

    std::size_t written = 0;
    {
        Renames renames;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!outputs[i]) continue;
            const fs::path& target = steps.entries[i].target;
            renames.Put(outputs[i], target, fresh[i] != 0);
            ++written;
            console.Progress(
                "installed " + Shown(target) + " (" +
                Count(static_cast<std::size_t>(entries[i].Block.original_size), "byte", "bytes") +
                ")");
            if (entries[i].RunOption == TRunOption::RunNow) RunProgram(target, console);
        }
        renames.Keep();
        folders.Keep();
    }
    std::size_t superseded = 0;
    for (const PlannedEntry& step : steps.entries)
        if (step.action == EntryAction::Superseded) ++superseded;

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
                DesktopEntry(name, steps.entries[i].path, type == ShortcutType::SendTo);
            out.Write(text.data(), text.size());
            out.Commit();
            ++shortcuts;
            console.Progress("shortcut " + Shown(where));
        }
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
        if (outputs[i] && entries[i].RunOption == TRunOption::RunAtEnd)
            RunProgram(steps.entries[i].target, console);

    std::string summary = Count(written, "file", "files") + " installed";
    const std::size_t kept = entries.size() - written - superseded;
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (shortcuts != 0) summary += ", " + Count(shortcuts, "shortcut", "shortcuts");
    console.Progress(summary);
    return kInstalled;
}

void Extract(Stream& file, const Plan& plan, Console& console) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    PlanFolders folders(plan.targets.top);
    std::vector<std::unique_ptr<OutputFile>> outputs =
        WriteTemporaries(file, entries, plan.targets, folders);
    folders.Keep();
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!outputs[i]) continue;
        outputs[i]->Commit();
        ++written;
        console.Progress("extracted " + Shown(plan.targets.entries[i].path));
    }
    console.Progress(Count(written, "file", "files") + " extracted");
}

}  // namespace pondrel::installer
