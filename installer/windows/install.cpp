// Reading a setup file into a plan and carrying it out on Windows: the question, the replace
// decisions, the files, the run options and the shortcuts, in the order stub.h promises; the
// extraction, the listing and the check.

#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "builder/extract_plan.h"
#include "builder/listing.h"
#include "builder/output_file.h"
#include "compress/file_path.h"
#include "stub.h"

namespace pondrel::winstub {

namespace {

std::string Quoted(std::string_view text) {
    return '"' + PrintableText(text) + '"';
}

std::string Shown(const std::string& path) {
    return PrintableText(path);
}

std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void RefuseIfRefused(const std::string& setup, const Plan& plan, const char* nothing) {
    if (plan.targets.refusal != Refusal::None)
        throw ERefused(setup, RefusalText(plan.targets, plan.contents.Entries) + "; " + nothing);
}

}  // namespace

Plan ReadPlan(Stream& file, const Places& places) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    for (const SetupFileEntry& entry : plan.contents.Entries)
        for (const std::string& name : entry.ShortcutNames)
            if (!name.empty() && ShortcutFile(name).empty())
                throw ERefused(file.Name(), "the shortcut name " + Quoted(name) +
                                                " is no file name Windows keeps as written (a "
                                                "':', <>\"|?*, \"..\", a device name, or a "
                                                "trailing dot or space); nothing installed");
    PlanRules rules;
    rules.place = [&](const SetupFileEntry& entry) {
        try {
            return InstallPath(entry.OutputName, places);
        } catch (const ERefused& e) {
            throw ERefused(file.Name(), e.what());
        }
    };
    rules.root = places.root;
    rules.top = places.root;
    rules.same = SameTarget::EachInTurn;
    rules.fold = FoldWindowsCase;
    plan.targets = MakePlan(plan.contents.Entries, rules);
    RefuseIfRefused(file.Name(), plan, "nothing installed");
    return plan;
}

Plan ReadExtractPlan(Stream& file, const std::string& folder) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    plan.targets = PlanExtraction(plan.contents.Entries, folder);
    RefuseIfRefused(file.Name(), plan, "nothing extracted");
    return plan;
}

