// Carrying out a plan: the installation (the question, the replace decisions, the files, the
// shortcuts, the programs to run) and the extraction, in the order install.h promises.
//
// The renames of an installation and of an extraction are one step each (Renames,
// builder/output_file.h): a failed rename puts every old file back and removes the new ones.
// They run on the workers, by folder; an installation's in batches that its programs to run at
// once end.

#include "installer/install.h"

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/output_file.h"
#include "compress/file_path.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

// What is at each target in turn (not following a link), with fewer looks for a new
// installation: below a folder found missing nothing is looked for, and the folders above a
// missing target are looked at once each until one exists.
class TargetStatus {
  public:
    PathKind operator()(const std::string& target) {
        if (!missing_.empty() && target.size() > missing_.size() &&
            target.compare(0, missing_.size(), missing_) == 0 && target[missing_.size()] == '/')
            return PathKind::Missing;
        const PathKind kind = KindOf(target);
        if (kind != PathKind::Missing) return kind;
        std::string folder(PathParent(target));
        if (folder == present_) return kind;
        std::string missing;
        while (!folder.empty() && folder != "/" && KindOf(folder) == PathKind::Missing) {
            missing = folder;
            folder = std::string(PathParent(folder));
        }
        present_ = folder;
        if (!missing.empty()) missing_ = missing;
        return kind;
    }

  private:
    std::string missing_;  // a folder found missing
    std::string present_;  // the last folder found there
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

    // Which files are written: every decision is taken before anything is written. The files
    // kept are told once every block holds, so that a refused run tells only why.
    std::vector<std::string> kept_lines;
    ExtractPlan& steps = plan.targets;
    std::unordered_set<std::string_view> planned;  // views of the targets in `steps`
    std::vector<char> fresh(entries.size());       // no file there yet
    TargetStatus status_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SetupFileEntry& entry = entries[i];
        PlannedEntry& step = steps.entries[i];
        const std::string& target = step.target;
        const PathKind kind = status_of(target);
        if (kind == PathKind::Folder)
            throw ERefusedPath(Shown(target), "is a folder; not replaced; nothing installed");
        fresh[i] = kind == PathKind::Missing;
        const bool exists = !fresh[i] || planned.count(target) != 0;
        if (exists && entry.ReplaceRule) {
            if (entry.HasPrompt.empty()) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) + ": kept: it exists and is never replaced");
            } else if (!console.CanAsk()) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) +
                                     ": kept: it exists, and there is no terminal to ask " +
                                     Quoted(entry.HasPrompt) + " on");
            } else if (!console.Ask(Shown(target) + " exists. " + PrintableText(entry.HasPrompt))) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) + ": kept");
            }
        }
        if (step.action == EntryAction::Write) planned.insert(target);
    }
    // Of the entries written to one target only the last is: what it leaves there.
    std::unordered_set<std::string_view> later;
    for (std::size_t i = entries.size(); i-- > 0;) {
        PlannedEntry& step = steps.entries[i];
        if (step.action == EntryAction::Write && !later.insert(step.target).second)
            step.action = EntryAction::Superseded;
    }
    // A node per entry: not kept while the files are written.
    std::unordered_set<std::string_view>().swap(planned);
    std::unordered_set<std::string_view>().swap(later);

    // Every block into a temporary file (or, for a kept file, only verified).
    PlanFolders folders(steps.top);
    std::vector<std::unique_ptr<OutputFile>> outputs =
        WriteTemporaries(file, entries, steps, folders);
    for (const std::string& line : kept_lines) console.Notice(line);

    // The renames in batches, each on the workers by folder (Renames::PutMany): a program to
    // run at once ends a batch, so that it runs with every file before it in place and none
    // after it. The lines of a batch follow it, in entry order.
    std::size_t written = 0;
    {
        Renames renames;
        std::vector<Renames::Item> batch;
        std::size_t told = 0;  // the entries before it are told
        const auto put_batch = [&](std::size_t end) {
            renames.PutMany(batch);
            batch.clear();
            for (; told < end; ++told) {
                if (!outputs[told]) continue;
                ++written;
                console.Progress("installed " + Shown(steps.entries[told].target) + " (" +
                                 Count(static_cast<std::size_t>(entries[told].Block.original_size),
                                       "byte", "bytes") +
                                 ")");
            }
        };
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!outputs[i]) continue;
            batch.push_back({&outputs[i], fresh[i] != 0});
            if (entries[i].RunOption != TRunOption::RunNow) continue;
            put_batch(i + 1);
            RunProgram(steps.entries[i].target, console);
        }
        put_batch(entries.size());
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
    PutInPlace(outputs, folders);
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!outputs[i]) continue;
        ++written;
        console.Progress("extracted " + Shown(plan.targets.entries[i].path));
    }
    console.Progress(Count(written, "file", "files") + " extracted");
}

}  // namespace pondrel::installer
