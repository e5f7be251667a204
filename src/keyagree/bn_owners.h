// Owners for OpenSSL big numbers: numbers are cleared before they are freed,
// since they may hold key material.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace cv {

struct BnFree {
    void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

} // namespace cv
