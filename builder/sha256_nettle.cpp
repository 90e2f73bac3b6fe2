// SHA-256 through nettle (nettle/sha2.h): the state is nettle's context, kept behind the
// interface so that no caller includes nettle's headers.

#include <nettle/sha2.h>

#include "builder/sha256.h"

namespace pondrel {

struct Sha256::State {
    sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sha256_init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
    sha256_update(&state_->ctx, n, static_cast<const std::uint8_t*>(data));
}

Sha256Digest Sha256::Finish() {
    static_assert(SHA256_DIGEST_SIZE == kSha256Size);
    Sha256Digest out{};
    sha256_digest(&state_->ctx, out.size(), out.data());  // also starts a new digest
    return out;
}

}  // namespace pondrel
