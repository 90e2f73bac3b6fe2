// expand_fuzz: feeds one block per input to both forms of ExpandBlock.
//
// Every input must either decode or raise EBadBlock (kind Damaged, or TooLarge for a declared size
// above the memory form's limit); any other exception, a sanitizer report, or a hang is a finding.
// On top of that the two forms must agree (the same bytes, or the same fault at the same offset),
// and a decoded coded block must have its declared size and checksum; a stored block must come back
// unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compress/expand.h"
#include "compress/stream.h"

namespace {

// Declared sizes above this are refused by the memory form and not tried through the stream form,
// which would otherwise spend the run writing gigabytes for a few input bytes.
constexpr std::size_t kLimit = 4u << 20;

struct Outcome {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string fault;
    std::int64_t offset = -1;
};

[[noreturn]] void Finding() {
    std::abort();
}

std::uint32_t Sum(const std::vector<std::uint8_t>& b) {
    std::uint32_t s = 0;
    for (auto c : b) s += c;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pondrel;

    Outcome mem;
    try {
        mem.bytes = ExpandBlock(data, size, kLimit);
    } catch (const EBadBlock& e) {
        if (e.Kind() == ErrorKind::TooLarge) return 0;
        if (e.Kind() != ErrorKind::Damaged) Finding();
        mem.fault = e.Fault();
        mem.offset = e.Offset();
    }

    const BlockInfo info = [&] {
        try {
            return InspectBlock(data, size < 21 ? size : 21, static_cast<std::int64_t>(size));
        } catch (const EBadBlock&) {
            return BlockInfo{};
        }
    }();
    if (mem.bytes) {
        if (!info.coded && *mem.bytes != std::vector<std::uint8_t>(data, data + size)) Finding();
        if (info.coded && (static_cast<std::int64_t>(mem.bytes->size()) != info.original_size ||
                           Sum(*mem.bytes) != info.checksum))
            Finding();
    }

    // The stream form over the same bytes, with a few bytes of a following block behind it that it
    // must leave unread.
    std::vector<std::uint8_t> held(data, data + size);
    held.insert(held.end(), {0xA5, 0x5A, 0xA5});
    MemoryStream source(std::move(held));
    MemoryStream dest;
    Outcome str;
    try {
        ExpandBlock(dest, source, static_cast<std::int64_t>(size));
        str.bytes = dest.Bytes();
        if (source.Position() != static_cast<std::int64_t>(size)) Finding();
    } catch (const EBadBlock& e) {
        if (e.Kind() != ErrorKind::Damaged) Finding();
        str.fault = e.Fault();
        str.offset = e.Offset();
    }
    if (mem.bytes.has_value() != str.bytes.has_value() || mem.fault != str.fault ||
        mem.offset != str.offset)
        Finding();
    if (mem.bytes && *mem.bytes != *str.bytes) Finding();
    if (!mem.bytes && (mem.offset < 0 || mem.offset > static_cast<std::int64_t>(size))) Finding();
    return 0;
}
