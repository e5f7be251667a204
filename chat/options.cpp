/*
 * Turns the messenger's command-line words into ChatOptions, a request for the usage text, or a
 * UsageError with its message. parseOptions returns at the first bad word; once all words are
 * read, it checks the name, the role and the plug-in flags. usageText holds the help that main
 * prints for --help or after an error.
 */
#include "options.h"

#include <charconv>

#include "wire_frame.h"

namespace chat {
namespace {

// Accepts only whole decimal text in 0..65535. For example, "8080" gives 8080, while "80x", "-1"
// and "70000" give std::nullopt; a sign fails because the value is unsigned.
std::optional<uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::string usageText() {
    return "usage: chatvault-chat --name NAME (--listen PORT | --connect PORT) [options]\n"
           "\n"
           "A terminal messenger for two: one copy listens, the other connects.\n"
           "\n"
           "  --name NAME        how the other user sees you (1 to 64 bytes)\n"
           "  --listen PORT      wait for the other user on PORT (0 picks a free port)\n"
           "  --connect PORT     connect to the other user's PORT\n"
           "  --address ADDR     address to listen on or connect to (default 127.0.0.1)\n"
           "  --plugin PATH      the chatVault plug-in to load (default: libchatvault.so\n"
           "                     beside this program or in the folder above it)\n"
           "  --no-plugin        run as a plain messenger, without chatVault\n"
           "  --wire             show the raw wire texts from the start (/wire toggles)\n"
           "  --help             this text\n"
           "\n"
           "Type a line to send it. Commands: /help, /menu, /menu N, /status, /log,\n"
           "/wire, /quit. A line starting with // sends the text from its second slash.\n";
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ChatOptions options;
    bool haveRole = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takesValue = arg == "--name" || arg == "--listen" || arg == "--connect" || arg == "--address" ||
                                arg == "--plugin";
        // Checked before the branches read args[++i], so "--name" as the last word reports a
        // missing value instead of reading past the end.
        if (takesValue && i + 1 >= args.size()) {
            return UsageError{arg + " needs a value"};
        }
        // --help returns at once, and the words after it are not examined.
        if (arg == "--help" || arg == "-h") {
            return ShowUsage{};
        } else if (arg == "--name") {
            options.name = args[++i];
        } else if (arg == "--listen" || arg == "--connect") {
            // A second --listen or --connect is refused, even when it repeats the first.
            if (haveRole) {
                return UsageError{"give one of --listen and --connect, once"};
            }
            haveRole = true;
            options.listen = arg == "--listen";
            const auto port = parsePort(args[++i]);
            // Port 0 is allowed only for listening, where it picks a free port; connecting to port
            // 0 is refused.
            if (!port || (!options.listen && *port == 0)) {
                return UsageError{"not a port number: " + args[i]};
            }
            options.port = *port;
        } else if (arg == "--address") {
            options.address = args[++i];
        } else if (arg == "--plugin") {
            options.plugin = args[++i];
        } else if (arg == "--no-plugin") {
            options.usePlugin = false;
        } else if (arg == "--wire") {
            options.wire = true;
        } else {
            return UsageError{"unknown option " + arg};
        }
    }
    if (options.name.empty()) {
        return UsageError{"--name NAME is required"};
    }
    // A non-empty result from nameProblem is the message that describes what is wrong with the
    // name.
    if (const std::string problem = nameProblem(options.name); !problem.empty()) {
        return UsageError{problem};
    }
    if (!haveRole) {
        return UsageError{"give --listen PORT or --connect PORT"};
    }
    // Checked after the loop, so the two flags conflict in either order.
    if (options.plugin && !options.usePlugin) {
        return UsageError{"--plugin and --no-plugin exclude each other"};
    }
    return options;
}

}  // namespace chat
