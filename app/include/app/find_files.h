// find_files.h: folder search with file masks.
//
// MatchMaskPart and MatchFileMask are the mask test of the project list: a mask is split at its
// first "." into a name mask and an extension mask (a mask without "." has the extension mask
// "*"), and so is the name; both parts are lower-cased (every letter, UTF-8 aware) and compared
// part by part. A part mask is "*" (anything), empty (only empty), a prefix before its first "*"
// (when that "*" is not the first character), or else exact; "?" matches any one character.
// "*.prj" matches demo.prj and DEMO.PRJ, not demo.prj.bak, beta.2.prj or demo.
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

namespace pondrel {

bool MatchMaskPart(std::string_view s, std::string_view p);
bool MatchFileMask(std::string_view name, std::string_view mask);
void FindFiles(std::vector<std::string>* list, std::string folder, std::string_view mask,
               bool all_attributes);

}  // namespace pondrel
