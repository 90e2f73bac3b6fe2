// The planner compares targets as strings (path::string_type, folded when the rules say so): the
// targets are lexically normal, so one is the folder of another exactly when its string is a
// prefix of the other's that ends at a separator, and comparing strings costs far less than
// comparing paths part by part. Every ancestor of every target goes into one set, as a view of the
// target's own key (a prefix of it), so that the set costs a node per folder level, not a copy of
// every prefix: a name of 32,000 folders would otherwise store a gigabyte of prefixes. Walking up
// from a target stops at the first ancestor already there, since the ones above it are too.

#include "builder/extract_plan.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "builder/listing.h"
#include "builder/ordered_work.h"
#include "compress/error.h"
#include "compress/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace pondrel {

namespace fs = std::filesystem;

namespace {

using Key = fs::path::string_type;
using KeyView = std::basic_string_view<Key::value_type>;

Key KeyOf(const fs::path& target, const PlanRules& rules) {
    return rules.fold ? rules.fold(target.native()) : target.native();
}

std::string Shown(const fs::path& path) {
    return ShownName(Utf8FromPath(path));
}

// True when `inner` lies strictly below `outer` (both lexically normal).
bool IsBelow(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return i != inner.end();
}

// The existing part of `folder`, which must be a folder; `missing` gets the rest.
fs::path FolderBase(const fs::path& folder, fs::path& missing) {
    const fs::path base = ExistingAncestor(folder, missing);
    std::error_code ec;
    if (!fs::is_directory(base, ec)) throw ERefusedPath(Shown(base), "not a folder");
    return base;
}

// Each file is counted rounded up to this, the block of most file systems.
constexpr std::uintmax_t kSpaceBlock = 4096;

// Which file system a folder lies on: its device, or on Windows its drive.
std::uintmax_t VolumeOf(const fs::path& folder) {
#ifdef _WIN32
    return std::hash<Key>{}(FoldWindowsCase(folder.root_name().native()));
#else
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_dev) : 0;
#endif
}

std::string Mebibytes(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Refuses (StreamError) a plan whose files do not fit in the free space of their file systems
// all at once, as their temporaries must before any of them is put in place.
void CheckSpace(const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan) {
    struct Volume {
        std::uintmax_t id;
        fs::path where;  // an existing folder on it
        std::uintmax_t need = 0;
    };
    std::vector<Volume> volumes;
    std::map<Key, std::size_t, std::less<>> volume_of;  // a target's folder: its volume
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (plan.entries[i].action != EntryAction::Write) continue;
        const fs::path folder = plan.entries[i].target.parent_path();
        auto known = volume_of.find(folder.native());
        if (known == volume_of.end()) {
            fs::path missing;
            const fs::path base = ExistingAncestor(folder, missing);
            const std::uintmax_t id = VolumeOf(base);
            std::size_t v = 0;
            while (v < volumes.size() && volumes[v].id != id) ++v;
            if (v == volumes.size()) volumes.push_back({id, base});
            known = volume_of.emplace(folder.native(), v).first;
        }
        const auto size = static_cast<std::uintmax_t>(entries[i].Block.original_size);
        volumes[known->second].need += (size + kSpaceBlock - 1) / kSpaceBlock * kSpaceBlock;
    }
    for (const Volume& volume : volumes) {
        std::error_code ec;
        const fs::space_info space = fs::space(volume.where, ec);
        if (!ec && volume.need > space.available)
            throw StreamError(Shown(volume.where), "not enough free space: the files need " +
                                                       Mebibytes(volume.need) + ", " +
                                                       Mebibytes(space.available) +
                                                       " is free there; nothing written");
    }
}

}  // namespace

#ifdef _WIN32
// Windows file names differ by more than case: the name in the invariant upper case.
Key FoldWindowsCase(const Key& name) {
    Key upper(name.size(), L'\0');
    if (name.empty() || ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                                        static_cast<int>(name.size()), upper.data(),
                                        static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0)
        return name;
    return upper;
}
#endif