int Install(Stream& file, const Plan& plan, const Places& places, Ui& ui, bool yes) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    const std::string& question = plan.contents.Question;
    if (!question.empty() && !yes && !ui.Ask(PrintableText(question))) {
        ui.Notice(file.Name() + ": not installed: the question was answered no");
        return kRefused;
    }

    // Which files are written: every decision is taken before anything is written. The files
    // kept are told once every block holds, so that a refused run tells only why.
    std::vector<std::string> kept_lines;
    ExtractPlan steps = plan.targets;
    std::set<std::string, std::less<>> planned;
    std::vector<char> fresh(entries.size());  // no file there yet
    // Whether each target's folder is there, one look per folder: nothing is in a folder that is
    // not, and under Wine a look at a name in it would look through the folders above first.
    std::map<std::string_view, bool> folder_is_there;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SetupFileEntry& entry = entries[i];
        PlannedEntry& step = steps.entries[i];
        const std::string& target = step.target;
        const std::string_view folder = PathParent(target);
        auto there = folder_is_there.find(folder);
        if (there == folder_is_there.end())
            there = folder_is_there
                        .emplace(folder, IsFolder(folder.empty() ? "." : std::string(folder)))
                        .first;
        const PathKind kind = there->second ? KindOf(target) : PathKind::Missing;
        if (kind == PathKind::Folder)
            throw ERefusedPath(Shown(target), "is a folder; not replaced; nothing installed");
        fresh[i] = kind == PathKind::Missing;
        std::string key = FoldWindowsCase(target);
        const bool exists = !fresh[i] || planned.count(key) != 0;
        if (exists && entry.ReplaceRule) {
            if (entry.HasPrompt.empty()) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) + ": kept: it exists and is never replaced");
            } else if (!ui.CanAsk()) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) + ": kept: it exists (silent: " +
                                     Quoted(entry.HasPrompt) + " is not asked)");
            } else if (!ui.Ask(Shown(target) + " exists.\n\n" + PrintableText(entry.HasPrompt))) {
                step.action = EntryAction::Keep;
                kept_lines.push_back(Shown(target) + ": kept");
            }
        }
        if (step.action == EntryAction::Write) planned.insert(std::move(key));
    }
    planned.clear();  // a name per entry: not kept while the files are written
    folder_is_there.clear();

    // Every block into a temporary file (or, for a kept file, only verified).
    PlanFolders folders(steps.top);
    std::vector<std::unique_ptr<OutputFile>> outputs =
        WriteTemporaries(file, entries, steps, folders);
    for (const std::string& line : kept_lines) ui.Notice(line);

    // The shortcuts' files and folders, worked out before anything is in place.
    struct Link {
        std::size_t entry;
        std::string file;
    };
    std::vector<Link> links;
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (int k = 0; k < kShortcutTypes; ++k) {
            const std::string& name = entries[i].ShortcutNames[k];
            if (name.empty()) continue;
            const std::string& folder = places.shortcut_folders[k];
            if (folder.empty()) {
                ui.Notice("shortcut " + Quoted(name) + " not made: the shell has no " +
                          std::string(kShortcutWords[k]) + " folder here");
                continue;
            }
            links.push_back(
                {i, folders.Prepare(Rooted(JoinPath(folder, ShortcutFile(name)), places))});
        }

    std::size_t written = 0;
    {
        Renames renames;  // a failed rename puts every old file back, and the folders made go
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!outputs[i]) continue;
            renames.Put(outputs[i], fresh[i] != 0);
            ++written;
            const std::string& target = steps.entries[i].target;
            ui.Progress(
                "installed " + Shown(target) + " (" +
                Count(static_cast<std::size_t>(entries[i].Block.original_size), "byte", "bytes") +
                ")");
            if (entries[i].RunOption == TRunOption::RunNow) RunFile(target, ui);
        }
        renames.Keep();
        folders.Keep();
    }

    for (const Link& link : links) {
        const std::string& path = steps.entries[link.entry].path;
        MakeShortcut(link.file, path, std::string(PathFileName(path)));
        ui.Progress("shortcut " + Shown(link.file));
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
        if (outputs[i] && entries[i].RunOption == TRunOption::RunAtEnd)
            RunFile(steps.entries[i].target, ui);

    std::string summary = Count(written, "file", "files") + " installed";
    const std::size_t kept = entries.size() - written;
    if (kept != 0) summary += ", " + std::to_string(kept) + " kept";
    if (!links.empty()) summary += ", " + Count(links.size(), "shortcut", "shortcuts");
    ui.Progress(summary);
    return kInstalled;
}

void Extract(Stream& file, const Plan& plan, Ui& ui) {
    const std::vector<SetupFileEntry>& entries = plan.contents.Entries;
    PlanFolders folders(plan.targets.top);
    std::vector<std::unique_ptr<OutputFile>> outputs =
        WriteTemporaries(file, entries, plan.targets, folders);
    PutInPlace(outputs, folders);
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!outputs[i]) continue;
        ++written;
        ui.Progress("extracted " + Shown(plan.targets.entries[i].path));
    }
    ui.Progress(Count(written, "file", "files") + " extracted");
}

std::vector<std::string> ListLines(const Plan& plan) {
    return ListingLines(plan.contents);
}

std::string CheckLine(const std::string& setup_name, Stream& file, const Plan& plan) {
    // The decoder first, so that a coded block's fault is told in its words; the digest finds
    // what the sums miss, stored blocks above all.
    for (const SetupFileEntry& entry : plan.contents.Entries) {
        VerifyEntry(file, entry);
        VerifyDigest(file, entry);
    }
    return setup_name + ": " + Count(plan.contents.Entries.size(), "entry", "entries") +
           ", every block sound" + CheckedBy(plan.contents);
}

}  // namespace pondrel::winstub
