#include "platform/base64.h"

#include <array>
#include <cstring>

#include "platform/posix/base64_paths.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CV_BASE64_SSSE3 1
#endif

namespace cv {
namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so a 3-byte group is encoded
// with two look-ups.
struct CharPair {
    char16_t first;
    char16_t second;
};
constexpr std::array<CharPair, 4096> makePairTable() {
    std::array<CharPair, 4096> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return table;
}
constexpr std::array<CharPair, 4096> kPairs = makePairTable();

constexpr uint8_t kInvalid = 0xFF;

// Sextet of every code unit below 256; kInvalid for the rest ('=' included).
constexpr std::array<uint8_t, 256> makeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[size_t(kAlphabet[i])] = uint8_t(i);
    return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

uint32_t sextet(char16_t unit) { return unit < 256 ? kDecode[unit] : kInvalid; }

// Size the text decodes to, from its length and padding alone; -1 when the
// length is not a multiple of 4 or the size does not fit 32 bits.
int64_t sizeFromLength(const char16_t* text, size_t length) {
    if (length % 4 != 0) return -1;
    if (length == 0) return 0;
    if (!text) return -1;
    const size_t padding = text[length - 1] != u'=' ? 0 : text[length - 2] != u'=' ? 1 : 2;
    const uint64_t size = uint64_t(length) / 4 * 3 - padding;
    if (size > UINT32_MAX) return -1;
    return int64_t(size);
}

// Checks the last group, whose padding sizeFromLength has counted: the units
// before the padding are in the alphabet and, canonical form only, the bits
// a padded group leaves unused are 0. Writes its 1 to 3 bytes when out is set.
bool decodeLastGroup(const char16_t* group, size_t padding, uint8_t* out) {
    const uint32_t a = sextet(group[0]), b = sextet(group[1]);
    const uint32_t c = padding >= 2 ? 0 : sextet(group[2]);
    const uint32_t d = padding >= 1 ? 0 : sextet(group[3]);
    if (((a | b | c | d) & 0x80) != 0) return false;
    if (padding == 2 && (b & 0x0F) != 0) return false;
    if (padding == 1 && (c & 0x03) != 0) return false;
    const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    if (out) {
        out[0] = uint8_t(bits >> 16);
        if (padding < 2) out[1] = uint8_t(bits >> 8);
        if (padding < 1) out[2] = uint8_t(bits);
    }
    return true;
}

#ifdef CV_BASE64_SSSE3
// Sixteen units a step with SSSE3, thirty-two with AVX2: twelve bytes become
// sixteen characters and back, twice over in the two halves of an AVX2
// register. The scalar loops finish what is left, so every path gives the
// same text and the same verdicts.

// Each 3-byte group spread over 4 bytes as b1 b0 b2 b1, so that two 16-bit
// multiplications move every sextet into a byte of its own.
#define CV_SPREAD(o) o + 1, o, o + 2, o + 1, o + 4, o + 3, o + 5, o + 4, o + 7, o + 6, o + 8, o + 7, o + 10, o + 9, o + 11, o + 10
// Sextet -> character: an offset picked by range. Index 0 for 26..51 ('a'),
// 1..12 for 52..63 (digits, '+', '/'), 13 for 0..25 ('A').
#define CV_TO_CHAR 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0
// A character is refused when the bit of its high nibble's class is set in
// the entry of its low nibble. Classes: 0x2_ -> 1, 0x3_ -> 2, 0x4_/0x6_ -> 4,
// 0x5_/0x7_ -> 8, everything else -> 0x10.
#define CV_REFUSED_BY_LOW 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define CV_CLASS_BY_HIGH 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// Character -> sextet: an offset by high nibble, '/' moved to index 1.
#define CV_TO_SEXTET 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// The three bytes of each decoded group, most significant first.
#define CV_GATHER 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

// Encodes whole 12-byte steps while 16 bytes can be read, from byte `done`;
// the bytes consumed up to then.
__attribute__((target("ssse3"))) size_t encodeSsse3(const uint8_t* data, size_t length, size_t done, char16_t* out) {
    const __m128i spread = _mm_setr_epi8(CV_SPREAD(0));
    const __m128i toChar = _mm_setr_epi8(CV_TO_CHAR);
    const __m128i zero = _mm_setzero_si128();
    for (out += done / 3 * 4; done + 16 <= length; done += 12, out += 16) {
        const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + done)), spread);
        const __m128i sextets =
            _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040)),
                         _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010)));
        const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), sextets);
        const __m128i index =
            _mm_or_si128(_mm_subs_epu8(sextets, _mm_set1_epi8(51)), _mm_and_si128(below26, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(sextets, _mm_shuffle_epi8(toChar, index));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chars, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chars, zero));
    }
    return done;
}

