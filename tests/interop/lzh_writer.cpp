// lzh_writer.cpp: the level-0 and level-2 member headers of a one-member .lzh archive.

#include "lzh_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "compress/compress.h"

namespace pondrel::lzh {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v >> 16));
}

void Poke16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void CheckMember(const Member& member) {
    if (member.method.size() != 5 || member.method.front() != '-' || member.method.back() != '-')
        throw ELzhMember("lzh member: method \"" + member.method + "\" is not of the form -xxx-");
    if (member.level != 0 && member.level != 2)
        throw ELzhMember("lzh member: header level " + std::to_string(member.level) +
                         " is not written (only 0 and 2)");
    if (member.name.empty()) throw ELzhMember("lzh member: empty file name");
    if (member.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw ELzhMember("lzh member: file name \"" + member.name + "\" is not a plain name");
}

// Level 0: size and checksum, then the base header with the name and the data CRC inside it.
//   0 header size (bytes from offset 2 to the end of the header)   1 sum of those bytes mod 256
//   2 method (5)   7 packed size (4)   11 original size (4)   15 time (2)   17 date (2)
//   19 attribute   20 level 0   21 name length   22 name   22+n data CRC-16
std::vector<std::uint8_t> Level0(const Member& member, std::uint32_t packed_size) {
    constexpr std::size_t kFixed = 22;  // offset 2 .. 23 without the name
    // 255 - 22 would fit the size byte, but readers refuse level-0 names above 221 bytes.
    constexpr std::size_t kMaxName = 221;
    if (member.name.size() > kMaxName)
        throw ELzhMember("lzh member: file name of " + std::to_string(member.name.size()) +
                         " bytes does not fit a level-0 header");
    std::vector<std::uint8_t> out;
    out.reserve(2 + kFixed + member.name.size());  // the whole header, known before it is written
    out.push_back(static_cast<std::uint8_t>(kFixed + member.name.size()));
    out.push_back(0);  // checksum, below
    out.insert(out.end(), member.method.begin(), member.method.end());
    Put32(out, packed_size);
    Put32(out, member.original_size);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    out.push_back(0x20);  // MS-DOS attribute: archive
    out.push_back(0);     // level
    out.push_back(static_cast<std::uint8_t>(member.name.size()));
    out.insert(out.end(), member.name.begin(), member.name.end());
    Put16(out, member.crc);
    unsigned sum = 0;
    for (std::size_t i = 2; i < out.size(); ++i) sum += out[i];
    out[1] = static_cast<std::uint8_t>(sum);
    return out;
}

// Level 2: every size is explicit and the header carries its own CRC-16.
//   0 total header size (2)   2 method (5)   7 packed size (4)   11 original size (4)
//   15 Unix time (4)   19 reserved 0x20   20 level 2   21 data CRC-16 (2)   23 OS id
//   24 size of the first extended header (2)
// Each extended header: type (1), its data, the size of the next one (2; 0 ends the list); its
// size counts all three. Type 0x00 holds the CRC-16 of the whole header taken with that field
// zero, type 0x01 the file name, type 0x54 the Unix time once more.
std::vector<std::uint8_t> Level2(const Member& member, std::uint32_t packed_size) {
    constexpr std::size_t kBase = 26;
    constexpr std::size_t kCommonExt = 1 + 2 + 2;
    constexpr std::size_t kTimeExt = 1 + 4 + 2;
    const std::size_t name_ext = 1 + member.name.size() + 2;
    std::size_t total = kBase + kCommonExt + name_ext;
    // A total whose low byte is 0 would read as the end mark to a reader that looks at the first
    // byte alone. Readers disagree on a padding byte after the extended headers (some take it for
    // data), so such a header gets the time extension instead, which every reader knows.
    const bool time_ext = (total & 0xFF) == 0;
    if (time_ext) total += kTimeExt;
    if (total > std::numeric_limits<std::uint16_t>::max())
        throw ELzhMember("lzh member: file name of " + std::to_string(member.name.size()) +
                         " bytes does not fit a level-2 header");

    std::vector<std::uint8_t> out;
    out.reserve(total);
    Put16(out, static_cast<std::uint16_t>(total));
    out.insert(out.end(), member.method.begin(), member.method.end());
    Put32(out, packed_size);
    Put32(out, member.original_size);
    Put32(out, kUnixTime);
    out.push_back(0x20);
    out.push_back(2);
    Put16(out, member.crc);
    out.push_back('U');
    Put16(out, static_cast<std::uint16_t>(kCommonExt));
    out.push_back(0x00);
    const std::size_t crc_at = out.size();
    Put16(out, 0);  // header CRC, below
    Put16(out, static_cast<std::uint16_t>(name_ext));
    out.push_back(0x01);
    out.insert(out.end(), member.name.begin(), member.name.end());
    if (time_ext) {
        Put16(out, static_cast<std::uint16_t>(kTimeExt));
        out.push_back(0x54);
        Put32(out, kUnixTime);
    }
    Put16(out, 0);  // no further extended header
    Poke16(out, crc_at, Crc16(out));
    return out;
}

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

std::vector<std::uint8_t> Header(const Member& member, std::uint32_t packed_size) {
    CheckMember(member);
    return member.level == 0 ? Level0(member, packed_size) : Level2(member, packed_size);
}

std::vector<std::uint8_t> Archive(const Member& member, std::span<const std::uint8_t> packed) {
    if (packed.size() > std::numeric_limits<std::uint32_t>::max())
        throw ELzhMember("lzh member: packed data of " + std::to_string(packed.size()) +
                         " bytes does not fit a 32-bit size");
    std::vector<std::uint8_t> out = Header(member, static_cast<std::uint32_t>(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    out.push_back(0);  // end of archive
    return out;
}

bool IsCodedBlock(std::span<const std::uint8_t> block) {
    return block.size() >= static_cast<std::size_t>(kBlockHeaderSize) &&
           std::memcmp(block.data(), kBlockSignature, 5) == 0 &&
           std::memcmp(block.data() + 5, MethodIDs[kMethodLH5], 3) == 0;
}

std::vector<std::uint8_t> ArchiveFromBlock(std::span<const std::uint8_t> original,
                                           std::span<const std::uint8_t> block,
                                           const std::string& name, int level) {
    if (original.size() > std::numeric_limits<std::uint32_t>::max())
        throw ELzhMember("lzh member: original of " + std::to_string(original.size()) +
                         " bytes does not fit a 32-bit size");
    Member member;
    member.name = name;
    member.level = level;
    member.original_size = static_cast<std::uint32_t>(original.size());
    member.crc = Crc16(original);
    if (IsCodedBlock(block)) {
        BlockHeader header;
        BlockHeader::Decode(block.data(), header);
        if (header.UncompressedSize < 0 ||
            static_cast<std::uint64_t>(header.UncompressedSize) != original.size())
            throw ELzhMember("coded block declares " + std::to_string(header.UncompressedSize) +
                             " bytes, the original has " + std::to_string(original.size()));
        member.method = kLh5;
        return Archive(member, block.subspan(kBlockHeaderSize));
    }
    if (!std::ranges::equal(block, original))
        throw ELzhMember("stored block of " + std::to_string(block.size()) +
                         " bytes differs from the original of " + std::to_string(original.size()) +
                         " bytes");
    member.method = kLh0;
    return Archive(member, block);
}

}  // namespace pondrel::lzh
