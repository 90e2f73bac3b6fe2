// The planner compares targets as strings (folded when the rules say so): the targets are
// lexically normal, so one is the folder of another exactly when its string is a prefix of the
// other's that ends at a separator. Every ancestor of every target goes into one set, as a view
// of the target's own key (a prefix of it), so that the set costs a node per folder level, not a
// copy of every prefix: a name of 32,000 folders would otherwise store a gigabyte of prefixes.
// Walking up from a target stops at the first ancestor already there, since the ones above it
// are too. Without a fold the keys are views of the targets themselves: a plan holds each path
// once.

#include "builder/extract_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "builder/listing.h"
#include "builder/ordered_work.h"
#include "builder/temporary.h"
#include "compress/error.h"
#include "compress/file_path.h"

#ifdef _WIN32
#include <windows.h>
#include <map>
#include <set>
#else
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#endif

namespace pondrel {

namespace {

// The sets and maps of names, one node per entry or folder: hashed, but in the Windows stub,
// whose size has no room for the hashed containers' code.
#ifdef _WIN32
template <class Key>
using NameSet = std::set<Key>;
template <class Key, class Value>
using NameMap = std::map<Key, Value>;
#else
template <class Key>
using NameSet = std::unordered_set<Key>;
template <class Key, class Value>
using NameMap = std::unordered_map<Key, Value>;
#endif

#ifndef _WIN32
// The bytes of an entry's block in the setup file, with a little for the entry itself: a small
// block costs its hand-over too.
std::uint64_t BlockBytes(const SetupFileEntry& entry) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.Block.length)) + 256;
}
#endif

std::string Shown(const std::string& path) {
    return ShownName(path);
}

// The existing part of `folder`, which must be a folder; `missing` gets the rest.
std::string FolderBase(const std::string& folder, std::string& missing) {
    std::string base = ExistingAncestor(folder, missing);
    if (!IsFolder(base)) throw ERefusedPath(Shown(base), "not a folder");
    return base;
}

// Each file is counted rounded up to this, the block of most file systems.
constexpr std::uintmax_t kSpaceBlock = 4096;

// Which file system a folder lies on: its device, or on Windows its drive.
std::uintmax_t VolumeOf(const std::string& folder) {
#ifdef _WIN32
    std::string_view drive = std::string_view(folder).substr(0, PathRootSize(folder));
    while (!drive.empty() && IsPathSeparator(drive.back())) drive.remove_suffix(1);
    return std::hash<std::string>{}(FoldWindowsCase(std::string(drive)));
#else
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_dev) : 0;
#endif
}

// "%.1f MiB" of `bytes`, in integers (printf would bring its floating-point formatter into the
// Windows stub): bytes / 2^20 is exact in binary, so printf rounds it to the nearest tenth, a tie
// to the even tenth, as this does.
std::string Mebibytes(std::uintmax_t bytes) {
    constexpr std::uintmax_t kMiB = std::uintmax_t{1} << 20;
    const std::uintmax_t rest = bytes % kMiB * 10;
    std::uintmax_t tenths = bytes / kMiB * 10 + rest / kMiB;
    const std::uintmax_t left = rest % kMiB;
    if (left * 2 > kMiB || (left * 2 == kMiB && tenths % 2 == 1)) ++tenths;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// Refuses (StreamError) a plan whose files do not fit in the free space of their file systems
// all at once, as their temporaries must before any of them is put in place.
void CheckSpace(const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan) {
    struct Volume {
        std::uintmax_t id;
        std::string where;  // an existing folder on it
        std::uintmax_t need = 0;
    };
    std::vector<Volume> volumes;
    // A target's folder (a view of the plan's target): its volume.
    NameMap<std::string_view, std::size_t> volume_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (plan.entries[i].action != EntryAction::Write) continue;
        const std::string_view folder = PathParent(plan.entries[i].target);
        auto known = volume_of.find(folder);
        if (known == volume_of.end()) {
            std::string missing;
            const std::string base = ExistingAncestor(std::string(folder), missing);
            const std::uintmax_t id = VolumeOf(base);
            std::size_t v = 0;
            while (v < volumes.size() && volumes[v].id != id) ++v;
            if (v == volumes.size()) volumes.push_back({id, base});
            known = volume_of.emplace(folder, v).first;
        }
        const auto size = static_cast<std::uintmax_t>(entries[i].Block.original_size);
        volumes[known->second].need += (size + kSpaceBlock - 1) / kSpaceBlock * kSpaceBlock;
    }
    for (const Volume& volume : volumes) {
        const std::optional<std::uint64_t> available = FreeSpace(volume.where);
        if (available && volume.need > *available)
            throw StreamError(Shown(volume.where),
                              "not enough free space: the files need " + Mebibytes(volume.need) +
                                  ", " + Mebibytes(*available) + " is free there; nothing written");
    }
}

