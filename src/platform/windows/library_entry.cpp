// The DLL's entry routine: Windows calls it on process and thread attach and
// detach with the DLL's HINSTANCE, which is the module handle the plug-in
// gives the host. The C run-time's own entry runs around it (constructors
// before the first call, exit processing after the process detach).
#include "platform/library_entry.h"

#include <windows.h>

static_assert(DLL_PROCESS_ATTACH == cv::kLibraryAttach && DLL_PROCESS_DETACH == cv::kLibraryDetach);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    cv::libraryEntry(instance, uint32_t(reason));
    return TRUE;
}
