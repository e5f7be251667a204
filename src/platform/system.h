// The operating system's random source, memory wiping, clock and module identity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Fills `length` bytes from the kernel's random generator; true only when
// every byte was filled.
bool systemRandom(void* buffer, size_t length) noexcept;

// Seconds since 1970-01-01 00:00 UTC.
int64_t systemTime() noexcept;

// Zeroes `length` bytes in a way the compiler does not drop as a dead store:
// for secrets about to be freed or reused.
void wipeMemory(void* data, size_t length) noexcept;

// A stable value identifying this loaded copy of the library (its base
// address), never null.
void* thisModuleHandle() noexcept;

} // namespace cv
