// A shared object has no entry routine of its own: a constructor and a
// destructor stand in for the system's attach and detach calls.
#include "platform/library_entry.h"

#include "platform/system.h"

namespace {

__attribute__((constructor)) void onLibraryAttach() { cv::libraryEntry(cv::thisModuleHandle(), cv::kLibraryAttach); }
__attribute__((destructor)) void onLibraryDetach() { cv::libraryEntry(cv::thisModuleHandle(), cv::kLibraryDetach); }

} // namespace
