// A short code both users can read to each other over another channel: two
// groups of five decimal digits derived from the agreed secret. Two sides
// that agreed with each other show the same code; a relay that agreed a key
// with each of them separately makes the codes differ.
//
// The code is SHA-256 over a fixed label and the secret's fixed-length
// (128-byte big-endian) encoding, its first 8 bytes taken as a number modulo
// 10^10. It reveals about 33 bits of a hash of the secret, nothing an
// attacker can use to recover the key; it is still only ever shown, never logged.
#pragma once

#include <cstdint>

#include "keyagree/dh_group.h"

namespace cv {

inline constexpr uint64_t kVerificationCodeRange = 10'000'000'000ULL;

// Sets `code` (below kVerificationCodeRange) from the secret; false when the
// hash could not be computed.
[[nodiscard]] bool verificationCode(const uint8_t paddedSecret[kDhBytes], uint64_t& code) noexcept;

// "ddddd ddddd", terminated.
void formatVerificationCode(uint64_t code, char16_t (&out)[12]) noexcept;

} // namespace cv
