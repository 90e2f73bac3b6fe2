// file_mask.h: the file-mask test of the project list and of folder INPUT lines.
//
// A mask is split at its first "." into a name mask and an extension mask (a mask without "."
// has the extension mask "*"), and so is the name; both parts are lower-cased (every letter,
// UTF-8 aware, through the C.UTF-8 locale's case mapping where the system has it) and compared
// part by part. A part mask is "*" (anything), empty (only empty), a prefix before its first "*"
// (when that "*" is not the first character), or else exact; "?" matches any one character.
// "*.prj" matches demo.prj and DEMO.PRJ, not demo.prj.bak, beta.2.prj or demo. A byte that is
// not part of a well-formed UTF-8 sequence is one character of its own.
#pragma once

#include <string_view>

namespace pondrel {

// One part: `s` against the part mask `p`.
bool MatchMaskPart(std::string_view s, std::string_view p);
// A whole file name against a mask.
bool MatchFileMask(std::string_view name, std::string_view mask);
// Whether `text` holds a mask character ('*' or '?').
bool HasMaskCharacters(std::string_view text);

}  // namespace pondrel
