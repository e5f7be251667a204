/*
 * Implements the system calls with POSIX and Linux interfaces: getrandom for random bytes,
 * explicit_bzero for wiping, time for the clock and dladdr for the module identity.
 */
#include "platform/system.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace cv {

bool systemRandom(void* buffer, size_t length) noexcept {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be cut short by a signal, so the loop resumes
    // from the count filled so far, retries on EINTR and fails on any other error.
    while (filled < length) {
        const ssize_t got = getrandom(bytes + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += size_t(got);
    }
    return true;
}

void wipeMemory(void* data, size_t length) noexcept {
    if (length != 0) explicit_bzero(data, length);
}

int64_t systemTime() noexcept { return int64_t(std::time(nullptr)); }

void* thisModuleHandle() noexcept {
    Dl_info info{};
    // dladdr on this function's own address yields the base of the image holding it, the same
    // value for every call in one loaded copy.
    if (dladdr(reinterpret_cast<void*>(&thisModuleHandle), &info) != 0 && info.dli_fbase) return info.dli_fbase;
    // Linked statically into a program: any address unique to this image will do.
    return reinterpret_cast<void*>(&thisModuleHandle);
}

} // namespace cv
