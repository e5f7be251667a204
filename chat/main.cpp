// chatvault-chat: a terminal messenger for two users over TCP, with the
// chatVault plug-in loaded into its host.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "chat_app.h"
#include "options.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const chat::ParsedOptions parsed = chat::parseOptions(args);
    if (std::holds_alternative<chat::ShowUsage>(parsed)) {
        std::fputs(chat::usageText().c_str(), stdout);
        return 0;
    }
    if (const auto* error = std::get_if<chat::UsageError>(&parsed)) {
        std::fprintf(stderr, "chatvault-chat: %s\n\n%s", error->message.c_str(), chat::usageText().c_str());
        return 2;
    }
    chat::ChatApp app(std::get<chat::ChatOptions>(parsed));
    return app.run();
}
