// output_names.h: where the output name of an entry lands below a folder, and the making of its
// folders without following a link out of that folder.
//
// ExtractPath is the rule of extraction (pondrelc extract, the installer's --extract): every name,
// whatever system it was written for, becomes a relative path. An installation places names by
// its own system's rules (installer/install.h); both then make folders through TargetFolders.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/interrupt.h"
#include "compress/error.h"

namespace pondrel {

// A target that would lead out of the folder it must stay in (a link, or a file where a folder
// must be): "path: fault", kind Refused, not a failure of the file system.
class ERefusedPath : public Error {
  public:
    ERefusedPath(std::string path, std::string fault)
        : Error(ErrorKind::Refused, std::move(path), std::move(fault)) {}
};

// The relative path under which an output name is extracted into a folder: the name split at '\'
// and '/', without a drive ("c:"), a leading "~", and empty or "." parts. Empty when the name has
// a ".." part, a NUL byte, or names no file (such an entry is refused, not extracted). On Windows
// also empty when the name is not UTF-8 or a part is no name Windows keeps as written: one with a
// ':' (the drive's at the start aside) or <>"|?*, a trailing dot or space, or a device name.
// The parts are joined by the system's separator (kPathSeparator, compress/file_path.h).
std::string ExtractPath(std::string_view output_name);

// Whether Windows keeps `part` (one part of a path, not empty) as the name of one file in its
// folder, as written. Refused: a ':' (a drive there: "b:c.txt" is c.txt in drive B's current
// folder; or a file's data stream), <>"|?* and control bytes; a trailing dot or space, which
// Windows drops ("x." would be written as "x"); a device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$), also with an extension ("nul.txt" is the NUL device too).
bool IsWindowsName(std::string_view part);

// Makes the folders of `relative` below `root` (which must exist) and returns root / relative.
// Refuses (ERefusedPath) when an existing part below root is a link or not a folder, so that
// nothing is written outside root through a link planted inside it.
std::string PrepareTarget(const std::string& root, const std::string& relative);

// PrepareTarget for a run that writes many files below one root: each folder is checked once, and
// the folders it created can be removed again when the run fails; until then they are marked for
// removal should a signal end the run (interrupt.h).
class TargetFolders {
  public:
    explicit TargetFolders(std::string root) : root_(std::move(root)) {}

    std::string Prepare(const std::string& relative);
    // Removes the folders created by Prepare that are empty again, the deepest first.
    void RemoveCreated();

  private:
    std::string root_;
    // The deepest folder of every Prepare that got through, and every folder checked on the way,
    // as views into those: a folder costs one node, not a copy of its whole path, so that a name
    // of thousands of folders costs memory in proportion to its own bytes.
    std::set<std::string, std::less<>> leaves_;
    std::set<std::string_view> checked_;
    // The folders made: per Prepare that made any, the deepest one and how many levels it made.
    std::vector<std::pair<std::string, std::size_t>> created_;
    std::vector<InterruptMark> marks_;  // the created folders go when a signal ends the run
};

}  // namespace pondrel
