// The PE fields are read from at most two small windows of the file (the DOS header, and the
// signature with the file and optional headers); each field's place is checked against the
// bytes actually read before it is used, so a cut or crafted header reads as "not signed".

#include "builder/pe_file.h"

#include <cstddef>

namespace pondrel {

namespace {

constexpr std::int64_t kLfanewAt = 0x3C;
constexpr std::size_t kSignatureAndFileHeader = 24;  // "PE\0\0" and the 20-byte file header
constexpr std::size_t kOptionalNeeded = 152;         // up to the PE32+ security entry's end

std::uint32_t U16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t U32(const std::uint8_t* p) {
    return U16(p) | U16(p + 2) << 16;
}

// Reads up to n bytes at `at`; returns how many were read.
std::size_t ReadAt(Stream& file, std::int64_t at, std::uint8_t* buf, std::size_t n) {
    if (at < 0 || at >= file.Size()) return 0;
    file.Seek(at);
    return ReadFully(file, buf, n);
}

// The PE headers of `file`: the bytes from e_lfanew on (signature, file header, the start of the
// optional header); `got` is how many of them the file holds. False when it is no PE program.
bool ReadHeaders(Stream& file, std::uint8_t (&headers)[kSignatureAndFileHeader + kOptionalNeeded],
                 std::size_t& got) {
    std::uint8_t dos[kLfanewAt + 4];
    if (ReadAt(file, 0, dos, sizeof dos) != sizeof dos || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const std::int64_t lfanew = U32(dos + kLfanewAt);
    got = ReadAt(file, lfanew, headers, sizeof headers);
    return got >= kSignatureAndFileHeader && headers[0] == 'P' && headers[1] == 'E' &&
           headers[2] == 0 && headers[3] == 0;
}

}  // namespace

bool IsPeProgram(Stream& file) {
    std::uint8_t headers[kSignatureAndFileHeader + kOptionalNeeded];
    std::size_t got = 0;
    return ReadHeaders(file, headers, got);
}

std::int64_t SetupDataEnd(Stream& file) {
    const std::int64_t size = file.Size();
    std::uint8_t headers[kSignatureAndFileHeader + kOptionalNeeded];
    std::size_t got = 0;
    if (!ReadHeaders(file, headers, got)) return size;
    const std::size_t optional_size = U16(headers + 4 + 16);  // SizeOfOptionalHeader
    const std::uint8_t* optional = headers + kSignatureAndFileHeader;
    const std::size_t available = got - kSignatureAndFileHeader;
    if (available < 2) return size;
    std::size_t count_at = 0;
    std::size_t entry_at = 0;
    switch (U16(optional)) {
        case 0x20B:  // PE32+
            count_at = 108;
            entry_at = 144;
            break;
        case 0x10B:  // PE32
            count_at = 92;
            entry_at = 128;
            break;
        default:
            return size;
    }
    if (entry_at + 8 > available || entry_at + 8 > optional_size) return size;
    if (U32(optional + count_at) <= 4) return size;  // no security entry
    const std::int64_t offset = U32(optional + entry_at);
    const std::int64_t length = U32(optional + entry_at + 4);
    if (offset == 0 || length == 0 || offset + length > size) return size;
    return offset;
}

}  // namespace pondrel
