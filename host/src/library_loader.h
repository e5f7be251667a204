// Opening a private copy of a library file: the one part of the host that
// differs between operating systems (library_loader_posix.cpp with dlopen,
// library_loader_windows.cpp with LoadLibraryW), chosen in host/CMakeLists.txt.
#ifndef CVHOST_LIBRARY_LOADER_H
#define CVHOST_LIBRARY_LOADER_H

#include <filesystem>

namespace cvhost {

// A library opened from a file of its own. Each private copy is a separate
// library with its own global state, even when opened from the same source.
struct OpenedLibrary {
    void* handle = nullptr;
    std::filesystem::path copy;
};

// Copies `file` to a new file in the temporary directory and opens the copy
// with every symbol bound at once. Throws PluginLoadError when the file
// cannot be copied or opened (the copy is then removed again).
OpenedLibrary openPrivateCopy(const std::filesystem::path& file);

// The address of an exported function, or null when there is none.
void* findSymbol(void* handle, const char* name) noexcept;

// Closes the library; the caller then removes the copy.
void closeLibrary(void* handle) noexcept;

}  // namespace cvhost

#endif
