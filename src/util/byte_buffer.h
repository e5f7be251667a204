// Memory for the message field being processed: bytes of plain or cipher
// text, and the scratch memory each loaded copy reuses for them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Memory one loaded copy of the plug-in lends to the message field it is
// working on, so steady traffic costs no allocation and large messages do not
// map fresh pages from the system every time. One borrower at a time; at most
// kKeepBytes stay allocated between messages. Its contents between loans are
// unspecified but never secret: a borrower that held secrets wipes them when
// giving the memory back.
class ScratchBuffer {
public:
    static constexpr size_t kKeepBytes = size_t(4) << 20;

    ScratchBuffer() = default;
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    // `length` bytes; null when the buffer is lent already (a message handled
    // inside the handling of another), the length is above the bound, or
    // memory ran out. The caller then allocates on its own.
    uint8_t* lend(size_t length) noexcept;
    // Takes the buffer back; the first `wipe` bytes are wiped.
    void takeBack(size_t wipe) noexcept;

    size_t capacity() const noexcept { return capacity_; }

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    bool lent_ = false;
};

// Memory for one use: lent by a ScratchBuffer while it is free, from the heap
// otherwise. Released (wiped first when it holds secrets) on destruction.
class ScratchLease {
public:
    enum class Contents : uint8_t { secret, open };

    // scratch null: always the heap.
    explicit ScratchLease(ScratchBuffer* scratch = nullptr, Contents contents = Contents::secret) noexcept
        : scratch_(scratch), contents_(contents) {}
    ~ScratchLease() { release(); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ScratchLease(ScratchLease&& other) noexcept;
    ScratchLease& operator=(ScratchLease&& other) noexcept;

    // Replaces the memory by `size` bytes, zero when `zeroed`; false when
    // memory ran out (the lease is then empty).
    [[nodiscard]] bool allocate(size_t size, bool zeroed) noexcept;
    void release() noexcept;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    ScratchBuffer* scratch_;
    Contents contents_;
    bool lent_ = false; // data_ belongs to scratch_
};

// An array of bytes with a 32-bit length; lives while one message field is
// processed. Its contents (plain text or cipher text) are wiped when freed.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // Takes its memory from `scratch` while that is free, from the heap
    // otherwise.
    explicit ByteBuffer(ScratchBuffer* scratch) noexcept : memory_(scratch) {}

    // Replaces the contents by `length` zero bytes; false when memory ran out
    // (the buffer is then empty). A length of 0 gives an empty buffer.
    [[nodiscard]] bool allocate(uint32_t length) noexcept { return memory_.allocate(length, true); }
    // The same without zeroing, for a caller that writes every byte at once.
    [[nodiscard]] bool allocateForWriting(uint32_t length) noexcept { return memory_.allocate(length, false); }
    void release() noexcept { memory_.release(); }

    uint8_t* data() noexcept { return memory_.data(); }
    const uint8_t* data() const noexcept { return memory_.data(); }
    uint32_t length() const noexcept { return uint32_t(memory_.size()); }
    bool empty() const noexcept { return memory_.size() == 0; }

private:
    ScratchLease memory_;
};

} // namespace cv
