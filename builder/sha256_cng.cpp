// SHA-256 through Windows' CNG (bcrypt): an algorithm provider and a hash object, each closed
// by its owner; the hash object's memory is CNG's own (allowed since Windows 7).

#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "builder/sha256.h"
#include "compress/error.h"

namespace pondrel {

namespace {

// NTSTATUS is signed: errors are negative, while success and informational codes are not.
bool Ok(NTSTATUS status) {
    return status >= 0;
}

[[noreturn]] void Fail(const char* what) {
    throw Error(ErrorKind::InputOutput, "", std::string("SHA-256 (CNG): ") + what + " failed");
}

}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    State() {
        if (!Ok(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            Fail("BCryptOpenAlgorithmProvider");
        Begin();
    }
    ~State() {
        // The hash object goes before the provider it was created from.
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void Begin() {
        if (!Ok(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
            // When Begin fails during Finish, the destructor still runs later and must find null
            // here.
            hash = nullptr;
            Fail("BCryptCreateHash");
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t n) {
    // CNG declares its input as non-const, though it only reads it.
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (n > 0) {
        // ULONG has 32 bits and size_t may have 64, so long input goes in pieces of at most 1 GiB:
        // 2.5 GiB takes three calls, of 1, 1 and 0.5.
        const ULONG take = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
        if (!Ok(::BCryptHashData(state_->hash, p, take, 0))) Fail("BCryptHashData");
        p += take;
        n -= take;
    }
}

// A finished CNG hash object takes no more data, so it is destroyed and replaced. The same Sha256
// can then hash another message from the start.
Sha256Digest Sha256::Finish() {
    Sha256Digest out{};
    if (!Ok(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
        Fail("BCryptFinishHash");
    ::BCryptDestroyHash(state_->hash);
    state_->hash = nullptr;
    state_->Begin();
    return out;
}

}  // namespace pondrel
