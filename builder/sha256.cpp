// What the two SHA-256 implementations share.

#include "builder/sha256.h"

namespace pondrel {

Sha256Digest Sha256Of(const void* data, std::size_t n) {
    Sha256 sha;
    sha.Update(data, n);
    return sha.Finish();
}

std::string DigestHex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    // High half first: byte 0x3A gives "3a", and a byte below 16 keeps its leading zero, so the
    // length is fixed.
    for (const std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace pondrel