// The same 24 bytes a step: each half of the register gets 12 bytes, read
// from 4 bytes before the step so that both halves are loaded at once.
__attribute__((target("avx2"))) size_t encodeAvx2(const uint8_t* data, size_t length, char16_t* out) {
    size_t done = encodeSsse3(data, length < 16 ? length : 16, 0, out);
    if (done == 0) return 0;
    const __m256i spread = _mm256_setr_epi8(CV_SPREAD(4), CV_SPREAD(0));
    const __m256i toChar = _mm256_setr_epi8(CV_TO_CHAR, CV_TO_CHAR);
    for (out += done / 3 * 4; done + 28 <= length; done += 24, out += 32) {
        const __m256i bytes =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + done - 4)), spread);
        const __m256i sextets = _mm256_or_si256(
            _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040)),
            _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010)));
        const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
        const __m256i index = _mm256_or_si256(_mm256_subs_epu8(sextets, _mm256_set1_epi8(51)),
                                              _mm256_and_si256(below26, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(toChar, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(chars)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(chars, 1)));
    }
    return done;
}

// Decodes (out set) or checks whole 16-unit steps of `units` units, which
// hold no padding, from unit `done`; the units consumed up to then, or
// SIZE_MAX when one of them is not in the alphabet.
__attribute__((target("ssse3"))) size_t decodeSsse3(const char16_t* text, size_t units, size_t done, uint8_t* out) {
    const __m128i byLow = _mm_setr_epi8(CV_REFUSED_BY_LOW), byHigh = _mm_setr_epi8(CV_CLASS_BY_HIGH);
    const __m128i toSextet = _mm_setr_epi8(CV_TO_SEXTET), gather = _mm_setr_epi8(CV_GATHER);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i refused = _mm_setzero_si128();
    if (out) out += done / 4 * 3;
    for (; done + 16 <= units; done += 16) {
        // Units above 0xFF saturate to 0xFF or 0x00, both refused below.
        const __m128i chars = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + done + 8)));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
        const __m128i low = _mm_and_si128(chars, nibble);
        refused = _mm_or_si128(refused, _mm_and_si128(_mm_shuffle_epi8(byLow, low), _mm_shuffle_epi8(byHigh, high)));
        if (!out) continue;
        const __m128i slash = _mm_cmpeq_epi8(chars, _mm_set1_epi8('/'));
        const __m128i sextets = _mm_add_epi8(chars, _mm_shuffle_epi8(toSextet, _mm_add_epi8(slash, high)));
        const __m128i pairs = _mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        uint8_t bytes[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(groups, gather));
        std::memcpy(out, bytes, 12);
        out += 12;
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(refused, _mm_setzero_si128())) == 0xFFFF ? done : SIZE_MAX;
}

// The same 32 units a step.
__attribute__((target("avx2"))) size_t decodeAvx2(const char16_t* text, size_t units, uint8_t* out) {
    const __m256i byLow = _mm256_setr_epi8(CV_REFUSED_BY_LOW, CV_REFUSED_BY_LOW);
    const __m256i byHigh = _mm256_setr_epi8(CV_CLASS_BY_HIGH, CV_CLASS_BY_HIGH);
    const __m256i toSextet = _mm256_setr_epi8(CV_TO_SEXTET, CV_TO_SEXTET);
    const __m256i gather = _mm256_setr_epi8(CV_GATHER, CV_GATHER);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i refused = _mm256_setzero_si256();
    size_t done = 0;
    for (; done + 32 <= units; done += 32) {
        // packus works within each half; the 8-unit pieces are put back in order.
        const __m256i packed = _mm256_packus_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done)),
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done + 16)));
        const __m256i chars = _mm256_permute4x64_epi64(packed, 0xD8);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
        const __m256i low = _mm256_and_si256(chars, nibble);
        refused = _mm256_or_si256(refused,
                                  _mm256_and_si256(_mm256_shuffle_epi8(byLow, low), _mm256_shuffle_epi8(byHigh, high)));
        if (!out) continue;
        const __m256i slash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
        const __m256i sextets = _mm256_add_epi8(chars, _mm256_shuffle_epi8(toSextet, _mm256_add_epi8(slash, high)));
        const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // 12 bytes in each half, moved together.
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather),
                                                          _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
        out += 24;
    }
    if (!_mm256_testz_si256(refused, refused)) return SIZE_MAX;
    return decodeSsse3(text, units, done, out ? out - done / 4 * 3 : nullptr);
}
#endif

