// The Base64 routines of this layer with a chosen set of kernels, so every
// path can be held against the scalar one. The calls of platform/base64.h
// use the best kernels the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Scalar loops only; SSSE3 steps of 16 units; AVX2 steps of 32 units, then
// SSSE3 steps.
enum class Base64Kernels : uint8_t { scalar, ssse3, avx2 };

// The best kernels this processor runs (scalar where none are built).
Base64Kernels base64BestKernels() noexcept;

// As binaryToBase64 and base64ToBinary with the given kernels, which must
// not be better than base64BestKernels().
bool binaryToBase64Using(Base64Kernels kernels, const uint8_t* data, uint32_t length, char16_t* out,
                         uint32_t* chars) noexcept;
bool base64ToBinaryUsing(Base64Kernels kernels, const char16_t* text, size_t length, uint8_t* out,
                         uint32_t* bytes) noexcept;

} // namespace cv
