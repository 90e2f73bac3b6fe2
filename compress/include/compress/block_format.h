// block_format.h: the block format, shared by the encoder (compress.h) and the decoder (expand.h);
// neither of them depends on the other.
//
// A block is either
//  - a coded block: the 21-byte BlockHeader followed by the LH5 bit stream, or
//  - a stored block: the source bytes unchanged, with no header.
// The header, integers little-endian and no gaps:
//    0  signature 53 50 49 53 1A (5)      5  method id "LH5" (3)
//    8  original size, signed (4)        12  reserved, 0 (1)
//   13  sum of the original bytes modulo 2^32 (4)
//   17  flags, 0 (4)
// Telling blocks apart: a block of 21 bytes or more that begins with the signature and the method
// id "LH5" is a coded block; every other block is stored. The encoder keeps this unambiguous: it
// codes every source that itself begins with the signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "compress/error.h"

namespace pondrel {

inline constexpr int kBlockHeaderSize = 21;
inline constexpr std::uint8_t kBlockSignature[5] = {0x53, 0x50, 0x49, 0x53, 0x1A};

// Method numbers and their 3-letter ids.
enum : std::uint8_t {
    kMethodStore = 0,
    kMethodRLE = 1,
    kMethodLZH = 2,
    kMethodCustom = 3,
    kMethodLH5 = 4
};
inline constexpr char MethodIDs[5][4] = {"NON", "RLE", "LZH", "CUS", "LH5"};

// The 21-byte header in front of a coded block.
struct BlockHeader {
    std::uint8_t Signature[5] = {0x53, 0x50, 0x49, 0x53, 0x1A};
    char MethodId[3] = {'L', 'H', '5'};
    std::int32_t UncompressedSize = 0;
    std::uint8_t Reserved = 0;
    std::uint32_t Checksum = 0;
    std::int32_t Flags = 0;

    void Encode(std::uint8_t out[kBlockHeaderSize]) const;
    // Decodes 21 bytes; false when the signature does not match.
    static bool Decode(const std::uint8_t in[kBlockHeaderSize], BlockHeader& header);
};

// A damaged or hostile block: the fault and the byte offset inside the block where it was found.
class EBadBlock : public Error {
  public:
    EBadBlock(const std::string& fault, std::int64_t offset, ErrorKind kind = ErrorKind::Damaged)
        : Error(kind, {}, fault, offset, fault + " at block offset " + std::to_string(offset)) {}
};

struct BlockInfo {
    bool coded = false;              // false: a stored block
    std::int64_t length = 0;         // bytes of the block
    std::int64_t original_size = 0;  // bytes of the original (== length for a stored block)
    std::uint32_t checksum = 0;      // the header's checksum (coded blocks only)
};

// Classifies a block from its first bytes. `head` holds min(length, 21) bytes of the block.
// Throws EBadBlock when a coded block declares a negative size (offset 8) or nonzero flags
// (offset 17), or when `length` is negative; the reserved byte at offset 12 is not looked at.
BlockInfo InspectBlock(const std::uint8_t* head, std::size_t head_len, std::int64_t length);

}  // namespace pondrel
