// The fixed Diffie-Hellman group every copy of chatVault uses, and the
// arithmetic context for it. The context is built once per loaded copy (its
// owner passes it to every operation that needs it).
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

namespace cv {

inline constexpr size_t kDhBytes = 128;

// Group modulus p (a 1024-bit safe prime) and base g = 2^1023 + 2, whose
// order modulo p is p - 1.
extern const uint8_t kDhModulus[kDhBytes];
extern const uint8_t kDhBase[kDhBytes];

class DhGroup {
public:
    DhGroup() = default;
    ~DhGroup();
    DhGroup(const DhGroup&) = delete;
    DhGroup& operator=(const DhGroup&) = delete;

    // Builds the context on first use; false when memory ran out.
    bool ready() noexcept;
    const BIGNUM* modulus() const noexcept { return modulus_; }
    const BIGNUM* modulusMinusOne() const noexcept { return modulusMinusOne_; }
    BN_MONT_CTX* montgomery() const noexcept { return montgomery_; }

private:
    BIGNUM* modulus_ = nullptr;
    BIGNUM* modulusMinusOne_ = nullptr;
    BN_MONT_CTX* montgomery_ = nullptr;
};

} // namespace cv
