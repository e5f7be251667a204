// The Diffie-Hellman key pair of one contact session and the secret agreed
// with the peer, over the fixed group. Pure: the group context and the random
// source are passed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyagree/dh_group.h"

namespace cv {

// Held by value in every session. All key material starts zeroed and is
// wiped (wipeKeyBlock) when the session dies or the key pair is replaced.
struct DhKeyBlock {
    uint8_t publicValue[kDhBytes];     // g^privateExponent mod p, 128 big-endian bytes
    uint8_t sharedSecret[kDhBytes];    // minimal big-endian encoding from byte 0; the AES key is bytes 0..31
    uint8_t privateExponent[kDhBytes]; // secret: never logged, wiped on replacement
    uint8_t publicValid;               // publicValue belongs to privateExponent
    uint8_t keyEstablished;            // sharedSecret was derived from a peer's value
};

// Fills `length` bytes; true only when every byte was filled.
using RandomFill = bool (*)(void* buffer, size_t length);

// Wipes every byte of the block, flags included.
void wipeKeyBlock(DhKeyBlock& block) noexcept;

// Replaces the key pair: wipes the block, draws 128 random bytes as the
// private exponent and computes the public value. publicValid tells success;
// keyEstablished is 0 afterwards.
void generateKeyPair(DhKeyBlock& block, DhGroup& group, RandomFill random) noexcept;

// True when the peer's value y satisfies 2 <= y <= p - 2. Any other value
// (0, 1, p - 1, or not below p) gives a key an outsider can predict.
[[nodiscard]] bool isAcceptablePeerValue(const uint8_t peerValue[kDhBytes], DhGroup& group) noexcept;

// Derives sharedSecret from an acceptable peer value and sets keyEstablished.
// On failure (unacceptable value, arithmetic failure) the block is unchanged.
void deriveSharedSecret(DhKeyBlock& block, const uint8_t peerValue[kDhBytes], DhGroup& group) noexcept;

// out = base^exponent mod p, written as the minimal big-endian encoding from
// out[0] (bytes behind it keep their contents). The exponent is treated as
// secret (constant-time). Returns 1 on success, 0 on failure or a zero result.
int modExp(const uint8_t base[kDhBytes], const uint8_t exponent[kDhBytes], uint8_t out[kDhBytes], DhGroup& group) noexcept;

} // namespace cv
