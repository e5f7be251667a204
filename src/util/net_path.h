// Names the host addresses per network: "<netClass>/<netId>/<last>", netId as
// signed decimal. Contact keys, key-offer timer ids and protocol service names
// are all formed here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Every such name lives in a zeroed buffer of this many UTF-16 units.
inline constexpr size_t kNameCapacity = 512;

// Writes the name into out[0..capacity), always terminated. False when it
// did not fit: the text is then cut and must not be used as a name.
[[nodiscard]] bool formatNetPath(char16_t* out, size_t capacity, const char16_t* netClass, uint32_t netId,
                                 const char16_t* last) noexcept;

} // namespace cv
