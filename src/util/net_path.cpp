/*
 * Formats the network class, id and last part into one name; an id of 4294967295 prints as -1.
 */
#include "util/net_path.h"

#include "util/wide_string.h"

namespace cv {

bool formatNetPath(char16_t* out, size_t capacity, const char16_t* netClass, uint32_t netId,
                   const char16_t* last) noexcept {
    if (capacity > 0) out[0] = 0;
    return formatWide(out, capacity, u"%s/%d/%s", netClass, int32_t(netId), last);
}

} // namespace cv
