// compress_fuzz: one source per input through TCompress::CompressStream (LH5), then back through
// both forms of ExpandBlock.
//
// Every input must compress without an exception; any exception, a sanitizer report, or a hang is
// a finding. On top of that:
//  - the block gives back the source exactly, through the memory form and the stream form;
//  - the block is what the format promises: a source below 21 bytes, or one that would not get
//    smaller, is stored unchanged; a coded block declares the source's size and byte sum and is
//    no longer than the source, unless the source begins with the signature (always coded);
//  - the output is fixed by the source alone: a second run of the same TCompress, into a stream
//    that already holds other bytes, writes the same block behind them and stands just past it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/block_format.h"
#include "compress/compress.h"
#include "compress/expand.h"
#include "compress/stream.h"

namespace {

[[noreturn]] void Finding() {
    std::abort();
}

std::uint32_t Sum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < size; ++i) s += data[i];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pondrel;

    const std::vector<std::uint8_t> source(data, data + size);
    TCompress compressor;
    MemoryStream first_source(source);
    MemoryStream first;
    compressor.CompressStream(first, first_source, kMethodLH5);
    const std::vector<std::uint8_t>& block = first.Bytes();
    if (first.Position() != static_cast<std::int64_t>(block.size())) Finding();

    // What the block is.
    const BlockInfo info =
        InspectBlock(block.data(), std::min<std::size_t>(block.size(), kBlockHeaderSize),
                     static_cast<std::int64_t>(block.size()));
    const bool signature_first =
        size >= sizeof kBlockSignature && std::memcmp(data, kBlockSignature, 5) == 0;
    if (info.original_size != static_cast<std::int64_t>(size)) Finding();
    if (size < static_cast<std::size_t>(kBlockHeaderSize) && info.coded) Finding();
    if (signature_first && size >= static_cast<std::size_t>(kBlockHeaderSize) && !info.coded)
        Finding();
    if (info.coded) {
        if (info.checksum != Sum(data, size)) Finding();
        if (!signature_first && block.size() > size) Finding();
    } else if (block != source) {
        Finding();
    }

    // Back again, both ways.
    if (ExpandBlock(block.data(), block.size(), size) != source) Finding();
    MemoryStream held(block);
    MemoryStream expanded;
    ExpandBlock(expanded, held, static_cast<std::int64_t>(block.size()));
    if (expanded.Bytes() != source || held.Position() != static_cast<std::int64_t>(block.size()))
        Finding();

    // A second run of the same compressor, behind bytes already in the destination.
    const std::vector<std::uint8_t> before = {0x01, 0x02, 0x03};
    MemoryStream second_source(source);
    MemoryStream second(before);
    second.Seek(static_cast<std::int64_t>(before.size()));
    compressor.CompressStream(second, second_source, kMethodLH5);
    std::vector<std::uint8_t> expected = before;
    expected.insert(expected.end(), block.begin(), block.end());
    if (second.Bytes() != expected ||
        second.Position() != static_cast<std::int64_t>(expected.size()))
        Finding();
    return 0;
}
