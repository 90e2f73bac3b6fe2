// expand.h: turns a block written by TCompress::CompressStream back into the original bytes.
//
// Which blocks are coded is told by block_format.h; a stored block is returned as it is, a coded
// block is decoded to exactly its UncompressedSize and its checksum is verified.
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
#include <vector>

#include "compress/block_format.h"
#include "compress/stream.h"

namespace pondrel {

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
