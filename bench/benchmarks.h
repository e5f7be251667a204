// The benchmark groups and the figures they publish.
#pragma once

#include <cstddef>

namespace cvbench {

inline constexpr const char* kPluginFile = CHATVAULT_PLUGIN_PATH;
inline constexpr const char* kTestHooksFile = CHATVAULT_TESTHOOKS_PATH;
inline constexpr const char* kChatFile = CHATVAULT_CHAT_PATH;

// Key pairs, switching encryption on, key agreement.
void registerKeyBenchmarks();
// Messages by size, through the test host, with many contacts; memory.
void registerMessageBenchmarks();
// Two chat programs on loopback, with and without the plug-in.
void registerChatBenchmarks();
// Releases what the message benchmarks keep for the whole process (the
// large registries); called before the program ends.
void releaseMessageWorlds();

// Message sizes in UTF-16 characters, smallest first.
inline constexpr unsigned kMessageSizes[] = {16, 100, 1024, 8192, 32768, 131072, 524288};

// Lengths of the conversations between two chat programs, shortest first.
inline constexpr size_t kChatLengths[] = {1000, 10000, 100000};

}  // namespace cvbench
