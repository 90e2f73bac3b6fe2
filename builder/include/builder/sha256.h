// sha256.h: SHA-256, the digest that a setup file's digest table holds for every block.
//
// One small interface over the system's well-kept implementations, chosen when the program is
// built: nettle on Linux (linked statically into the installer stub), Windows' own CNG (bcrypt)
// on Windows. Update() takes the bytes in any number of pieces; Finish() gives the digest of all
// of them and starts a new one. A failure of the system's implementation (CNG only) throws an
// Error of kind InputOutput.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pondrel {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t n);
    Sha256Digest Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `n` bytes at `data`.
Sha256Digest Sha256Of(const void* data, std::size_t n);

// The digest in lower-case hexadecimal, 64 characters.
std::string DigestHex(const Sha256Digest& digest);

}  // namespace pondrel
