// Bytes taken from the front and added at the back: what a socket still owes
// or has delivered but not yet been parsed.
#ifndef CHAT_BYTE_QUEUE_H
#define CHAT_BYTE_QUEUE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace chat {

// Taken bytes are skipped, not erased; the rest moves to the front only once
// the skipped part is at least as large, so each byte is moved at most once
// however small the pieces taken. A queue that empties gives back memory
// beyond kKeptCapacity, so one burst does not stay allocated.
class ByteQueue {
public:
    static constexpr size_t kKeptCapacity = 1u << 20;

    std::string_view view() const { return std::string_view(bytes_).substr(front_); }
    size_t size() const { return bytes_.size() - front_; }
    bool empty() const { return front_ == bytes_.size(); }

    void append(std::string_view more) { bytes_ += more; }

    // Drops the first `count` bytes (at most size()).
    void take(size_t count) {
        front_ += count < size() ? count : size();
        if (front_ == bytes_.size()) {
            clear();
        } else if (front_ >= bytes_.size() - front_) {
            bytes_.erase(0, front_);
            front_ = 0;
        }
    }

    void clear() {
        bytes_.clear();
        front_ = 0;
        if (bytes_.capacity() > kKeptCapacity) {
            bytes_.shrink_to_fit();
        }
    }

private:
    std::string bytes_;
    size_t front_ = 0;
};

}  // namespace chat

#endif
