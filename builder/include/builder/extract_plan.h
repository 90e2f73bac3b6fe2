// extract_plan.h: where the entries of a setup file go, worked out before anything is written, and
// the two steps that carry a plan out (the folders, and the temporary files).
//
// A plan is data: for every entry whether it is written and where, the folder every target must
// lie below, and the folders that must be made. pondrelc extract and the installer are thin front
// ends over it (as a Windows stub, with its own path rule, and a parallel extractor will be): they
// make the plan, refuse the setup file when the plan says so (each in its own words), and execute
// it. The rules live here once:
//  - every output name is placed by the front end's path rule: ExtractPath below a folder for an
//    extraction, the system's own rules for an installation; a name the rule cannot place refuses
//    the whole setup file, before anything is written;
//  - a target that another entry needs as its folder refuses the whole setup file;
//  - of entries with the same target an extraction writes the last one (the others are decoded
//    only to verify them), as an installation leaves it; an installation takes each entry's
//    replace decision in turn, so that its replace rules see the earlier ones, and then writes
//    only the last entry of each target that it decided to write;
//  - the folders are made by PlanFolders as the files need them, the top folder itself included,
//    and every folder it made is removed again unless the run completes; no link below the top
//    folder is followed, and no file is written outside it.
//  - a target whose path, or the path of its temporary beside it (temporary.h), would pass the
//    system's limit on a path (kMaxPathSize, compress/file_path.h) refuses the whole setup file.
// Paths are UTF-8 strings in the system's form (compress/file_path.h): one string per path, so
// that a plan costs a few hundred bytes per entry besides its names.
// Nothing here asks, prints or runs anything.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "builder/output_file.h"
#include "builder/output_names.h"
#include "builder/setup_file.h"
#include "compress/stream.h"

namespace pondrel {

enum class EntryAction {
    Write,       // decoded into a temporary file beside its target, later put in place
    Superseded,  // a later entry has the same target: decoded only to verify it
    Keep,        // the existing file stays, as its replace rule decided: decoded only to verify it
};

struct PlannedEntry {
    EntryAction action = EntryAction::Write;
    std::string path;    // where the entry is as the installed system sees it (absolute,
                         // lexically normal)
    std::string target;  // where it is written now: path, or path below the root
};

// Why a plan refuses the whole setup file.
enum class Refusal {
    None,
    NamesNoFile,      // the path rule cannot place the entry's output name
    FolderOfAnother,  // the entry's target is the folder of another entry's target
    TooLong,          // the entry's target (or its temporary) passes the system's limit
};

struct ExtractPlan {
    std::vector<PlannedEntry> entries;  // parallel to the setup file's entries
    // Every target lies below it, no link below it is followed, and it is made when missing; empty:
    // the targets are the system's own paths, and only their missing folders are made.
    std::string top;
    bool make_top = false;  // the top folder is made even when no entry is written
    // The folders to make: the top folder first when make_top, then the folders that written
    // targets go into, each once, in the order the entries first need them.
    std::vector<std::string> folders;
    Refusal refusal = Refusal::None;  // not None: nothing may be written
    std::size_t refused_entry = 0;    // the entry the refusal names
};

enum class SameTarget {
    LastWins,    // an extraction
    EachInTurn,  // an installation
};

struct PlanRules {
    // The entry's path as the installed system sees it, absolute and lexically normal; empty when
    // the rule cannot place it (Refusal::NamesNoFile). A rule may instead throw an Error of kind
    // Refused that says why in its own words.
    std::function<std::string(const SetupFileEntry&)> place;
    std::string root;       // targets are the paths below it; empty: the paths themselves
    std::string top;        // ExtractPlan::top
    bool make_top = false;  // ExtractPlan::make_top
    SameTarget same = SameTarget::LastWins;
    // How target names compare on the system: byte for byte when empty; a system whose file names
    // ignore case folds them here (the separators must stay where they are).
    std::function<std::string(const std::string&)> fold;
};

ExtractPlan MakePlan(const std::vector<SetupFileEntry>& entries, const PlanRules& rules);

#ifdef _WIN32
// The fold of Windows file names: the name in the invariant upper case (a PlanRules::fold).
std::string FoldWindowsCase(const std::string& name);
#endif

// The plan of an extraction into `folder` (made when missing): each entry at ExtractPath of its
// name below AbsoluteFolder(folder), the last entry of a target wins.
ExtractPlan PlanExtraction(const std::vector<SetupFileEntry>& entries, const std::string& folder);

// What a refused plan says about the entry it names, for the front end's message:
// "the output name \"NAME\" names no file inside the folder", "... is also the folder of another
// entry" or "... makes a path longer than this system takes (N of at most M bytes)"; the name
// passes through ShownName.
std::string RefusalText(const ExtractPlan& plan, const std::vector<SetupFileEntry>& entries);

// `folder` absolute and lexically normal, without a trailing separator: the form of a top folder.
std::string AbsoluteFolder(const std::string& folder);

// The deepest part of `path` that exists (a link counts as existing); `missing` gets the rest.
std::string ExistingAncestor(const std::string& path, std::string& missing);

// The longest path a file written for `target` takes: the target's, or its temporary's beside it
// (in the units of NativePathSize).
std::size_t WrittenPathSize(std::string_view target);

// Makes the folders that a plan's files are written into (through TargetFolders), and removes
// every folder it made when it is destroyed before Keep().
class PlanFolders {
  public:
    // Refuses (ERefusedPath "not a folder") a top folder whose existing part is no folder.
    explicit PlanFolders(std::string top);
    ~PlanFolders();
    PlanFolders(const PlanFolders&) = delete;
    PlanFolders& operator=(const PlanFolders&) = delete;

