// listing.h: the listing of a setup file (pondrelc list, the installer's --list), and texts from a
// setup file made safe to show on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "builder/setup_file.h"

namespace pondrel {

// A text from a setup file as it may be shown on a terminal: control bytes (below 32, and 127)
// become '?', so that a crafted setup file cannot send terminal commands.
std::string PrintableText(std::string_view text);

// The most bytes a name quoted in a message is shown with: a longer one keeps its head and its
// tail, with "..." between, so that a crafted name of 64 KB does not make a line of 64 KB.
inline constexpr std::size_t kShownNameMax = 200;

// A name from a setup file (or a path made of one) as a message shows it: PrintableText, at most
// kShownNameMax bytes, cut between characters.
std::string ShownName(std::string_view name);

// The listing of a setup file, one line per element: "question: \"...\"" when there is one, then
// per entry "coded"/"stored", the block size, the original size, the output name and its options
// ("run now", "run at end", each shortcut, "never replace" or "ask \"prompt\""). Texts pass
// through PrintableText.
std::vector<std::string> ListingLines(const SetupFileContents& contents);

// The digest table, for `list --digests`: "records  HEX", then per entry "sha256  HEX  NAME"; or
// the one line "no digest table" for a file without one.
std::vector<std::string> DigestLines(const SetupFileContents& contents);

// What a check line adds for a file without a digest table: "" with one, else
// " (no digest table: only the block sums were checked)".
std::string CheckedBy(const SetupFileContents& contents);

}  // namespace pondrel
