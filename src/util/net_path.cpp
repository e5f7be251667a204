#include "util/net_path.h"

#include <cstring>

#include "util/wide_string.h"

namespace cv {

bool formatNetPath(char16_t* out, size_t capacity, const char16_t* netClass, uint32_t netId,
                   const char16_t* last) noexcept {
    if (capacity > 0) out[0] = 0;
    // Formed on every message: written directly when both parts are present
    // and the name fits; the formatter gives the same text, and the cut one.
    if (netClass && last) {
        char16_t number[12];
        size_t digits = 0;
        const int32_t id = int32_t(netId);
        uint32_t magnitude = id < 0 ? 0u - uint32_t(id) : uint32_t(id);
        do {
            number[sizeof number / sizeof number[0] - ++digits] = char16_t(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (id < 0) number[sizeof number / sizeof number[0] - ++digits] = u'-';
        const size_t classLength = wideLength(netClass), lastLength = wideLength(last);
        const size_t total = classLength + 1 + digits + 1 + lastLength;
        if (total < capacity) {
            char16_t* w = out;
            std::memcpy(w, netClass, classLength * sizeof(char16_t));
            w += classLength;
            *w++ = u'/';
            std::memcpy(w, number + sizeof number / sizeof number[0] - digits, digits * sizeof(char16_t));
            w += digits;
            *w++ = u'/';
            std::memcpy(w, last, lastLength * sizeof(char16_t));
            w[lastLength] = 0;
            return true;
        }
    }
    return formatWide(out, capacity, u"%s/%d/%s", netClass, int32_t(netId), last);
}

} // namespace cv
