// How a fuzz target reports a broken property: a message, then abort, which
// libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cvfuzz {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "chatVault fuzz check failed: %s\n", what.c_str());
    std::abort();
}

} // namespace cvfuzz
