// installed_files.h: what an uninstall finds where a setup's files were installed, and the
// folders it leaves empty, for both installer stubs (the Linux one and the Windows one).
//
// An uninstall takes a plan of the setup file (the same places an install uses, ReadPlan of
// install.h or stub.h) and decides everything before it removes anything:
//  - FindInstalled verifies the setup file and compares, for every target, the entry an install
//    leaves there (the last of that target) with the file that is there now. A stored block of a
//    setup file with a digest table is compared by the file's SHA-256 against the block's digest
//    (a stored block holds the file's bytes unchanged); a coded block, or any block of a file
//    without a table, is decoded and its bytes compared with the file's as they come, in buffers
//    of a fixed size. A damaged setup file is refused (ESetupFile) before anything is decided:
//    with a table every block is checked against its digest first, without one every block is
//    decoded (the compared ones by their comparison).
//  - RefuseLinksBelow refuses a path that a link below the root leads to (never followed, as an
//    install never follows one).
//  - RemoveEmptyFolders removes folders that are empty, from the deepest up, never one that
//    `keep` names, never one that holds anything.
// Paths are compress/file_path.h's strings, lexically normal and absolute; the system's calls are
// its thin ones, so that the Windows stub links no std::filesystem. Nothing here asks or prints.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "builder/extract_plan.h"
#include "builder/setup_file.h"
#include "compress/stream.h"
#include "installer/status.h"

namespace pondrel::installer {

enum class Found {
    Same,        // the file holds the bytes this setup installs there: it may be removed
    Changed,     // other bytes, or no file (a folder, a link, a device): it stays
    Missing,     // nothing there
    Superseded,  // a later entry has the same target: not compared
};

// How names compare on the system: PlanRules::fold (empty: byte for byte).
using NameFold = std::function<std::string(const std::string&)>;

// What lies at every entry's target (plan.entries[i].target), parallel to the entries. Throws
// ESetupFile for a damaged setup file, StreamError when a target cannot be looked at or read.
std::vector<Found> FindInstalled(Stream& file, const std::vector<SetupFileEntry>& entries,
                                 const ExtractPlan& plan, const NameFold& fold = {});

// True when `path` is `folder` or lies below it (lexically, by parts, names compared by `fold`).
bool IsAtOrBelow(const std::string& path, const std::string& folder, const NameFold& fold = {});

// Throws ERefusedPath ("FOLDER: is a link; not followed below the root; nothing removed") when a
// folder on the way from `top` (not itself) to `path` (not itself either) is a link.
// Nothing when `top` is empty: the system's own links are followed, as an install follows them.
void RefuseLinksBelow(const std::string& top, const std::string& path);

// A refusal of the plan, told as the uninstall's: its "nothing installed" becomes "nothing
// removed".
ERefused AsUninstallRefusal(const ERefused& e);

// Removes every folder of `folders` that is empty, and then its parent when that is empty too,
// deepest first; a folder that `keep` names, that holds anything, that is no folder (a link
// included) or that cannot be removed ends that walk up. `removed` is told every folder removed.
void RemoveEmptyFolders(const std::vector<std::string>& folders,
                        const std::function<bool(const std::string&)>& keep,
                        const std::function<void(const std::string&)>& removed);

}  // namespace pondrel::installer
