#include "util/wide_string.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/compiler.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cv {

// Long texts (whole messages) are measured here, so the scan goes eight units
// at a time once the pointer is 16-byte aligned, and sixteen once it is
// 32-byte aligned. An aligned load never crosses into another page, so
// reading the rest of the block that holds the terminator cannot fault; those
// bytes are never used. The address sanitizer would report them as out of
// bounds, hence the attribute.
CV_NO_SANITIZE_ADDRESS size_t wideLength(const char16_t* text) noexcept {
    if (!text) return 0;
    const char16_t* p = text;
#if defined(__SSE2__)
    // A text that is not 2-byte aligned never reaches the boundary and is
    // measured unit by unit.
    while (reinterpret_cast<uintptr_t>(p) % 16 != 0) {
        if (*p == 0) return size_t(p - text);
        ++p;
    }
    const __m128i zero = _mm_setzero_si128();
    if (reinterpret_cast<uintptr_t>(p) % 32 != 0) {
        const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero)));
        if (found != 0) return size_t(p - text) + size_t(lowestSetBit(found)) / 2;
        p += 8;
    }
    for (;; p += 16) {
        const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(p + 8));
        const unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(low, zero))) |
                               unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero))) << 16;
        if (found != 0) return size_t(p - text) + size_t(lowestSetBit(found)) / 2;
    }
#else
    while (*p) ++p;
    return size_t(p - text);
#endif
}

char16_t* dupWide(std::u16string_view text) noexcept {
    if (text.size() >= std::numeric_limits<size_t>::max() / sizeof(char16_t) - 1) return nullptr;
    auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    copy[text.size()] = 0;
    return copy;
}

char16_t* dupWide(const char16_t* text) noexcept {
    if (!text) return nullptr;
    return dupWide(std::u16string_view(text, wideLength(text)));
}

void freeWide(const char16_t* text) noexcept { std::free(const_cast<char16_t*>(text)); }

bool sameWide(const char16_t* a, const char16_t* b) noexcept {
    if (!a || !b) return false;
    if (a == b) return true;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

namespace {

// Writes into a bounded buffer and remembers whether anything was cut.
class BoundedWriter {
public:
    BoundedWriter(char16_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

    void put(char16_t unit) {
        if (used_ + 1 < capacity_) {
            out_[used_++] = unit;
        } else {
            overflow_ = true;
        }
    }
    void put(const char16_t* text, size_t length) {
        const size_t room = used_ + 1 < capacity_ ? capacity_ - used_ - 1 : 0;
        const size_t fits = length < room ? length : room;
        if (fits > 0) std::memcpy(out_ + used_, text, fits * sizeof(char16_t));
        used_ += fits;
        if (fits < length) overflow_ = true;
    }
    bool finish() {
        if (capacity_ > 0) out_[used_] = 0;
        return !overflow_ && capacity_ > 0;
    }

private:
    char16_t* out_;
    size_t capacity_;
    size_t used_ = 0;
    bool overflow_ = false;
};

void putNumber(BoundedWriter& writer, uint64_t value, unsigned base, bool negative, int precision) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    char16_t digits[24];
    int count = 0;
    do {
        digits[count++] = kDigits[value % base];
        value /= base;
    } while (value != 0);
    while (count < precision && count < 24) digits[count++] = u'0';
    if (negative) writer.put(u'-');
    while (count > 0) writer.put(digits[--count]);
}

} // namespace

bool formatWideV(char16_t* out, size_t capacity, const char16_t* format, va_list args) noexcept {
    BoundedWriter writer(out, capacity);
    if (!format) return writer.finish();
    for (const char16_t* p = format; *p; ++p) {
        if (*p != u'%') {
            writer.put(*p);
            continue;
        }
        ++p;
        int precision = 0;
        if (*p == u'.') {
            ++p;
            // Numbers are padded to 24 digits at most; further precision
            // digits change nothing and must not overflow the count.
            while (*p >= u'0' && *p <= u'9') {
                if (precision < 24) precision = precision * 10 + (*p - u'0');
                ++p;
            }
        }
        switch (*p) {
        case u's': {
            const char16_t* text = va_arg(args, const char16_t*);
            if (!text) text = u"(null)";
            writer.put(text, wideLength(text));
            break;
        }
        case u'd': {
            const int32_t value = va_arg(args, int32_t);
            const bool negative = value < 0;
            const uint64_t magnitude = negative ? uint64_t(-int64_t(value)) : uint64_t(value);
            putNumber(writer, magnitude, 10, negative, precision);
            break;
        }
        case u'u':
            putNumber(writer, va_arg(args, uint32_t), 10, false, precision);
            break;
        case u'X':
            putNumber(writer, va_arg(args, uint32_t), 16, false, precision);
            break;
        case u'%':
            writer.put(u'%');
            break;
        case 0:
            return writer.finish();
        default:
            // Unknown conversions are copied as they stand; no argument is read.
            writer.put(u'%');
            writer.put(*p);
            break;
        }
    }
    return writer.finish();
}

bool formatWide(char16_t* out, size_t capacity, const char16_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const bool fitted = formatWideV(out, capacity, format, args);
    va_end(args);
    return fitted;
}

} // namespace cv