// Decodes (out set) or only checks (out null) a text whose size
// sizeFromLength has accepted, in one pass.
bool decode(const char16_t* text, size_t length, size_t size, uint8_t* out, Base64Kernels kernels) {
    if (length == 0) return true;
    const size_t whole = length - 4;  // every group but the last has no padding
    const size_t padding = length / 4 * 3 - size;
    size_t i = 0;
#ifdef CV_BASE64_SSSE3
    if (kernels != Base64Kernels::scalar) {
        i = kernels == Base64Kernels::avx2 ? decodeAvx2(text, whole, out) : decodeSsse3(text, whole, 0, out);
        if (i == SIZE_MAX) return false;
        if (out) out += i / 4 * 3;
    }
#else
    (void)kernels;
#endif
    uint32_t seen = 0;
    for (; i < whole; i += 4) {
        const uint32_t a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
        seen |= a | b | c | d;
        if (out) {
            const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
            out[0] = uint8_t(bits >> 16);
            out[1] = uint8_t(bits >> 8);
            out[2] = uint8_t(bits);
            out += 3;
        }
    }
    // An invalid unit anywhere sets the top bit; one test after the loop
    // keeps the loop free of branches on the data.
    if ((seen & 0x80) != 0) return false;
    return decodeLastGroup(text + whole, padding, out);
}

} // namespace

Base64Kernels base64BestKernels() noexcept {
#ifdef CV_BASE64_SSSE3
    static const Base64Kernels best = __builtin_cpu_supports("avx2")    ? Base64Kernels::avx2
                                      : __builtin_cpu_supports("ssse3") ? Base64Kernels::ssse3
                                                                        : Base64Kernels::scalar;
    return best;
#else
    return Base64Kernels::scalar;
#endif
}

bool binaryToBase64(const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept {
    return binaryToBase64Using(base64BestKernels(), data, length, out, chars);
}

bool base64ToBinary(const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept {
    return base64ToBinaryUsing(base64BestKernels(), text, length, out, bytes);
}

bool binaryToBase64Using(Base64Kernels kernels, const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept {
    if (!chars || (length != 0 && !data)) return false;
    const uint64_t needed = (uint64_t(length) + 2) / 3 * 4;
    if (needed + 1 > UINT32_MAX) return false;
    if (!out) {
        *chars = uint32_t(needed + 1);
        return true;
    }
    if (*chars < needed + 1) return false;
    char16_t* w = out;
    uint32_t i = 0;
#ifdef CV_BASE64_SSSE3
    if (kernels != Base64Kernels::scalar) {
        i = uint32_t(kernels == Base64Kernels::avx2 ? encodeAvx2(data, length, out) : 0);
        i = uint32_t(encodeSsse3(data, length, i, out));
        w += i / 3 * 4;
    }
#else
    (void)kernels;
#endif
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        std::memcpy(w, &kPairs[group >> 12], sizeof(CharPair));
        std::memcpy(w + 2, &kPairs[group & 0xFFF], sizeof(CharPair));
        w += 4;
    }
    if (const uint32_t rest = length - i; rest > 0) {
        const uint32_t group = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0u);
        *w++ = kAlphabet[group >> 18];
        *w++ = kAlphabet[(group >> 12) & 63];
        *w++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : u'=';
        *w++ = u'=';
    }
    *w = 0;
    *chars = uint32_t(needed);
    return true;
}

bool base64ToBinaryUsing(Base64Kernels kernels, const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept {
    if (!bytes) return false;
    const int64_t size = sizeFromLength(text, length);
    if (size < 0) return false;
    if (out && *bytes < size) return false;
    if (!decode(text, length, size_t(size), out, kernels)) return false;
    *bytes = uint32_t(size);
    return true;
}

uint32_t base64DecodedSize(const char16_t* text, size_t length) noexcept {
    const int64_t size = sizeFromLength(text, length);
    return size < 0 ? 0 : uint32_t(size);
}

} // namespace cv
