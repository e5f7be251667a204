// Loading one copy of the plug-in library into the process.
#ifndef CVHOST_PLUGIN_INSTANCE_H
#define CVHOST_PLUGIN_INSTANCE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "chatvault/host_api.h"
#include "chatvault/test_hooks.h"

namespace cvhost {

// Thrown when a plug-in file cannot be copied, opened or lacks an entry point.
class PluginLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One loaded copy of a plug-in library.
//
// The constructor copies the file to a private temporary file and opens that
// copy (dlopen with RTLD_NOW | RTLD_LOCAL, or LoadLibraryW on Windows), so two
// instances made from the same file are two separate libraries with separate
// global state. It resolves
// queryPlugInfo, pluginLoad and pluginUnload (PluginLoadError naming the
// missing one when absent) and, when present, the two test-build exports of
// test_hooks.h. The destructor closes the library and deletes the copy; it
// does not call pluginUnload (Host::unloadPlugin does that).
//
// Not copyable or movable: the random source and clock installed through the
// test hooks point back at this object.
class PluginInstance {
public:
    explicit PluginInstance(const std::filesystem::path& file);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    const std::filesystem::path& sourceFile() const { return sourceFile_; }
    const std::filesystem::path& privateCopy() const { return privateCopy_; }

    // The three entry points, called as a host calls them.
    const PluginInfo* queryPlugInfo() const;
    intptr_t load(HostFunctions* host) const;  // pluginLoad(0, host)
    intptr_t unload() const;

    // True for the test build (both test-hook exports present).
    bool hasTestHooks() const { return setRandom_ != nullptr && setClock_ != nullptr; }

    // Test-build only; throw std::logic_error on the shipped library.
    // Replace the plug-in's random bytes. The function fills the buffer and
    // returns true, or returns false to make the plug-in's random source fail.
    // An empty function restores the system source.
    void setRandomSource(std::function<bool(uint8_t* buffer, size_t length)> source);
    // A repeatable stream of bytes from a seed (not for real keys).
    void setSeededRandom(uint64_t seed);
    // Replace the plug-in's clock (seconds since 1970); empty = system clock.
    void setClock(std::function<int64_t()> clock);

private:
    static int randomThunk(void* context, void* buffer, size_t length);
    static int64_t clockThunk(void* context);

    std::filesystem::path sourceFile_;
    std::filesystem::path privateCopy_;
    void* handle_ = nullptr;
    QueryPlugInfoFn query_ = nullptr;
    PluginLoadFn load_ = nullptr;
    PluginUnloadFn unload_ = nullptr;
    CvSetRandomSourceFn setRandom_ = nullptr;
    CvSetClockFn setClock_ = nullptr;
    std::function<bool(uint8_t*, size_t)> random_;
    std::function<int64_t()> clock_;
};

}  // namespace cvhost

#endif