ExtractPlan MakePlan(const std::vector<SetupFileEntry>& entries, const PlanRules& rules) {
    ExtractPlan plan;
    plan.top = rules.top;
    plan.make_top = rules.make_top;
    plan.entries.reserve(entries.size());
    const auto refuse = [&plan](Refusal why, std::size_t entry) {
        plan.refusal = why;
        plan.refused_entry = entry;
        return plan;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PlannedEntry step;
        step.path = rules.place(entries[i]);
        if (step.path.empty()) return refuse(Refusal::NamesNoFile, i);
        step.target = rules.root.empty() ? step.path : rules.root / step.path.relative_path();
        plan.entries.push_back(std::move(step));
    }

    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (const PlannedEntry& step : plan.entries) keys.push_back(KeyOf(step.target, rules));
    std::set<KeyView> folders;  // views into `keys`, which outlives it
    for (const Key& key : keys) {
        const KeyView whole(key);
        for (std::size_t sep = whole.rfind(fs::path::preferred_separator);
             sep != KeyView::npos && sep > 0;
             sep = whole.rfind(fs::path::preferred_separator, sep - 1))
            if (!folders.insert(whole.substr(0, sep)).second) break;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (folders.count(KeyView(keys[i])) != 0) return refuse(Refusal::FolderOfAnother, i);

    if (rules.same == SameTarget::LastWins) {
        std::map<KeyView, std::size_t> last;
        for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (last[keys[i]] != i) plan.entries[i].action = EntryAction::Superseded;
    }

    std::set<Key, std::less<>> listed;
    if (plan.make_top) {
        plan.folders.push_back(plan.top);
        listed.insert(KeyOf(plan.top, rules));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (plan.entries[i].action != EntryAction::Write) continue;
        const fs::path folder = plan.entries[i].target.parent_path();
        if (listed.insert(KeyOf(folder, rules)).second) plan.folders.push_back(folder);
    }
    return plan;
}

ExtractPlan PlanExtraction(const std::vector<SetupFileEntry>& entries, const fs::path& folder) {
    const fs::path top = AbsoluteFolder(folder);
    PlanRules rules;
    rules.place = [&top](const SetupFileEntry& entry) {
        const fs::path relative = ExtractPath(entry.OutputName);
        return relative.empty() ? fs::path() : (top / relative).lexically_normal();
    };
    rules.top = top;
    rules.make_top = true;
    rules.same = SameTarget::LastWins;
#ifdef _WIN32
    rules.fold = FoldWindowsCase;
#endif
    return MakePlan(entries, rules);
}

std::string RefusalText(const ExtractPlan& plan, const std::vector<SetupFileEntry>& entries) {
    const std::string name =
        plan.refused_entry < entries.size() ? entries[plan.refused_entry].OutputName : "";
    const std::string quoted = "the output name \"" + ShownName(name) + "\"";
    switch (plan.refusal) {
        case Refusal::NamesNoFile:
            return quoted + " names no file inside the folder";
        case Refusal::FolderOfAnother:
            return quoted + " is also the folder of another entry";
        case Refusal::None:
            break;
    }
    return {};
}

fs::path AbsoluteFolder(const fs::path& folder) {
    fs::path base = fs::absolute(folder).lexically_normal();
    if (base.filename().empty()) base = base.parent_path();
    return base;
}

namespace {

bool RootExists(const fs::path& root) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root, ec));
}

}  // namespace

fs::path ExistingAncestor(fs::path path, fs::path& missing) {
    // From the top down: the missing part of a hostile name can be thousands of folders deep, and
    // walking up it would cost its whole length at every step.
    // The root ("/", "c:\\") is taken whole: a drive name alone is no folder to look at.
    missing.clear();
    fs::path base = path.root_path();
    const fs::path rest = path.relative_path();
    auto it = rest.begin();
    if (base.empty() || RootExists(base)) {
        for (; it != rest.end(); ++it) {
            fs::path next = base / *it;
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(next, ec))) break;
            base = std::move(next);
        }
    }
    for (; it != rest.end(); ++it) missing /= *it;
    return base;
}

PlanFolders::PlanFolders(fs::path top) : top_(std::move(top)) {
    if (!top_.empty()) top_base_ = FolderBase(top_, top_missing_);
}

