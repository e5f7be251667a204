#include "library_loader.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "cvhost/plugin_instance.h"

namespace cvhost {
namespace {

std::string errorText(DWORD error) { return "Windows error " + std::to_string(error); }

// Copies the DLL to a file name of its own: the loader hands out the module
// already loaded from the same path, so only a distinct file gives a second,
// independent copy.
std::filesystem::path makePrivateCopy(const std::filesystem::path& file) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(file, ignored)) {
        throw PluginLoadError("cannot read plug-in file " + file.string());
    }
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty()) {
        dir = std::filesystem::current_path(ignored);
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path copy =
            dir / ("chatvault-plugin-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount64() % 100000) + ".dll");
        if (CopyFileW(file.c_str(), copy.c_str(), TRUE)) {
            return copy;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            throw PluginLoadError("cannot copy plug-in file " + file.string() + " to " + copy.string() + ": " +
                                  errorText(error));
        }
    }
    throw PluginLoadError("cannot find a free name for a copy of " + file.string() + " in " + dir.string());
}

}  // namespace

OpenedLibrary openPrivateCopy(const std::filesystem::path& file) {
    OpenedLibrary library;
    library.copy = makePrivateCopy(file);
    // With a full path the search order does not apply; the copy's own
    // imports are Windows system DLLs only.
    HMODULE module = LoadLibraryExW(library.copy.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        std::error_code ignored;
        std::filesystem::remove(library.copy, ignored);
        throw PluginLoadError("cannot load plug-in " + file.string() + ": " + errorText(error));
    }
    library.handle = reinterpret_cast<void*>(module);
    return library;
}

void* findSymbol(void* handle, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void* handle) noexcept { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace cvhost
