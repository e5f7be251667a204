#include "keyagree/fixed_base_power.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define CV_HAVE_ADX_ROW 1
#endif

namespace cv {

namespace {

using Limbs = uint64_t[kFieldLimbs];
using Wide = unsigned __int128;

// One row of a schoolbook product: t[0..15] += x * v[0..15]; returns the
// word that carries out of t[15]. Branch-free in both forms.
using RowFn = uint64_t (*)(uint64_t* t, uint64_t x, const uint64_t* v) noexcept;

uint64_t rowPortable(uint64_t* t, uint64_t x, const uint64_t* v) noexcept {
    uint64_t carry = 0;
    for (size_t j = 0; j < kFieldLimbs; ++j) {
        Wide sum = Wide(x) * v[j] + t[j] + carry;
        t[j] = uint64_t(sum);
        carry = uint64_t(sum >> 64);
    }
    return carry;
}

#ifdef CV_HAVE_ADX_ROW
// The same row with MULX and two carry chains (ADCX adds the low halves,
// ADOX the high halves), so the additions of neighbouring words overlap.
// Straight-line code: no branch, every address fixed by t and v.
#define CV_ROW_STEP(off, next)                                                                                         \
    "mulxq " #off "(%[v]), %[lo], %[hi]\n\t"                                                                           \
    "adcxq %[lo], %[acc]\n\t"                                                                                          \
    "movq %[acc], " #off "(%[t])\n\t"                                                                                  \
    "movq " #next "(%[t]), %[acc]\n\t"                                                                                 \
    "adoxq %[hi], %[acc]\n\t"

uint64_t rowAdx(uint64_t* t, uint64_t x, const uint64_t* v) noexcept {
    uint64_t acc, lo, hi, zero;
    __asm__("xorl %k[zero], %k[zero]\n\t" // also clears CF and OF
            "movq 0(%[t]), %[acc]\n\t"                                                   //
            CV_ROW_STEP(0, 8) CV_ROW_STEP(8, 16) CV_ROW_STEP(16, 24) CV_ROW_STEP(24, 32) //
            CV_ROW_STEP(32, 40) CV_ROW_STEP(40, 48) CV_ROW_STEP(48, 56) CV_ROW_STEP(56, 64) //
            CV_ROW_STEP(64, 72) CV_ROW_STEP(72, 80) CV_ROW_STEP(80, 88) CV_ROW_STEP(88, 96) //
            CV_ROW_STEP(96, 104) CV_ROW_STEP(104, 112) CV_ROW_STEP(112, 120)             //
            "mulxq 120(%[v]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[acc]\n\t"
            "movq %[acc], 120(%[t])\n\t"
            "movq %[zero], %[acc]\n\t"
            "adoxq %[hi], %[acc]\n\t"
            "adcxq %[zero], %[acc]\n\t"
            : [acc] "=&r"(acc), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero)
            : [t] "r"(t), [v] "r"(v), "d"(x)
            : "cc", "memory");
    return acc;
}
#undef CV_ROW_STEP

// Bits of CPUID leaf 7 (EBX): AVX2 is bit 5, BMI2 bit 8, ADX bit 19.
unsigned extendedFeatures() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
    return ebx;
}
#endif

// All ones when a == b, else zero; the barrier keeps the compiler from
// turning the mask back into a branch.
inline uint64_t equalMask(uint64_t a, uint64_t b) noexcept {
    uint64_t mask = 0 - (((a ^ b) - 1) >> 63); // a ^ b is far below 2^63 here
#if defined(__GNUC__)
    __asm__("" : "+r"(mask));
#endif
    return mask;
}

