// setup_file.h: reading a setup file (the layout is described in builder/setup_format.h).
//
// ReadSetupFile finds the data through the 5-byte trailer (at the end of the file, or before the
// certificate table of a signed one) and parses the question and every entry record; it checks
// each block's length against the file and looks at the block's header, but does not decode it.
// When the file has a digest table, it checks the table's shape and the digest of the records,
// and gives every entry its block's digest. VerifyDigests checks the blocks against their digests
// (front ends call it before they write anything); ExtractEntry decodes one block and verifies its
// size and checksum.
//
// Contract for damaged or hostile files: every fault raises ESetupFile naming the file, the fault
// and the byte offset in the file where it was found: kind NoSetupData when the file has no setup
// data at its end (too short for a trailer, or no trailer's '|'), Damaged for every other fault.
// Nothing is read outside the file, every length is checked against the file before it is used, a
// text field is at most kMaxTextField bytes, and memory does not grow with the sizes the file
// declares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "builder/output_file.h"
#include "builder/setup_format.h"
#include "builder/sha256.h"
#include "compress/error.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace pondrel {

// "file: fault at offset N".
class ESetupFile : public Error {
  public:
    ESetupFile(const std::string& file, const std::string& fault, std::int64_t offset,
               ErrorKind kind = ErrorKind::Damaged)
        : Error(kind, file, fault, offset) {}
};

struct SetupFileEntry : SetupRecord {
    std::int64_t RecordOffset = 0;       // where the entry record begins
    std::int64_t BlockOffset = 0;        // where its block begins
    BlockInfo Block;                     // stored or coded, block length, original size
    std::optional<Sha256Digest> Digest;  // the block's digest; none without a digest table
};

struct SetupFileContents {
    std::int64_t FileSize = 0;
    std::int64_t DataEnd = 0;     // where the trailer ends: FileSize, or a signature's start
    std::int64_t HeaderSize = 0;  // the data start D (the installer, padding and digest table)
    std::string Question;         // empty: the setup asks nothing
    std::vector<SetupFileEntry> Entries;
    bool HasDigests = false;             // the file has a digest table
    std::int64_t DigestTableOffset = 0;  // where it begins (T); D without one
    std::int32_t DigestSlots = 0;        // the table's slots (the project's entries)
    Sha256Digest RecordDigest{};         // the table's digest of the records (checked)
};

SetupFileContents ReadSetupFile(Stream& file);

// Decodes the entry's block from `file` into `dest` and verifies it. A bad block raises ESetupFile
// with the offset in the file; stream errors pass on.
void ExtractEntry(Stream& file, const SetupFileEntry& entry, Stream& dest,
                  const ExpandProgress& progress = {});

// Decodes and verifies the block without keeping the bytes.
void VerifyEntry(Stream& file, const SetupFileEntry& entry);

// Checks the entries' blocks against their digests, in order ("digest mismatch in the block of
// \"NAME\"" at the block's offset, for the first that differs); nothing for an entry without one.
void VerifyDigest(Stream& file, const SetupFileEntry& entry);
void VerifyDigests(Stream& file, std::span<const SetupFileEntry> entries);

// Decodes and verifies the entry's block into a new temporary file beside `target` (OutputFile),
// closed and not yet in place: the caller commits it. The file is made executable when the entry
// is marked to run or its bytes begin as a program does (an ELF or "#!" head). A run that writes
// many files passes one `sweep` for all of them (temporary.h).
std::unique_ptr<OutputFile> ExtractToTemporary(Stream& file, const SetupFileEntry& entry,
                                               const std::string& target,
                                               TemporarySweep* sweep = nullptr);

// ExtractToTemporary in its two steps, for a run that makes the temporaries on one thread and
// decodes into them on others: the new temporary (not yet written), and the decoding into it
// (closed when done, and made executable as above).
std::unique_ptr<OutputFile> CreateTemporary(const SetupFileEntry& entry, const std::string& target,
                                            TemporarySweep& sweep);
// The same for a target whose folder the caller has swept (OutputFile's writer constructor).
std::unique_ptr<OutputFile> CreateTemporary(const SetupFileEntry& entry, const std::string& target,
                                            const TemporaryWriter& writer);
void FillTemporary(Stream& file, const SetupFileEntry& entry, OutputFile& out);

}  // namespace pondrel
