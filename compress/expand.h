// expand.h: turns a block written by TCompress::CompressStream back into the original bytes.
//
// Telling blocks apart: a block of 21 bytes or more that begins with the five signature bytes and
// the method id "LH5" is a coded block; every other block is stored and is returned as it is.
// A coded block is decoded to exactly its UncompressedSize and its checksum is verified.
//
// Contract for damaged or hostile input: every fault raises EBadBlock (kind Damaged; TooLarge for
// a size above the caller's limit) with a message naming the fault and the byte offset inside the
// block where it was found. It names no file: whoever reads the block from a file reports it under
// that file's name. The decoder never reads or writes
// out of bounds, never loops without consuming input, and allocates only fixed tables and buffers
// (the memory form checks the declared size against the caller's limit before allocating).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/error.h"
#include "stream.h"

namespace pondrel {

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

// Called with the number of original bytes produced so far and the total.
using ExpandProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Reads the `length` bytes of one block from Source's position and writes the original bytes to
// Dest. On return Source stands just past the block. Returns what the block was. Source ending
// before `length` bytes is a fault (EBadBlock "truncated ...").
BlockInfo ExpandBlock(Stream& Dest, Stream& Source, std::int64_t length,
                      const ExpandProgress& progress = {});

// Decodes a block held in memory. Refuses (EBadBlock of kind TooLarge) a declared original size
// above max_size before allocating anything for the output (a stored block's original size is its
// length).
std::vector<std::uint8_t> ExpandBlock(const std::uint8_t* data, std::size_t length,
                                      std::size_t max_size);

}  // namespace pondrel
