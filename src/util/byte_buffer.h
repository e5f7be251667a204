// An owned array of bytes with a 32-bit length; lives while one message field
// is processed. Its contents (plain text or cipher text) are wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), length_(other.length_) {
        other.data_ = nullptr;
        other.length_ = 0;
    }

    // Replaces the contents by `length` zero bytes; false when memory ran out
    // (the buffer is then empty). A length of 0 gives an empty buffer.
    [[nodiscard]] bool allocate(uint32_t length) noexcept;
    void release() noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    uint32_t length() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }

private:
    uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
};

} // namespace cv
