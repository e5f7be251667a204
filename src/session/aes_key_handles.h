// The two AES key handles the host expanded for a session, and the session's
// AES operations, all through the host's "Crypto/..." services.
#pragma once

#include <cstdint>

#include "hostlink/host_link.h"
#include "util/byte_buffer.h"

namespace cv {

// Owns both handles and releases them through "Crypto/FreeAESKey" when
// destroyed, encryption first. The host link must outlive it.
class AesKeyHandles {
public:
    explicit AesKeyHandles(const HostLink& host) noexcept : host_(&host) {}
    ~AesKeyHandles();
    AesKeyHandles(const AesKeyHandles&) = delete;
    AesKeyHandles& operator=(const AesKeyHandles&) = delete;

    // `key` points to at least 32 bytes; a failed expansion leaves 0 and is logged.
    void setEncryptionKey(const uint8_t* key) noexcept;
    void setDecryptionKey(const uint8_t* key) noexcept;

    // Transform the buffer in place through the host. The length must be a
    // multiple of 16 (callers pad or reject). False, logged, on failure.
    [[nodiscard]] bool encryptBuffer(ByteBuffer& buffer) noexcept;
    [[nodiscard]] bool decryptBuffer(ByteBuffer& buffer) noexcept;

    uintptr_t encryptionKey = 0;
    uintptr_t decryptionKey = 0;

private:
    const HostLink* host_;
};

} // namespace cv