PlanFolders::~PlanFolders() {
    // A folder made for one base can be the base of a later one: the later go first.
    if (armed_)
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->second.RemoveCreated();
}

fs::path PlanFolders::Prepare(const fs::path& file) {
    if (!top_.empty()) {
        if (!IsBelow(file, top_)) throw ERefusedPath(Shown(file), "lies outside " + Shown(top_));
        return Made(top_base_).Prepare(top_missing_ / file.lexically_relative(top_));
    }
    fs::path missing;
    const fs::path base = FolderBase(file.parent_path(), missing);
    return Made(base).Prepare(missing / file.filename());
}

void PlanFolders::PrepareFolder(const fs::path& folder) {
    Prepare(folder / ".");
}

TargetFolders& PlanFolders::Made(const fs::path& base) {
    for (auto& [b, made] : made_)
        if (b == base) return made;
    return made_.emplace_back(base, TargetFolders(base)).second;
}

std::vector<std::unique_ptr<OutputFile>> WriteTemporaries(
    Stream& file, const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan,
    PlanFolders& folders, const std::function<void(std::size_t)>& written, std::size_t threads) {
    if (plan.refusal != Refusal::None)
        throw Error(ErrorKind::Refused, file.Name(), RefusalText(plan, entries));
    if (plan.entries.size() != entries.size())
        throw std::invalid_argument("WriteTemporaries: the plan is not the setup file's");
    // Each worker reads the setup file through a stream of its own; only a file can be opened
    // again by its name.
    const bool reopens = dynamic_cast<FileStream*>(&file) != nullptr;
    OrderedWork work;
    work.count = entries.size();
    work.threads = reopens ? WorkerCount(threads, entries.size()) : 1;
    std::vector<std::unique_ptr<FileStream>> sources;
    if (work.threads > 1) {
        for (std::size_t w = 0; w < work.threads; ++w) {
            sources.push_back(
                std::make_unique<FileStream>(file.Name(), FileStream::Mode::OpenRead));
            if (sources.back()->Size() != file.Size())
                throw StreamError(file.Name(), "changed while it was read");
        }
        // The digests on the workers too, all before anything is written.
        OrderedWork digests;
        digests.count = entries.size();
        digests.threads = work.threads;
        digests.job = [&](std::size_t worker, std::size_t i) {
            VerifyDigest(*sources[worker], entries[i]);
        };
        RunOrdered(digests);
    } else {
        VerifyDigests(file, entries);
    }
    CheckSpace(entries, plan);
    std::vector<std::unique_ptr<OutputFile>> outputs(entries.size());
    std::vector<fs::path> targets(entries.size());
    TemporarySweep sweep;  // what dead runs left beside the targets goes
    bool any = false;
    // A fault that names the target names it as a message may show it.
    const auto shown = [&targets](std::size_t i, const StreamError& e) {
        if (e.File() == Utf8FromPath(targets[i])) throw StreamError(Shown(targets[i]), e.Fault());
        throw;
    };
    // On this thread, in entry order: the folders, and the temporary file with its mark.
    work.prepare = [&](std::size_t i) {
        if (plan.entries[i].action != EntryAction::Write) return;
        targets[i] = folders.Prepare(plan.entries[i].target);
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(targets[i], ec)))
            throw ERefusedPath(Shown(targets[i]), "is a folder; not replaced");
        try {
            outputs[i] = CreateTemporary(entries[i], targets[i], sweep);
        } catch (const StreamError& e) {
            shown(i, e);
        }
        any = true;
    };
    // On a worker: the decoding.
    work.job = [&](std::size_t worker, std::size_t i) {
        Stream& source = sources.empty() ? file : *sources[worker];
        if (plan.entries[i].action != EntryAction::Write) {
            VerifyEntry(source, entries[i]);
            return;
        }
        try {
            FillTemporary(source, entries[i], *outputs[i]);
        } catch (const StreamError& e) {
            shown(i, e);
        }
    };
    work.done = [&](std::size_t i) {
        if (plan.entries[i].action == EntryAction::Write && written) written(i);
    };
    RunOrdered(work);
    if (!any && plan.make_top) folders.PrepareFolder(plan.top);
    return outputs;
}

}  // namespace pondrel