#ifndef _WIN32
// The order the jobs of a run on several threads are handed out in: every folder takes its
// share of each stretch of the run, entry k of a folder of n at (k + 1/2) / n of the way (ties
// in entry order). The kernel makes and renames the files of one folder one at a time, whatever
// the threads, while different folders go at once: so the jobs running at the same time lie in
// as many folders as there are, and a folder far larger than the rest is at work from the start
// to the end instead of alone at the end. Three numbers per entry and a node per folder.
std::vector<std::size_t> InterleavedByFolder(const ExtractPlan& plan) {
    const std::size_t n = plan.entries.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (n >= (std::size_t{1} << 31)) return order;  // the products below stay in 64 bits
    NameMap<std::string_view, std::uint32_t> number;
    std::vector<std::uint32_t> folder(n), rank(n), size;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [at, fresh] = number.try_emplace(PathParent(plan.entries[i].target),
                                                    static_cast<std::uint32_t>(size.size()));
        if (fresh) size.push_back(0);
        folder[i] = at->second;
        rank[i] = size[at->second]++;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::uint64_t left = (2 * std::uint64_t{rank[a]} + 1) * size[folder[b]];
        const std::uint64_t right = (2 * std::uint64_t{rank[b]} + 1) * size[folder[a]];
        return left != right ? left < right : a < b;
    });
    return order;
}
#endif

}  // namespace

#ifdef _WIN32
// Windows file names differ by more than case: the name in the invariant upper case.
std::string FoldWindowsCase(const std::string& name) {
    const std::optional<std::wstring> wide = WidePath(name);
    if (!wide || wide->empty()) return name;
    std::wstring upper(wide->size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->data(),
                        static_cast<int>(wide->size()), upper.data(),
                        static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0)
        return name;
    return Utf8Path(upper);
}
#endif

std::size_t WrittenPathSize(std::string_view target) {
    const std::size_t name = NativePathSize(PathFileName(target));
    const std::size_t temporary = std::min(kMaxNameBytes, 1 + name + kTemporarySuffixSize);
    return NativePathSize(PathParent(target)) + 1 + std::max(name, temporary);
}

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
        step.target =
            rules.root.empty() ? step.path : JoinPath(rules.root, PathRelativePart(step.path));
        plan.entries.push_back(std::move(step));
        if (WrittenPathSize(plan.entries.back().target) > kMaxPathSize)
            return refuse(Refusal::TooLong, i);
    }

    // The keys: views of the targets, or of their folded forms.
    std::vector<std::string> folded;
    std::vector<std::string_view> keys;
    keys.reserve(entries.size());
    if (rules.fold) {
        folded.reserve(entries.size());
        for (const PlannedEntry& step : plan.entries) folded.push_back(rules.fold(step.target));
        keys.assign(folded.begin(), folded.end());
    } else {
        for (const PlannedEntry& step : plan.entries) keys.emplace_back(step.target);
    }
    NameSet<std::string_view> folders;  // views into the keys, which outlive it
    for (const std::string_view whole : keys) {
        for (std::size_t sep = whole.rfind(kPathSeparator);
             sep != std::string_view::npos && sep > 0; sep = whole.rfind(kPathSeparator, sep - 1))
            if (!folders.insert(whole.substr(0, sep)).second) break;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (folders.count(keys[i]) != 0) return refuse(Refusal::FolderOfAnother, i);

    if (rules.same == SameTarget::LastWins) {
        NameMap<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (last[keys[i]] != i) plan.entries[i].action = EntryAction::Superseded;
    }

    const auto key_of = [&rules](std::string_view path) {
        return rules.fold ? rules.fold(std::string(path)) : std::string(path);
    };
    NameSet<std::string> listed;
    if (plan.make_top) {
        plan.folders.push_back(plan.top);
        listed.insert(key_of(plan.top));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (plan.entries[i].action != EntryAction::Write) continue;
        const std::string_view folder = PathParent(plan.entries[i].target);
        if (listed.insert(key_of(folder)).second) plan.folders.emplace_back(folder);
    }
    return plan;
}

