// Results of a host's services when it refuses a call. All non-zero. The
// plug-in logs them with "0x%X", so they are kept small and recognisable.
#ifndef CVHOST_HOST_ERRORS_H
#define CVHOST_HOST_ERRORS_H

#include <cstdint>

namespace cvhost::host_error {
constexpr intptr_t unknownService = 0xE001;  // no service of that name
constexpr intptr_t missingRecord = 0xE002;   // wParam was null
constexpr intptr_t badRecord = 0xE003;       // a required field is missing or invalid
constexpr intptr_t notFound = 0xE004;        // no timer, menu item or key of that id
constexpr intptr_t wrongDirection = 0xE005;  // AES key of the other direction
constexpr intptr_t badLength = 0xE006;       // AES length not a multiple of 16
constexpr intptr_t cipherFailed = 0xE007;    // OpenSSL reported an error
constexpr intptr_t sinkFailed = 0xE008;      // the send sink threw
}  // namespace cvhost::host_error

#endif
