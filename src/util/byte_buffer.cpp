#include "util/byte_buffer.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace cv {

bool ByteBuffer::allocate(uint32_t length) noexcept {
    release();
    if (length == 0) return true;
    data_ = static_cast<uint8_t*>(std::calloc(length, 1));
    if (!data_) return false;
    length_ = length;
    return true;
}

void ByteBuffer::release() noexcept {
    if (data_) {
        OPENSSL_cleanse(data_, length_);
        std::free(data_);
    }
    data_ = nullptr;
    length_ = 0;
}

} // namespace cv
