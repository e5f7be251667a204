/*
 * A ScratchLease borrows its ScratchBuffer's one block while that is free and uses the heap
 * otherwise; release wipes the used bytes of secret contents, then returns the block or frees the
 * heap copy.
 */
#include "util/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace cv {

ScratchBuffer::~ScratchBuffer() { std::free(data_); }

uint8_t* ScratchBuffer::lend(size_t length) noexcept {
    // Above 4 MiB the block is never grown, so it stays bounded; the caller then uses the heap.
    if (lent_ || length > kKeepBytes) return nullptr;
    if (length > capacity_) {
        // Nothing secret is left in it: no wipe before freeing.
        std::free(data_);
        // Reset first: if malloc fails, data_ and capacity_ agree on an empty block.
        capacity_ = 0;
        data_ = static_cast<uint8_t*>(std::malloc(length));
        if (!data_) return nullptr;
        capacity_ = length;
    }
    lent_ = true;
    return data_;
}

void ScratchBuffer::takeBack(size_t wipe) noexcept {
    if (wipe) wipeMemory(data_, wipe);
    lent_ = false;
}

ScratchLease::ScratchLease(ScratchLease&& other) noexcept
    : data_(other.data_), size_(other.size_), scratch_(other.scratch_), contents_(other.contents_),
      lent_(other.lent_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.lent_ = false;
}

ScratchLease& ScratchLease::operator=(ScratchLease&& other) noexcept {
    if (this != &other) {
        // Old memory is wiped and returned before this lease takes over the other's.
        release();
        data_ = other.data_;
        size_ = other.size_;
        scratch_ = other.scratch_;
        contents_ = other.contents_;
        lent_ = other.lent_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.lent_ = false;
    }
    return *this;
}

bool ScratchLease::allocate(size_t size, bool zeroed) noexcept {
    release();
    if (size == 0) return true;
    if (scratch_) data_ = scratch_->lend(size);
    // data_ is null after release, so without a scratch buffer this is false.
    lent_ = data_ != nullptr;
    if (lent_) {
        if (zeroed) std::memset(data_, 0, size);
    } else {
        data_ = static_cast<uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
        if (!data_) return false;
    }
    size_ = size;
    return true;
}

void ScratchLease::release() noexcept {
    // Only the bytes this lease used are wiped, e.g. 16 of a 4 MiB block.
    const size_t wipe = contents_ == Contents::secret ? size_ : 0;
    if (lent_) {
        scratch_->takeBack(wipe);
    } else if (data_) {
        if (wipe) wipeMemory(data_, wipe);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    lent_ = false;
}

} // namespace cv
