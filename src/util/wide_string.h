// UTF-16 text helpers: owned heap strings and a bounded printf-style formatter.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cv {

// Number of code units before the terminator; 0 for null.
size_t wideLength(const char16_t* text) noexcept;

// Owned heap copy of `text` (null stays null). The copy must be released
// with freeWide. Returns null also when memory runs out.
char16_t* dupWide(const char16_t* text) noexcept;
char16_t* dupWide(std::u16string_view text) noexcept;
void freeWide(const char16_t* text) noexcept;

// True when both texts are present and have the same code units.
bool sameWide(const char16_t* a, const char16_t* b) noexcept;

struct WideDeleter {
    void operator()(char16_t* text) const noexcept { freeWide(text); }
};
using OwnedWide = std::unique_ptr<char16_t, WideDeleter>;

// Formats into out[0..capacity), always terminated when capacity > 0.
// Conversions: %s (const char16_t*, null prints "(null)"), %d (int32_t),
// %u (uint32_t), %X (uint32_t, upper-case hex), an optional precision such
// as %.2X (minimum digits), and %%. Returns false when the text did not fit:
// it is then cut to capacity - 1 units.
bool formatWideV(char16_t* out, size_t capacity, const char16_t* format, va_list args) noexcept;
bool formatWide(char16_t* out, size_t capacity, const char16_t* format, ...) noexcept;

// Compile-time check that a formatter argument has a type the formatter reads.
template <typename T>
inline constexpr bool isFormatArg = std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*> ||
                                    std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

} // namespace cv
