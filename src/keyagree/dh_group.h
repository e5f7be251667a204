// Precomputed arithmetic context for the fixed modulus, built once per loaded
// copy of the library (it lives in the plug-in state).
#pragma once

#include <openssl/bn.h>

#include <memory>

#include "keyagree/fixed_base_power.h"

namespace cv {

class DhGroup {
public:
    DhGroup() = default;
    ~DhGroup();
    DhGroup(const DhGroup&) = delete;
    DhGroup& operator=(const DhGroup&) = delete;

    // Builds the context on first use; null members when memory ran out.
    bool ready() noexcept;
    const BIGNUM* modulus() const noexcept { return modulus_; }
    const BIGNUM* modulusMinusOne() const noexcept { return modulusMinusOne_; }
    BN_MONT_CTX* montgomery() const noexcept { return montgomery_; }

    // Powers of the group's base for key pairs (64 KiB), built on
    // first use; null when memory ran out.
    const FixedBaseTable* fixedBaseTable() noexcept;

private:
    BIGNUM* modulus_ = nullptr;
    BIGNUM* modulusMinusOne_ = nullptr;
    BN_MONT_CTX* montgomery_ = nullptr;
    std::unique_ptr<FixedBaseTable> fixedBase_;
};

} // namespace cv