ExtractPlan PlanExtraction(const std::vector<SetupFileEntry>& entries, const std::string& folder) {
    const std::string top = AbsoluteFolder(folder);
    PlanRules rules;
    rules.place = [&top](const SetupFileEntry& entry) {
        const std::string relative = ExtractPath(entry.OutputName);
        return relative.empty() ? std::string() : NormalPath(JoinPath(top, relative));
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
        case Refusal::TooLong: {
            const std::size_t size = plan.refused_entry < plan.entries.size()
                                         ? WrittenPathSize(plan.entries[plan.refused_entry].target)
                                         : 0;
#ifdef _WIN32
            const char* units = " characters";
#else
            const char* units = " bytes";
#endif
            return quoted + " makes a path longer than this system takes (" + std::to_string(size) +
                   " of at most " + std::to_string(kMaxPathSize) + units + ")";
        }
        case Refusal::None:
            break;
    }
    return {};
}

std::string AbsoluteFolder(const std::string& folder) {
    std::string absolute = AbsolutePath(folder);
    if (absolute.empty()) throw StreamError(folder, "cannot tell where this folder is");
    return absolute;
}

std::string ExistingAncestor(const std::string& path, std::string& missing) {
    // From the top down: the missing part of a hostile name can be thousands of folders deep, and
    // walking up it would cost its whole length at every step.
    // The root ("/", "c:\\") is taken whole: a drive name alone is no folder to look at.
    missing.clear();
    const std::size_t root = PathRootSize(path);
    std::string base = path.substr(0, root);
    std::size_t at = root;  // where the parts not yet known to exist begin
    if (base.empty() || KindOf(base) != PathKind::Missing) {
        std::string probe = base;
        while (at < path.size()) {
            std::size_t end = at;
            while (end < path.size() && !IsPathSeparator(path[end])) ++end;
            if (end > at) {
                if (!probe.empty() && !IsPathSeparator(probe.back())) probe += kPathSeparator;
                probe.append(path, at, end - at);
                if (KindOf(probe) == PathKind::Missing) break;
                base = probe;
            }
            at = end;
            while (at < path.size() && IsPathSeparator(path[at])) ++at;
        }
    }
    missing = path.substr(at);
    while (!missing.empty() && IsPathSeparator(missing.back())) missing.pop_back();
    return base;
}

PlanFolders::PlanFolders(std::string top) : top_(std::move(top)) {
    if (!top_.empty()) top_base_ = FolderBase(top_, top_missing_);
}

PlanFolders::~PlanFolders() {
    // A folder made for one base can be the base of a later one: the later go first.
    if (armed_)
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->second.RemoveCreated();
}

