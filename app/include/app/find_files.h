// find_files.h: folder search with file masks.
//
// The mask test (MatchFileMask, MatchMaskPart) is builder/file_mask.h's, declared here too for
// the project list.
//
// FindFiles fills `list` with folder + "/" + name for every entry of `folder` that matches
// `mask`, in the order the file system returns them; names beginning with "." are skipped. A mask
// longer than two characters ending in "/S" (any case) also searches sub-folders, each folder's
// results coming just before the folder's own entry. Without `all_attributes` only plain files
// are listed: folders, read-only files (no owner write permission) and every other kind of entry
// (links, devices, pipes, sockets) are left out. With it, every entry that matches is listed,
// folders included. The search never follows a link into a folder. A folder that cannot be
// opened gives no entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "builder/file_mask.h"

namespace pondrel {

void FindFiles(std::vector<std::string>* list, std::string folder, std::string_view mask,
               bool all_attributes);

}  // namespace pondrel
