// The block header's encoding and the classification of a block from its first bytes.

#include "compress/block_format.h"

#include <algorithm>
#include <cstring>

namespace pondrel {

namespace {

// Shifting by value instead of copying memory keeps the byte order fixed on any host: 0x12345678
// is written as 78 56 34 12.
void PutLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more cannot
// overflow a signed int.
std::uint32_t GetLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

// The fields are written one by one at fixed offsets, so padding in the struct never reaches the
// block: 5 + 3 + 4 + 1 + 4 + 4 = 21 bytes.
void BlockHeader::Encode(std::uint8_t out[kBlockHeaderSize]) const {
    std::memcpy(out, Signature, 5);
    std::memcpy(out + 5, MethodId, 3);
    PutLE32(out + 8, static_cast<std::uint32_t>(UncompressedSize));
    out[12] = Reserved;
    PutLE32(out + 13, Checksum);
    PutLE32(out + 17, static_cast<std::uint32_t>(Flags));
}

// True means only that the signature matched; method, size and flags are copied unchecked and
// InspectBlock judges them. On false, `header` is left untouched.
bool BlockHeader::Decode(const std::uint8_t in[kBlockHeaderSize], BlockHeader& header) {
    if (std::memcmp(in, kBlockSignature, 5) != 0) return false;
    std::memcpy(header.Signature, in, 5);
    std::memcpy(header.MethodId, in + 5, 3);
    header.UncompressedSize = static_cast<std::int32_t>(GetLE32(in + 8));
    header.Reserved = in[12];
    header.Checksum = GetLE32(in + 13);
    header.Flags = static_cast<std::int32_t>(GetLE32(in + 17));
    return true;
}

BlockInfo InspectBlock(const std::uint8_t* head, std::size_t head_len, std::int64_t length) {
    if (length < 0) throw EBadBlock("negative block length " + std::to_string(length), 0);
    if (head_len < static_cast<std::size_t>(std::min<std::int64_t>(length, kBlockHeaderSize)))
        throw ContractFault("InspectBlock: fewer head bytes than the block has");
    BlockInfo info;
    info.length = length;
    info.original_size = length;
    BlockHeader header;
    // The length test comes first, because Decode reads a whole header and a shorter block does
    // not have one.
    if (length < kBlockHeaderSize || !BlockHeader::Decode(head, header) ||
        std::memcmp(header.MethodId, MethodIDs[kMethodLH5], 3) != 0)
        return info;
    if (header.UncompressedSize < 0)
        throw EBadBlock("negative original size " + std::to_string(header.UncompressedSize), 8);
    if (header.Flags != 0)
        throw EBadBlock(
            "unknown header flags " + std::to_string(static_cast<std::uint32_t>(header.Flags)), 17);
    info.coded = true;
    info.original_size = header.UncompressedSize;
    info.checksum = header.Checksum;
    return info;
}

}  // namespace pondrel