std::string PlanFolders::Prepare(const std::string& file) {
    if (!top_.empty()) {
        if (!PathIsBelow(file, top_))
            throw ERefusedPath(Shown(file), "lies outside " + Shown(top_));
        std::size_t at = top_.size();
        while (at < file.size() && IsPathSeparator(file[at])) ++at;
        return Made(top_base_).Prepare(JoinPath(top_missing_, std::string_view(file).substr(at)));
    }
    std::string missing;
    const std::string base = FolderBase(std::string(PathParent(file)), missing);
    return Made(base).Prepare(JoinPath(missing, PathFileName(file)));
}

void PlanFolders::PrepareFolder(const std::string& folder) {
    Prepare(JoinPath(folder, "."));
}

TargetFolders& PlanFolders::Made(const std::string& base) {
    for (auto& [b, made] : made_)
        if (b == base) return made;
    return made_.emplace_back(base, TargetFolders(base)).second;
}

void PutInPlace(std::vector<std::unique_ptr<OutputFile>>& outputs, PlanFolders& folders,
                std::size_t threads) {
    // Most targets of an extraction are new: each is hinted as one (an existing file is still
    // replaced, at the cost of a call), but on Windows, where a new name takes another way.
#ifdef _WIN32
    constexpr bool kFresh = false;
#else
    constexpr bool kFresh = true;
#endif
    std::vector<Renames::Item> items;
    for (std::unique_ptr<OutputFile>& out : outputs)
        if (out) items.push_back({&out, kFresh});
    Renames renames;
    renames.PutMany(items, threads);
    renames.Keep();
    folders.Keep();
}