// r = value - modulus when carry is set or value >= modulus, else value;
// value (with carry as bit 1024) must be below twice the modulus.
inline void subtractIfNotBelow(const uint64_t* modulus, uint64_t* r, const uint64_t* value, uint64_t carry) noexcept {
    uint64_t difference[kFieldLimbs];
    uint64_t borrow = 0;
    for (size_t j = 0; j < kFieldLimbs; ++j) {
        Wide d = Wide(value[j]) - modulus[j] - borrow;
        difference[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    const uint64_t keep = equalMask((carry | (borrow ^ 1)) & 1, 1);
    for (size_t j = 0; j < kFieldLimbs; ++j) r[j] = (difference[j] & keep) | (value[j] & ~keep);
}

// r = a * b / R mod modulus for a < 2^1024, b < modulus; r < modulus and may
// alias a or b. `t` is 32 words of scratch the caller wipes.
template <RowFn row>
void montgomeryMultiply(const MontgomeryModulus& m, uint64_t* r, const uint64_t* a, const uint64_t* b,
                        uint64_t* t) noexcept {
    std::memset(t, 0, kFieldLimbs * sizeof(uint64_t));
    for (size_t i = 0; i < kFieldLimbs; ++i) t[i + kFieldLimbs] = row(t + i, a[i], b);
    uint64_t carry = 0;
    for (size_t i = 0; i < kFieldLimbs; ++i) {
        const uint64_t high = row(t + i, t[i] * m.inverse, m.modulus); // t[i] becomes 0
        Wide sum = Wide(t[i + kFieldLimbs]) + high + carry;
        t[i + kFieldLimbs] = uint64_t(sum);
        carry = uint64_t(sum >> 64);
    }
    subtractIfNotBelow(m.modulus, r, t + kFieldLimbs, carry);
}

void multiply(const MontgomeryModulus& m, uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* t) noexcept {
#ifdef CV_HAVE_ADX_ROW
    if (m.useAdx) return montgomeryMultiply<rowAdx>(m, r, a, b, t);
#endif
    montgomeryMultiply<rowPortable>(m, r, a, b, t);
}

void fromBigEndian(uint64_t* limbs, const uint8_t bytes[128]) noexcept {
    for (size_t i = 0; i < kFieldLimbs; ++i) {
        uint64_t word = 0;
        for (size_t k = 0; k < 8; ++k) word = (word << 8) | bytes[128 - 8 * (i + 1) + k];
        limbs[i] = word;
    }
}

void toBigEndian(uint8_t bytes[128], const uint64_t* limbs) noexcept {
    for (size_t i = 0; i < kFieldLimbs; ++i)
        for (size_t k = 0; k < 8; ++k) bytes[128 - 1 - 8 * i - k] = uint8_t(limbs[i] >> (8 * k));
}

typedef uint64_t Vec2 __attribute__((vector_size(16)));
typedef uint64_t Vec4 __attribute__((vector_size(32)));

// pick = entries[index], reading every entry, in vectors kept in registers.
template <typename Vec>
inline void selectEntryIn(uint64_t* pick, const uint64_t (*entries)[kFieldLimbs], uint64_t index) noexcept {
    constexpr size_t kLanes = sizeof(Vec) / sizeof(uint64_t), kVecs = kFieldLimbs / kLanes;
    Vec out[kVecs] = {};
    for (uint64_t e = 0; e < kCombEntries; ++e) {
        const uint64_t m = equalMask(e, index);
        Vec mask;
#pragma GCC unroll 4
        for (size_t l = 0; l < kLanes; ++l) mask[l] = m;
#pragma GCC unroll 8
        for (size_t v = 0; v < kVecs; ++v) {
            Vec entry;
            std::memcpy(&entry, entries[e] + v * kLanes, sizeof entry);
            out[v] |= entry & mask;
        }
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < kVecs; ++v) std::memcpy(pick + v * kLanes, &out[v], sizeof out[v]);
}

#ifdef CV_HAVE_ADX_ROW
__attribute__((target("avx2"))) void selectEntryAvx2(uint64_t* pick, const uint64_t (*entries)[kFieldLimbs],
                                                     uint64_t index) noexcept {
    selectEntryIn<Vec4>(pick, entries, index);
}
#endif

void selectEntry(const MontgomeryModulus& m, uint64_t* pick, const uint64_t (*entries)[kFieldLimbs],
                 uint64_t index) noexcept {
#ifdef CV_HAVE_ADX_ROW
    if (m.useAvx2) return selectEntryAvx2(pick, entries, index);
#endif
    (void)m;
    selectEntryIn<Vec2>(pick, entries, index);
}

constexpr unsigned kToothSpan = kCombTables * kCombSteps; // bits between neighbouring teeth

} // namespace

bool buildFixedBaseTable(FixedBaseTable& table, const uint8_t modulus[128], const uint8_t base[128],
                         Multiplier multiplier) noexcept {
    MontgomeryModulus& m = table.field;
    fromBigEndian(m.modulus, modulus);
    if (!(m.modulus[0] & 1) || !(m.modulus[kFieldLimbs - 1] >> 63)) return false;
    m.useAdx = m.useAvx2 = false;
#ifdef CV_HAVE_ADX_ROW
    if (multiplier == Multiplier::fastest) {
        const unsigned features = extendedFeatures();
        m.useAdx = (features >> 8 & 1) && (features >> 19 & 1);
        m.useAvx2 = (features >> 5 & 1) && __builtin_cpu_supports("avx2"); // also asks whether the system saves ymm
    }
#else
    (void)multiplier;
#endif
    uint64_t inverse = 1; // Newton's iteration doubles the correct low bits each round
    for (int i = 0; i < 6; ++i) inverse *= 2 - m.modulus[0] * inverse;
    m.inverse = 0 - inverse;

    // R mod modulus = 2^1024 - modulus, as the modulus exceeds 2^1023.
    uint64_t borrow = 0;
    for (size_t j = 0; j < kFieldLimbs; ++j) {
        Wide d = Wide(0) - m.modulus[j] - borrow;
        m.one[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
    // R^2 mod modulus by 1024 doublings of R.
    std::memcpy(m.rSquared, m.one, sizeof m.rSquared);
    for (int bit = 0; bit < 1024; ++bit) {
        uint64_t doubled[kFieldLimbs];
        uint64_t carry = 0;
        for (size_t j = 0; j < kFieldLimbs; ++j) {
            doubled[j] = (m.rSquared[j] << 1) | carry;
            carry = m.rSquared[j] >> 63;
        }
        subtractIfNotBelow(m.modulus, m.rSquared, doubled, carry);
    }

    uint64_t scratch[2 * kFieldLimbs];
    // powers[i] = base^(2^(i * kCombSteps)) in Montgomery form.
    uint64_t powers[kCombTeeth * kCombTables][kFieldLimbs];
    uint64_t baseLimbs[kFieldLimbs];
    fromBigEndian(baseLimbs, base);
    multiply(m, powers[0], baseLimbs, m.rSquared, scratch);
    for (size_t i = 1; i < kCombTeeth * kCombTables; ++i) {
        std::memcpy(powers[i], powers[i - 1], sizeof powers[i]);
        for (unsigned s = 0; s < kCombSteps; ++s) multiply(m, powers[i], powers[i], powers[i], scratch);
    }
    for (unsigned s = 0; s < kCombTables; ++s) {
        std::memcpy(table.entries[s][0], m.one, sizeof m.one);
        for (unsigned d = 1; d < kCombEntries; ++d) {
            unsigned tooth = 0;
            while ((d >> (tooth + 1)) != 0) ++tooth; // highest set bit of d
            multiply(m, table.entries[s][d], table.entries[s][d ^ (1u << tooth)], powers[tooth * kCombTables + s],
                     scratch);
        }
    }
    return true;
}

void fixedBasePower(const FixedBaseTable& table, const uint8_t exponent[128], uint8_t out[128]) noexcept {
    const MontgomeryModulus& m = table.field;
    struct Scratch {
        uint64_t exponent[kFieldLimbs + 1]; // one zero word for the comb's bits past 1023
        uint64_t accumulator[kFieldLimbs];
        uint64_t pick[kFieldLimbs];
        uint64_t product[2 * kFieldLimbs];
    } w;
    fromBigEndian(w.exponent, exponent);
    w.exponent[kFieldLimbs] = 0;

    for (unsigned step = kCombSteps; step-- > 0;) {
        if (step + 1 < kCombSteps) multiply(m, w.accumulator, w.accumulator, w.accumulator, w.product);
        for (unsigned s = 0; s < kCombTables; ++s) {
            uint64_t index = 0;
            for (unsigned k = 0; k < kCombTeeth; ++k) {
                const unsigned bit = k * kToothSpan + s * kCombSteps + step;
                index |= ((w.exponent[bit / 64] >> (bit % 64)) & 1) << k;
            }
            selectEntry(m, w.pick, table.entries[s], index);
            if (step + 1 == kCombSteps && s == 0)
                std::memcpy(w.accumulator, w.pick, sizeof w.pick);
            else
                multiply(m, w.accumulator, w.accumulator, w.pick, w.product);
        }
    }
    // Out of Montgomery form: multiply by 1.
    std::memset(w.pick, 0, sizeof w.pick);
    w.pick[0] = 1;
    multiply(m, w.accumulator, w.accumulator, w.pick, w.product);
    toBigEndian(out, w.accumulator);
    OPENSSL_cleanse(&w, sizeof w);
}

} // namespace cv
