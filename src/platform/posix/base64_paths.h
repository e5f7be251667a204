// The Base64 routines of this layer with the processor's vector kernels
// switched on or off, so both paths can be held against each other. The
// calls of platform/base64.h use the vector kernels whenever the processor
// has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Whether this processor runs the vector kernels (SSSE3 on x86-64).
bool base64VectorAvailable() noexcept;

// As binaryToBase64 and base64ToBinary; `vector` is ignored where the
// kernels are not available.
bool binaryToBase64Using(bool vector, const uint8_t* data, uint32_t length, char16_t* out, uint32_t* chars) noexcept;
bool base64ToBinaryUsing(bool vector, const char16_t* text, size_t length, uint8_t* out, uint32_t* bytes) noexcept;

} // namespace cv
