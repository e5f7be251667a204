// Compiler specifics the portable code needs, in one place.
#pragma once

namespace cv {

#if defined(__GNUC__) || defined(__clang__)
// For a routine that deliberately reads whole aligned blocks past the end of
// an object (never past its page): the address sanitizer would flag those reads.
#define CV_NO_SANITIZE_ADDRESS __attribute__((no_sanitize("address")))
// Index of the lowest set bit; `value` must not be 0.
inline unsigned lowestSetBit(unsigned value) noexcept { return unsigned(__builtin_ctz(value)); }
#else
#define CV_NO_SANITIZE_ADDRESS
inline unsigned lowestSetBit(unsigned value) noexcept {
    unsigned index = 0;
    while ((value & 1u) == 0) {
        value >>= 1;
        ++index;
    }
    return index;
}
#endif

} // namespace cv
