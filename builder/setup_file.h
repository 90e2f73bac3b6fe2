// setup_file.h: reading a setup file (the layout is described in writer.h).
//
// ReadSetupFile finds the data through the 5-byte trailer and parses the question and every entry
// record; it checks each block's length against the file and looks at the block's header, but does
// not decode it. ExtractEntry decodes one block and verifies its size and checksum.
//
// Contract for damaged or hostile files: every fault raises ESetupFile naming the file, the fault
// and the byte offset in the file where it was found. Nothing is read outside the file, every
// length is checked against the file before it is used, a text field is at most kMaxTextField
// bytes, and memory does not grow with the sizes the file declares.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "builder/output_file.h"
#include "builder/script.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace pondrel {

class ESetupFile : public std::runtime_error {
  public:
    ESetupFile(const std::string& file, const std::string& fault, std::int64_t offset)
        : std::runtime_error(file + ": " + fault + " at offset " + std::to_string(offset)),
          fault_(fault),
          offset_(offset) {}
    const std::string& Fault() const { return fault_; }
    std::int64_t Offset() const { return offset_; }

  private:
    std::string fault_;
    std::int64_t offset_;
};

// A target that would lead out of the folder it must stay in (a link, or a file where a folder
// must be). A refusal, not a failure of the file system.
class ERefusedPath : public StreamError {
  public:
    using StreamError::StreamError;
};

inline constexpr std::size_t kMaxTextField = 65536;
inline constexpr int kTrailerSize = 5;

struct SetupFileEntry {
    std::string OutputName;
    TRunOption RunOption = TRunOption::RunNone;
    std::array<std::string, kShortcutTypes> ShortcutNames;
    bool ReplaceRule = false;
    std::string HasPrompt;

    std::int64_t RecordOffset = 0;  // where the entry record begins
    std::int64_t BlockOffset = 0;   // where its block begins
    BlockInfo Block;                // stored or coded, block length, original size
};

struct SetupFileContents {
    std::int64_t FileSize = 0;
    std::int64_t HeaderSize = 0;  // H: the installer's size, where the data begins
    std::string Question;         // empty: the setup asks nothing
    std::vector<SetupFileEntry> Entries;
};

SetupFileContents ReadSetupFile(Stream& file);

// Decodes the entry's block from `file` into `dest` and verifies it. A bad block raises ESetupFile
// with the offset in the file; stream errors pass on.
void ExtractEntry(Stream& file, const SetupFileEntry& entry, Stream& dest,
                  const ExpandProgress& progress = {});

// Decodes and verifies the block without keeping the bytes.
void VerifyEntry(Stream& file, const SetupFileEntry& entry);

// Decodes and verifies the entry's block into a new temporary file beside `target` (OutputFile),
// closed and not yet in place: the caller commits it. The file is made executable when the entry
// is marked to run or its bytes begin as a program does (an ELF or "#!" head).
std::unique_ptr<OutputFile> ExtractToTemporary(Stream& file, const SetupFileEntry& entry,
                                               const std::filesystem::path& target);

// A text from a setup file as it may be shown on a terminal: control bytes (below 32, and 127)
// become '?', so that a crafted setup file cannot send terminal commands.
std::string PrintableText(std::string_view text);

// The listing of a setup file, one line per element: "question: \"...\"" when there is one, then
// per entry "coded"/"stored", the block size, the original size, the output name and its options
// ("run now", "run at end", each shortcut, "never replace" or "ask \"prompt\""). Texts pass
// through PrintableText.
std::vector<std::string> ListingLines(const SetupFileContents& contents);

// The relative path under which an output name is extracted into a folder: the name split at '\'
// and '/', without a drive ("c:"), a leading "~", and empty or "." parts. Empty when the name has
// a ".." part, a NUL byte, or names no file (such an entry is refused, not extracted). On Windows
// also empty when the name is not UTF-8 or a part is no name Windows keeps as written: one with a
// ':' (the drive's at the start aside) or <>"|?*, a trailing dot or space, or a device name.
std::filesystem::path ExtractPath(std::string_view output_name);

// Makes the folders of `relative` below `root` (which must exist) and returns root / relative.
// Refuses (ERefusedPath) when an existing part below root is a link or not a folder, so that
// nothing is written outside root through a link planted inside it.
std::filesystem::path PrepareTarget(const std::filesystem::path& root,
                                    const std::filesystem::path& relative);

// PrepareTarget for a run that writes many files below one root: each folder is checked once, and
// the folders it created can be removed again when the run fails.
class TargetFolders {
  public:
    explicit TargetFolders(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path Prepare(const std::filesystem::path& relative);
    // Removes the folders created by Prepare that are empty again, the deepest first.
    void RemoveCreated();

  private:
    std::filesystem::path root_;
    std::set<std::filesystem::path> checked_;
    std::vector<std::filesystem::path> created_;
};

}  // namespace pondrel