    // Makes the folders of `file` (absolute; below the top when there is one, else refused) and
    // returns it. Refuses (ERefusedPath) a link or a file on the way below the top, and, without
    // a top, an existing part of the path that is no folder.
    std::string Prepare(const std::string& file);
    // Makes `folder` itself, and the folders above it, when missing.
    void PrepareFolder(const std::string& folder);
    // The run completed: what was made stays.
    void Keep() { armed_ = false; }

  private:
    TargetFolders& Made(const std::string& base);

    std::string top_;
    std::string top_base_;
    std::string top_missing_;
    std::vector<std::pair<std::string, TargetFolders>> made_;
    bool armed_ = true;
};

// Carries out the writing part of a plan. First every block is checked against its digest
// (VerifyDigests), so that a block found damaged by its digest is found before anything is
// written, and a plan whose files do not fit in the free space of their file systems all at once
// (each file rounded up to 4 KiB) is refused (StreamError "not enough free space", naming a
// folder). Then, in entry order, an entry to write gets its folders
// (folders.Prepare), is refused (ERefusedPath) when its target is a folder (in a folder that was
// there before the run: one the run makes holds no target yet), and is decoded and
// verified into a temporary file beside its target (after the temporaries that dead runs left
// beside it are removed: one TemporarySweep for the run); any other entry is decoded only to verify
// it. With make_top the top folder is made when no entry is written. `written(i)` is told when
// entry i's temporary is complete. Returns the temporaries, parallel to the entries (empty for
// the entries not written), closed and not yet in place. Throws on the first fault (and for a
// refused plan); the temporaries go with it, the folders with `folders` unless it is kept.
// The digests are checked and the blocks decoded on `threads` threads (0: AvailableThreads() of
// ordered_work.h; never more than the entries), each reading a FileStream of its own opened on
// file.Name(); a `file` that is no FileStream is read on this thread alone. The folders, the
// sweep and `written` stay on the calling thread (`written` in entry order); each temporary
// (and its mark) is made by the worker that decodes into it, open only while it does (on
// Windows the first 4096 keep a handle for their renames: OutputFile::KeepForCommit). On several
// threads but on Windows the entries are handed out with the folders interleaved, so that
// files are made in many folders at once. The fault thrown is the first in entry order: the run
// ends as it would on one thread, every worker joined.
// `progress(n)`, for a gauge, is told on the calling thread how many of the entries have been
// done, as that grows (the entries do not end in entry order on several threads).
std::vector<std::unique_ptr<OutputFile>> WriteTemporaries(
    Stream& file, const std::vector<SetupFileEntry>& entries, const ExtractPlan& plan,
    PlanFolders& folders, const std::function<void(std::size_t)>& written = {},
    std::size_t threads = 0, const std::function<void(std::size_t)>& progress = {});

// Puts every temporary of WriteTemporaries in place as one step (Renames::PutMany, on `threads`
// threads by folder; 0: AvailableThreads()): on a failed rename every old file is put back, the
// new ones and the folders made go, and StreamError is thrown; otherwise the folders made stay.
void PutInPlace(std::vector<std::unique_ptr<OutputFile>>& outputs, PlanFolders& folders,
                std::size_t threads = 0);

}  // namespace pondrel
