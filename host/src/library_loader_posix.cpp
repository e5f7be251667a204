/*
 * Opens a plug-in on POSIX systems by copying the file to a fresh temporary file and loading that
 * copy with dlopen, so each load gets its own library. Failures become PluginLoadError, and a copy
 * that cannot be completed or loaded is removed before throwing.
 */
#include "library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cvhost/plugin_instance.h"

namespace cvhost {
namespace {

// dlerror gives null when no error is pending, hence the fallback text.
std::string lastDlError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

// Copies the library to a fresh file of its own: dlopen keys loaded objects by
// path, so only a distinct file gives a second, independent copy.
std::filesystem::path makePrivateCopy(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw PluginLoadError("cannot read plug-in file " + file.string());
    }
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty()) {
        dir = "/tmp";
    }
    std::string pattern = (dir / "chatvault-plugin-XXXXXX.so").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length 3 keeps ".so" after the six X's that mkstemps replaces; it needs a
    // writable, NUL-terminated buffer, hence the vector.
    const int fd = mkstemps(name.data(), 3);
    if (fd < 0) {
        throw PluginLoadError("cannot create a temporary copy of " + file.string() + ": " + std::strerror(errno));
    }
    const std::filesystem::path copy(name.data());
    bool ok = true;
    char buffer[1 << 16];
    while (ok && in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize got = in.gcount();
        // Short writes are resumed where they stopped; a write returning 0 or less ends the copy
        // as failed.
        for (std::streamsize done = 0; done < got;) {
            const ssize_t wrote = ::write(fd, buffer + done, static_cast<size_t>(got - done));
            if (wrote <= 0) {
                ok = false;
                break;
            }
            done += wrote;
        }
    }
    // Success needs the input read to its end, not stopped by an error, and owner read, write and
    // execute permission on the copy.
    ok = ok && in.eof() && ::fchmod(fd, 0700) == 0;
    // close runs even after a failure, and its own failure also fails the copy.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        std::filesystem::remove(copy, ignored);
        throw PluginLoadError("cannot copy plug-in file " + file.string() + " to " + copy.string());
    }
    return copy;
}

}  // namespace

OpenedLibrary openPrivateCopy(const std::filesystem::path& file) {
    OpenedLibrary library;
    library.copy = makePrivateCopy(file);
    // RTLD_LOCAL keeps each copy's symbols to itself; RTLD_DEEPBIND is avoided
    // because it breaks AddressSanitizer's interception.
    library.handle = dlopen(library.copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        const std::string error = lastDlError();
        std::error_code ignored;
        std::filesystem::remove(library.copy, ignored);
        throw PluginLoadError("cannot load plug-in " + file.string() + ": " + error);
    }
    return library;
}

void* findSymbol(void* handle, const char* name) noexcept {
    // Clears any earlier dlerror state; a missing symbol gives null.
    dlerror();
    return dlsym(handle, name);
}

void closeLibrary(void* handle) noexcept { dlclose(handle); }

}  // namespace cvhost
