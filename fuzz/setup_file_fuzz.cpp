// setup_file_fuzz: reads one setup file per input and verifies the block of every entry.
//
// Every input must either read or raise ESetupFile (a StreamError passes too); any other
// exception, a sanitizer report, or a hang is a finding. On top of that what was read must fit the
// layout: the entry records follow the question one after the other, each block lies inside the
// data and the last one ends at the trailer, no text is longer than kMaxTextField, and a fault's
// offset lies inside the file (a fault found while decoding a block, inside that block). The data
// ends at the file's end, or before the certificate table of a signed PE file; every entry has a
// digest exactly when the file has a digest table, and a digest fault names its block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "builder/setup_file.h"
#include "compress/stream.h"

namespace {

// Blocks that declare more than this are not decoded: a few input bytes can declare gigabytes,
// and writing them out would spend the run on one input.
constexpr std::int64_t kLimit = 4 << 20;

[[noreturn]] void Finding() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pondrel;

    const auto file_size = static_cast<std::int64_t>(size);
    MemoryStream file(std::vector<std::uint8_t>(data, data + size));
    SetupFileContents contents;
    try {
        contents = ReadSetupFile(file);
    } catch (const ESetupFile& e) {
        if (e.Offset() < 0 || e.Offset() > file_size) Finding();
        return 0;
    } catch (const StreamError&) {
        return 0;
    }

    if (contents.FileSize != file_size) Finding();
    if (contents.DataEnd > file_size) Finding();
    if (contents.HeaderSize < 0 || contents.HeaderSize > contents.DataEnd - kTrailerSize - 1)
        Finding();
    if (contents.DigestTableOffset < 0 || contents.DigestTableOffset > contents.HeaderSize)
        Finding();
    if (contents.Question.size() > kMaxTextField) Finding();
    std::int64_t next =
        contents.HeaderSize + static_cast<std::int64_t>(contents.Question.size()) + 1;
    for (const SetupFileEntry& entry : contents.Entries) {
        if (entry.RecordOffset != next || entry.BlockOffset <= entry.RecordOffset) Finding();
        if (entry.OutputName.size() > kMaxTextField) Finding();
        for (const auto& name : entry.ShortcutNames)
            if (name.size() > kMaxTextField) Finding();
        if (entry.Block.length < 0 || entry.Block.original_size < 0) Finding();
        if (!entry.Block.coded && entry.Block.original_size != entry.Block.length) Finding();
        if (entry.Digest.has_value() != contents.HasDigests) Finding();
        next = entry.BlockOffset + entry.Block.length;
    }
    if (next != contents.DataEnd - kTrailerSize) Finding();

    for (const SetupFileEntry& entry : contents.Entries) {
        if (entry.Block.original_size > kLimit) continue;
        try {
            VerifyDigest(file, entry);
        } catch (const ESetupFile& e) {
            if (e.Offset() != entry.BlockOffset) Finding();
        } catch (const StreamError&) {
        }
        try {
            VerifyEntry(file, entry);
        } catch (const ESetupFile& e) {
            if (e.Offset() < entry.BlockOffset ||
                e.Offset() > entry.BlockOffset + entry.Block.length)
                Finding();
        } catch (const StreamError&) {
        }
    }
    return 0;
}
