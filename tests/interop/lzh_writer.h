// lzh_writer.h: wraps one member into a minimal .lzh archive, so that independent LHA tools can
// read the LH5 data of our coded blocks.
//
// An archive holds one member with a plain file name, a fixed timestamp and the CRC-16 of the
// original bytes, followed by the end mark (one zero byte). Two header levels are written:
//  - level 0: the header size and a byte-sum checksum in front, an MS-DOS timestamp and the name
//    inside the base header, the CRC-16 of the data after the name;
//  - level 2: a 16-bit total header size, a Unix timestamp, the data CRC-16 in the base header,
//    and extended headers for the header CRC-16 (type 0x00) and the file name (type 0x01).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pondrel::lzh {

// The LHA CRC-16: reflected polynomial 0xA001, starting from `crc` (0 for a fresh sum).
std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

inline constexpr char kLh5[] = "-lh5-";
inline constexpr char kLh0[] = "-lh0-";

// 2024-01-02 03:04:06, as MS-DOS date and time (level 0) and as Unix time (level 2, UTC).
inline constexpr std::uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 2;
inline constexpr std::uint16_t kDosTime = (3 << 11) | (4 << 5) | (6 / 2);
inline constexpr std::uint32_t kUnixTime = 1704164646;

struct Member {
    std::string method;  // five characters: kLh5 or kLh0
    std::string name;    // a plain file name, no folder
    int level = 0;       // 0 or 2
    std::uint32_t original_size = 0;
    std::uint16_t crc = 0;  // Crc16 of the original bytes
};

// A member that cannot be described by the chosen header level (bad method, level or name).
class ELzhMember : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The header bytes of `member` whose packed data is `packed_size` bytes long.
std::vector<std::uint8_t> Header(const Member& member, std::uint32_t packed_size);

// A whole archive: the header, the packed data and the end mark.
std::vector<std::uint8_t> Archive(const Member& member, std::span<const std::uint8_t> packed);

// An archive for one block written by TCompress::CompressStream from `original`: a coded block
// becomes an -lh5- member holding the LH5 data behind the block header, a stored block an -lh0-
// member. Throws ELzhMember when the block does not belong to `original` (a coded block whose
// size field differs, a stored block whose bytes differ).
std::vector<std::uint8_t> ArchiveFromBlock(std::span<const std::uint8_t> original,
                                           std::span<const std::uint8_t> block,
                                           const std::string& name, int level);

// True when `block` is a coded block (at least 21 bytes, the signature and "LH5").
bool IsCodedBlock(std::span<const std::uint8_t> block);

}  // namespace pondrel::lzh
