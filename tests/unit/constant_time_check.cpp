// Checks that raising the fixed base to a secret exponent runs the same
// instructions and touches the same addresses whatever the exponent is.
// Run under valgrind memcheck: the exponent is marked undefined, so every
// branch or address computed from it is reported as an error (memcheck's
// --error-exitcode makes that fail the test). Without valgrind it is only a
// known-answer check.
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "keyagree/dh_key_block.h"
#include "keyagree/fixed_base_power.h"

namespace {

using cv::kDhBytes;

bool matchesReference(const uint8_t exponent[kDhBytes], const uint8_t result[kDhBytes]) {
    BIGNUM* g = BN_bin2bn(cv::kDhBase, kDhBytes, nullptr);
    BIGNUM* p = BN_bin2bn(cv::kDhModulus, kDhBytes, nullptr);
    BIGNUM* x = BN_bin2bn(exponent, kDhBytes, nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    uint8_t expected[kDhBytes];
    const bool ok = g && p && x && r && ctx && BN_mod_exp(r, g, x, p, ctx) == 1 &&
                    BN_bn2binpad(r, expected, kDhBytes) == int(kDhBytes) &&
                    std::memcmp(expected, result, kDhBytes) == 0;
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(x);
    BN_free(p);
    BN_free(g);
    return ok;
}

} // namespace

int main() {
    struct Variant {
        const char* name;
        cv::Multiplier multiplier;
        bool forceAdx;
    };
    std::vector<Variant> variants = {{"fastest", cv::Multiplier::fastest, false},
                                     {"portable", cv::Multiplier::portable, false}};
#if defined(__x86_64__)
    // valgrind hides ADX from CPUID but runs the instructions, so the
    // assembly row is checked here even where the processor lacks it.
    if (RUNNING_ON_VALGRIND) variants.push_back({"ADX, forced", cv::Multiplier::portable, true});
#endif

    std::vector<std::array<uint8_t, kDhBytes>> exponents(6);
    std::memset(exponents[0].data(), 0, kDhBytes);
    std::memset(exponents[1].data(), 0xFF, kDhBytes);
    for (size_t i = 2; i < exponents.size(); ++i) RAND_bytes(exponents[i].data(), kDhBytes);

    int failures = 0;
    for (const Variant& v : variants) {
        auto table = std::make_unique<cv::FixedBaseTable>();
        if (!cv::buildFixedBaseTable(*table, cv::kDhModulus, cv::kDhBase, v.multiplier)) return 2;
        if (v.forceAdx) table->field.useAdx = true;
        for (const auto& exponent : exponents) {
            uint8_t secret[kDhBytes], result[kDhBytes];
            std::memcpy(secret, exponent.data(), kDhBytes);
            VALGRIND_MAKE_MEM_UNDEFINED(secret, kDhBytes);
            cv::fixedBasePower(*table, secret, result);
            VALGRIND_MAKE_MEM_DEFINED(result, kDhBytes); // the public value is meant to be shown
            if (!matchesReference(exponent.data(), result)) {
                std::fprintf(stderr, "wrong power with the %s multiplier\n", v.name);
                ++failures;
            }
        }
        std::printf("%s multiplier (ADX %d, AVX2 %d): %zu exponents\n", v.name, int(table->field.useAdx),
                    int(table->field.useAvx2), exponents.size());
    }
    return failures == 0 ? 0 : 1;
}
