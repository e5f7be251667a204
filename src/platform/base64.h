// Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) between
// bytes and UTF-16 text. Both calls follow the same two-step contract: call
// with a null output to learn the size, then again with a buffer that large.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Encodes `length` bytes. With out null, sets *chars to the number of code
// units needed including the terminator and returns true. Otherwise *chars
// holds the buffer's capacity on entry; on success the text is written and
// terminated, *chars becomes the count without the terminator. Returns false
// when the buffer is too small or the length cannot be represented.
bool binaryToBase64(const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept;

// Decodes `length` code units of Base64. The POSIX layer is strict: only the
// standard alphabet, a length that is a multiple of 4, at most two '=' at the
// very end, and unused bits of the last group zero; no white space. The
// Windows layer accepts what CryptStringToBinaryW accepts, which is more
// (README, "Base64 on Windows and Linux"); canonical text decodes the same on
// both. With out
// null, sets *bytes to the decoded size and returns true when the text is
// valid. Otherwise *bytes holds the capacity on entry and becomes the number
// written. Returns false for invalid text or a too small buffer; the output's
// contents are then undefined. Either call reads the text once.
bool base64ToBinary(const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept;

// The size base64ToBinary reports for the text if it is valid; 0 when it is
// certainly not. The POSIX layer works it out from the length and padding
// alone, without reading the rest (0 when the length is not a multiple of
// 4), so a caller allocates and decodes in one pass; the Windows layer asks
// CryptStringToBinaryW for the size.
uint32_t base64DecodedSize(const char16_t* text, size_t length) noexcept;

} // namespace cv
