// Random bytes, wiping, clock and module identity from Windows' own interfaces.
#include "platform/system.h"

#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom, exported by advapi32 as SystemFunction036

#include <time.h>

namespace cv {

bool systemRandom(void* buffer, size_t length) noexcept {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // RtlGenRandom counts in 32 bits; anything it does not answer with
    // exactly TRUE is a failure.
    constexpr size_t kMaxChunk = 0x7FFFFFFF;
    while (length > 0) {
        const size_t chunk = length < kMaxChunk ? length : kMaxChunk;
        if (RtlGenRandom(bytes, ULONG(chunk)) != TRUE) return false;
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

void wipeMemory(void* data, size_t length) noexcept { SecureZeroMemory(data, length); }

int64_t systemTime() noexcept { return int64_t(_time64(nullptr)); }

void* thisModuleHandle() noexcept {
    // The HINSTANCE of the DLL that holds this function: the same value the
    // library-entry routine is given.
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&thisModuleHandle), &module) &&
        module) {
        return module;
    }
    return reinterpret_cast<void*>(&thisModuleHandle);
}

} // namespace cv
