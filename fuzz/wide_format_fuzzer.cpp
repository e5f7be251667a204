// The bounded UTF-16 formatter with arbitrary literal text, arbitrary %s
// strings (at varying alignment), numbers, precisions and unknown
// conversions, and every capacity, against a reference formatter written
// here: the output is the reference cut to capacity - 1 units, terminated,
// and the result tells whether it fitted.
//
// The format is built from the input token by token; the conversions that
// read arguments take them in the order %s, %d, %u, %X, %s, %d, %u, %X.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "util/wide_string.h"

using cvfuzz::fail;

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t unit() {
        const uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
    uint32_t word() {
        const uint32_t low = unit();
        return low | uint32_t(unit()) << 16;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::u16string digitsOf(uint64_t value, unsigned base, size_t precision) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    do {
        out.insert(out.begin(), kDigits[value % base]);
        value /= base;
    } while (value != 0);
    // Precision is a minimum digit count, at most 24 digits in all.
    while (out.size() < precision && out.size() < 24) out.insert(out.begin(), u'0');
    return out;
}

// Printable ASCII as it is, every other unit as \uXXXX.
std::string shown(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text.substr(0, 200)) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += char(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(unit));
            out += escaped;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const size_t capacity = in.unit() % 1200;

    // Two strings for %s, each at an offset of 0..7 units into its block, or null.
    std::vector<char16_t> blocks[2];
    const char16_t* strings[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint8_t shape = in.byte();
        if (shape == 0xFF) continue;
        const size_t offset = shape % 8;
        const size_t length = (shape & 0x80) != 0 ? in.unit() % 1500 : shape % 24;
        blocks[k].assign(offset + length + 1, u'x');
        for (size_t i = 0; i < length; ++i) {
            const char16_t unit = in.unit();
            blocks[k][offset + i] = unit == 0 ? u'0' : unit;
        }
        blocks[k][offset + length] = 0;
        strings[k] = blocks[k].data() + offset;
    }
    const int32_t signedValues[2] = {int32_t(in.word()), int32_t(in.word())};
    const uint32_t unsignedValues[2] = {in.word(), in.word()};
    const uint32_t hexValues[2] = {in.word(), in.word()};

    std::u16string format;
    std::u16string expected;
    int argument = 0;
    while (!in.empty() && format.size() < 4000) {
        switch (in.byte() % 6) {
        case 0:
        case 1: {
            char16_t unit = in.unit();
            if (unit == 0 || unit == u'%') unit = u'.';
            format += unit;
            expected += unit;
            break;
        }
        case 2:
            format += u"%%";
            expected += u'%';
            break;
        case 3: {
            // An unknown conversion is copied without its precision.
            static constexpr char16_t kUnknown[] = u"qyzcnl-!";
            const char16_t conversion = kUnknown[in.byte() % 8];
            format += u'%';
            if (in.byte() % 2 == 0) format += u".12";
            format += conversion;
            expected += u'%';
            expected += conversion;
            break;
        }
        default: {
            if (argument == 8) break;
            // Up to 20 precision digits: more than any int holds.
            const size_t precisionDigits = in.byte() % 21;
            std::u16string precisionText;
            uint64_t precision = 0;
            for (size_t i = 0; i < precisionDigits; ++i) {
                const char16_t digit = char16_t(u'0' + in.byte() % 10);
                precisionText += digit;
                precision = precision > 100 ? precision : precision * 10 + uint64_t(digit - u'0');
            }
            format += u'%';
            if (precisionDigits > 0) format += u'.' + precisionText;
            const int slot = argument / 4;
            switch (argument % 4) {
            case 0:
                format += u's';
                expected += strings[slot] ? std::u16string(strings[slot]) : u"(null)";
                break;
            case 1: {
                format += u'd';
                const int32_t value = signedValues[slot];
                if (value < 0) expected += u'-';
                expected += digitsOf(value < 0 ? uint64_t(-int64_t(value)) : uint64_t(value), 10, precision);
                break;
            }
            case 2:
                format += u'u';
                expected += digitsOf(unsignedValues[slot], 10, precision);
                break;
            default:
                format += u'X';
                expected += digitsOf(hexValues[slot], 16, precision);
            }
            ++argument;
        }
        }
    }

    auto out = std::make_unique<char16_t[]>(capacity + 1);
    out[capacity] = u'#';  // one unit past the capacity: must stay untouched
    const bool fitted = cv::formatWide(out.get(), capacity, format.c_str(), strings[0], signedValues[0],
                                       unsignedValues[0], hexValues[0], strings[1], signedValues[1], unsignedValues[1],
                                       hexValues[1]);
    if (out[capacity] != u'#') fail("the formatter wrote past its capacity");
    if (capacity == 0) {
        if (fitted) fail("nothing fits in a capacity of 0");
        return 0;
    }
    if (fitted != (expected.size() < capacity)) fail("the formatter's result does not tell whether the text fitted");
    const std::u16string got(out.get());
    if (got != expected.substr(0, capacity - 1)) {
        fail("the formatted text differs from the reference\nformat:   " + shown(format) + "\nexpected: " +
             shown(expected.substr(0, capacity - 1)) + "\ngot:      " + shown(got));
    }
    return 0;
}
