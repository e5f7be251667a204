// Powers of one fixed base modulo one fixed 1024-bit modulus, from a table of
// precomputed powers (a comb), in constant time: the instructions executed
// and the memory addresses touched do not depend on the exponent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

inline constexpr size_t kFieldLimbs = 16; // 1024 bits as 64-bit words, least significant first

// Montgomery arithmetic modulo an odd modulus with its top bit set
// (R = 2^1024). Public data only.
struct MontgomeryModulus {
    uint64_t modulus[kFieldLimbs];
    uint64_t inverse; // -modulus^-1 mod 2^64
    uint64_t one[kFieldLimbs]; // R mod modulus
    uint64_t rSquared[kFieldLimbs]; // R^2 mod modulus
    bool useAdx; // multiply with the BMI2/ADX instructions (checked at build)
    bool useAvx2; // read the table with AVX2 vectors
};

// The comb: the exponent's bits are read as kCombTeeth rows of
// kCombTables * kCombSteps bits; each step squares once and multiplies by one
// entry of each of the kCombTables tables, the entry picked by the bits under
// the teeth.
inline constexpr unsigned kCombTeeth = 6;
inline constexpr unsigned kCombTables = 8;
inline constexpr unsigned kCombSteps = 22;
inline constexpr unsigned kCombEntries = 1u << kCombTeeth;
static_assert(kCombTeeth * kCombTables * kCombSteps >= 1024, "the comb covers a 1024-bit exponent");
static_assert(kCombTeeth * kCombTables * kCombSteps <= 1024 + 64, "one zero word pads the exponent");

// entries[s][d] = base^(sum over the set bits k of d of 2^(k * kCombTables * kCombSteps + s * kCombSteps)),
// in Montgomery form: 64 KiB, not secret.
struct FixedBaseTable {
    MontgomeryModulus field;
    alignas(64) uint64_t entries[kCombTables][kCombEntries][kFieldLimbs];
};

enum class Multiplier {
    fastest, // BMI2/ADX and AVX2 instructions where the processor has them
    portable, // plain C++ and SSE2 (for tests of both)
};

// Fills the table for `base` (any 1024-bit number) modulo `modulus` (odd,
// top bit set), both 128 big-endian bytes. False when the modulus does not
// qualify.
[[nodiscard]] bool buildFixedBaseTable(FixedBaseTable& table, const uint8_t modulus[128], const uint8_t base[128],
                                       Multiplier multiplier = Multiplier::fastest) noexcept;

// out = base^exponent mod modulus as exactly 128 big-endian bytes. The
// exponent (128 big-endian bytes, any value) is secret: no branch or memory
// address depends on it, and every temporary derived from it is wiped.
void fixedBasePower(const FixedBaseTable& table, const uint8_t exponent[128], uint8_t out[128]) noexcept;

} // namespace cv
