/*
 * Owns one private copy of a plug-in library: the constructor opens it and resolves three required
 * entry points and two optional test hooks, and the destructor detaches the hooks, closes the
 * library and deletes the copy. Test hooks pass the library a static thunk with this instance's
 * address; the thunk calls the stored std::function, so the instance must stay at that address
 * while hooks are set.
 */
#include "cvhost/plugin_instance.h"

#include <stdexcept>
#include <utility>

#include "library_loader.h"

namespace cvhost {

PluginInstance::PluginInstance(const std::filesystem::path& file) : sourceFile_(file) {
    OpenedLibrary library = openPrivateCopy(file);
    handle_ = library.handle;
    privateCopy_ = std::move(library.copy);
    // A missing required symbol closes the library and removes the copy here, as no destructor
    // runs when a constructor throws; missing optional hooks stay null.
    auto resolve = [this, &file](const char* symbol, bool required) -> void* {
        void* address = findSymbol(handle_, symbol);
        if (address == nullptr && required) {
            closeLibrary(handle_);
            handle_ = nullptr;
            std::error_code ignored;
            std::filesystem::remove(privateCopy_, ignored);
            throw PluginLoadError("plug-in " + file.string() + " does not export " + symbol);
        }
        return address;
    };
    query_ = reinterpret_cast<QueryPlugInfoFn>(resolve(CV_EXPORT_QUERY_PLUG_INFO, true));
    load_ = reinterpret_cast<PluginLoadFn>(resolve(CV_EXPORT_PLUGIN_LOAD, true));
    unload_ = reinterpret_cast<PluginUnloadFn>(resolve(CV_EXPORT_PLUGIN_UNLOAD, true));
    setRandom_ = reinterpret_cast<CvSetRandomSourceFn>(resolve(CV_EXPORT_TEST_SET_RANDOM, false));
    setClock_ = reinterpret_cast<CvSetClockFn>(resolve(CV_EXPORT_TEST_SET_CLOCK, false));
}

PluginInstance::~PluginInstance() {
    if (handle_ != nullptr) {
        // The library must not call back into a std::function that is about
        // to go away, should it run anything at detach.
        if (setRandom_ != nullptr && random_) {
            setRandom_(nullptr, nullptr);
        }
        if (setClock_ != nullptr && clock_) {
            setClock_(nullptr, nullptr);
        }
        closeLibrary(handle_);
    }
    std::error_code ignored;
    // The copy is removed even when no library is open.
    std::filesystem::remove(privateCopy_, ignored);
}

const PluginInfo* PluginInstance::queryPlugInfo() const { return query_(); }

intptr_t PluginInstance::load(HostFunctions* host) const { return load_(0, host); }

intptr_t PluginInstance::unload() const { return unload_(); }

namespace {

// Stores the function and points the copy's hook at the thunk, or restores
// the copy's own source when the function is empty.
template <class Setter, class Thunk, class Function>
void installTestHook(const std::filesystem::path& file, Setter setter, Thunk thunk, void* self, Function& stored,
                     Function value) {
    if (setter == nullptr) {
        throw std::logic_error("plug-in " + file.string() + " has no test hooks");
    }
    // Stored before the setter is called, so the thunk already finds the function if the library
    // calls it at once; an empty function unhooks.
    stored = std::move(value);
    if (stored) {
        setter(thunk, self);
    } else {
        setter(nullptr, nullptr);
    }
}

}  // namespace

void PluginInstance::setRandomSource(std::function<bool(uint8_t*, size_t)> source) {
    installTestHook(sourceFile_, setRandom_, &PluginInstance::randomThunk, this, random_, std::move(source));
}

void PluginInstance::setSeededRandom(uint64_t seed) {
    // splitmix64: repeatable and well spread, which is all a test needs.
    setRandomSource([state = seed](uint8_t* buffer, size_t length) mutable {
        // State advances once per 8 bytes of each call, and byte i takes byte i % 8 of the mixed
        // value, low byte first: a 10-byte request advances state twice and uses two bytes of the
        // second value.
        for (size_t i = 0; i < length; ++i) {
            if (i % 8 == 0) {
                state += 0x9E3779B97F4A7C15ull;
            }
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            buffer[i] = static_cast<uint8_t>(z >> (8 * (i % 8)));
        }
        return true;
    });
}

void PluginInstance::setClock(std::function<int64_t()> clock) {
    installTestHook(sourceFile_, setClock_, &PluginInstance::clockThunk, this, clock_, std::move(clock));
}

int PluginInstance::randomThunk(void* context, void* buffer, size_t length) {
    auto* self = static_cast<PluginInstance*>(context);
    try {
        // Gives 1 only when a function is set and reports success; exceptions become 0 so none
        // crosses into the library.
        return self->random_ && self->random_(static_cast<uint8_t*>(buffer), length) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int64_t PluginInstance::clockThunk(void* context) {
    auto* self = static_cast<PluginInstance*>(context);
    try {
        // An unset or throwing clock reads as 0.
        return self->clock_ ? self->clock_() : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace cvhost
