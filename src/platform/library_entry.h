// The operating system's side of loading the library: how the entry points are
// exported, and the routine the system calls when it maps or unmaps this copy.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// The DLL's module-definition file lists what it exports.
#define CV_EXPORT extern "C"
#else
#define CV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace cv {

inline constexpr uint32_t kLibraryDetach = 0;
inline constexpr uint32_t kLibraryAttach = 1;

// Defined by the plug-in. The platform's library-entry routine calls it for
// every reason, with the handle that identifies this loaded copy.
void libraryEntry(void* module, uint32_t reason) noexcept;

} // namespace cv
