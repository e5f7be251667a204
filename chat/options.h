// Command line of chatvault-chat.
#ifndef CHAT_OPTIONS_H
#define CHAT_OPTIONS_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace chat {

struct ChatOptions {
    std::string name;
    bool listen = false;  // otherwise connect
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    bool usePlugin = true;
    std::optional<std::filesystem::path> plugin;  // empty: the one beside the program
    bool wire = false;
    int connectTimeoutMs = 10000;
};

struct ShowUsage {};  // --help

struct UsageError {
    std::string message;
};

using ParsedOptions = std::variant<ChatOptions, ShowUsage, UsageError>;

ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usageText();

}  // namespace chat

#endif