std::vector<std::unique_ptr<OutputFile>> WriteTemporaries(
    Stream& file, const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan,
    PlanFolders& folders, const std::function<void(std::size_t)>& written, std::size_t threads,
    const std::function<void(std::size_t)>& progress) {
    if (plan.refusal != Refusal::None)
        throw Error(ErrorKind::Refused, file.Name(), RefusalText(plan, entries));
    if (plan.entries.size() != entries.size())
        throw ContractFault("WriteTemporaries: the plan is not the setup file's");
    // Each worker reads the setup file through a stream of its own; only a file can be opened
    // again by its name.
    const bool reopens = dynamic_cast<FileStream*>(&file) != nullptr;
    OrderedWork work;
    work.count = entries.size();
    work.threads = reopens ? WorkerCount(threads, entries.size()) : 1;
#ifndef _WIN32
    std::vector<std::size_t> order;
    if (work.threads > 1) {
        order = InterleavedByFolder(plan);
        // All of them prepared as soon as the calling thread can: a job waiting on its folder
        // would otherwise hold back the window, and a prepared job holds no file open.
        work.ahead = entries.size();
        work.order = &order;
    }
#endif
    std::vector<std::unique_ptr<FileStream>> sources;
    if (work.threads > 1) {
        for (std::size_t w = 0; w < work.threads; ++w) {
            sources.push_back(
                std::make_unique<FileStream>(file.Name(), FileStream::Mode::OpenRead));
            if (sources.back()->Size() != file.Size())
                throw StreamError(file.Name(), "changed while it was read");
        }
        // The digests on the workers too, all before anything is written: in runs of entries
        // with about an eighth of a worker's share of the blocks' bytes each (a job per entry
        // would cost a hand-over per small file), checked in order, so that the first mismatch
        // in entry order is the one thrown.
        OrderedWork digests;
#ifdef _WIN32
        // (On Windows a job per entry: the stub's size has no room for the runs.)
        digests.count = entries.size();
        digests.threads = work.threads;
        digests.job = [&](std::size_t worker, std::size_t i) {
            VerifyDigest(*sources[worker], entries[i]);
        };
#else
        std::uint64_t total = 0;
        for (const SetupFileEntry& entry : entries) total += BlockBytes(entry);
        const std::uint64_t run_bytes = std::max<std::uint64_t>(1, total / (work.threads * 8));
        std::vector<std::size_t> runs{0};  // where each run begins
        std::uint64_t in_run = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            in_run += BlockBytes(entries[i]);
            if (in_run >= run_bytes && i + 1 < entries.size()) {
                runs.push_back(i + 1);
                in_run = 0;
            }
        }
        runs.push_back(entries.size());
        digests.count = runs.size() - 1;
        digests.threads = std::min(work.threads, digests.count);
        digests.job = [&](std::size_t worker, std::size_t r) {
            VerifyDigests(*sources[worker], std::span<const SetupFileEntry>(entries).subspan(
                                                runs[r], runs[r + 1] - runs[r]));
        };
#endif
        RunOrdered(digests);
    } else {
        VerifyDigests(file, entries);
    }
    CheckSpace(entries, plan);
    std::vector<std::unique_ptr<OutputFile>> outputs(entries.size());
    TemporarySweep sweep;  // what dead runs left beside the targets goes
    bool any = false;
    // A fault that names the target names it as a message may show it.
    const auto shown = [](const std::string& target, const StreamError& e) {
        if (e.File() == target) throw StreamError(Shown(target), e.Fault());
        throw;
    };
    // Whether each target's folder was there before the run, one look per folder. A target in a
    // folder the run makes is no folder (the plan refuses a target that is another's folder), so
    // only targets in folders that were there are looked at: under Wine a look at a name that is
    // not there reads its whole folder.
    NameMap<std::string_view, bool> folder_was_there;
    for (const PlannedEntry& step : plan.entries) {
        if (step.action != EntryAction::Write) continue;
        const std::string_view folder = PathParent(step.target);
        if (folder_was_there.count(folder) == 0)
            folder_was_there.emplace(folder, IsFolder(folder.empty() ? "." : std::string(folder)));
    }
    // On this thread, in the order the jobs are handed out: the folders and the sweep of what
    // dead runs left beside the target. On a worker: the temporary file with its mark (made and
    // marked as one step for the handler, interrupt.h), then its bytes. Under Wine making a file
    // costs a look through its whole folder, and the workers look at once; elsewhere the kernel
    // makes the files of one folder one at a time, and the workers make them in different
    // folders at once (InterleavedByFolder).
    // The first files keep a handle for their renames (OutputFile::KeepForCommit); the rest, if
    // any, are renamed by name, so that a run holds no more handles than this.
    constexpr std::size_t kKeptForCommit = 4096;
    std::vector<std::string> targets(entries.size());
    const TemporaryWriter& writer = sweep.Writer();
    work.prepare = [&](std::size_t i) {
        if (plan.entries[i].action != EntryAction::Write) return;
        std::string target = folders.Prepare(plan.entries[i].target);
        if (folder_was_there.find(PathParent(plan.entries[i].target))->second &&
            KindOf(target) == PathKind::Folder)
            throw ERefusedPath(Shown(target), "is a folder; not replaced");
        sweep.Clean(target);
        targets[i] = std::move(target);
        any = true;
    };
    // On a worker: the temporary and its bytes.
    work.job = [&](std::size_t worker, std::size_t i) {
        Stream& source = sources.empty() ? file : *sources[worker];
        if (plan.entries[i].action != EntryAction::Write) {
            VerifyEntry(source, entries[i]);
            return;
        }
        try {
            outputs[i] = CreateTemporary(entries[i], targets[i], writer);
        } catch (const StreamError& e) {
            shown(targets[i], e);
        }
        std::string().swap(targets[i]);
        try {
            FillTemporary(source, entries[i], *outputs[i]);
            if (i < kKeptForCommit) outputs[i]->KeepForCommit();
        } catch (const StreamError& e) {
            shown(outputs[i]->Name(), e);
        }
    };
    work.done = [&](std::size_t i) {
        if (plan.entries[i].action == EntryAction::Write && written) written(i);
    };
    work.progress = progress;
    RunOrdered(work);
    if (!any && plan.make_top) folders.PrepareFolder(plan.top);
    return outputs;
}

}  // namespace pondrel
