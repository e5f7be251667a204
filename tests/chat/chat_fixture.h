// Runs copies of chatvault-chat as processes on loopback and waits for what
// they print; and the bytes of hand-made frames.
#ifndef CHATVAULT_TESTS_CHAT_FIXTURE_H
#define CHATVAULT_TESTS_CHAT_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace chat {

// A 32-bit value as the frame header carries it, big-endian.
inline std::string bigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

class ChatProcessTest : public ::testing::Test {
protected:
    static constexpr Milliseconds kTimeout{15000};

    // A chat user with the plug-in and the wire view on; extra arguments
    // (--no-plugin, --listen 0, --connect PORT ...) follow.
    ChildProcess& start(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv{CHAT_PROGRAM_PATH, "--name", name, "--wire"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (std::find(args.begin(), args.end(), "--no-plugin") == args.end()) {
            argv.insert(argv.end(), {"--plugin", CHATVAULT_PLUGIN_PATH});
        }
        return group_.start(name, argv);
    }

    // A listening user; *port receives the port it listens on.
    ChildProcess& listen(const std::string& name, std::string* port) {
        ChildProcess& user = start(name, {"--listen", "0"});
        const std::string line = waitLine(user, "[info] listening on ");
        *port = line.substr(line.rfind(':') + 1);
        return user;
    }

    // Two users who see each other's hello.
    void meet(ChildProcess& listener, ChildProcess& connector) {
        waitLine(connector, "[info] chatting with " + listener.label());
        waitLine(listener, "[info] chatting with " + connector.label());
    }

    struct Pair {
        ChildProcess& listener;
        ChildProcess& connector;
        std::string port;
    };
    // A listener and a user connected to it, done with their hellos.
    Pair startPair(const std::string& listenerName, const std::string& connectorName,
                   std::vector<std::string> connectorArgs = {}) {
        std::string port;
        ChildProcess& listener = listen(listenerName, &port);
        connectorArgs.insert(connectorArgs.end(), {"--connect", port});
        ChildProcess& connector = start(connectorName, connectorArgs);
        meet(listener, connector);
        return Pair{listener, connector, port};
    }

    // The next line of the user's output that starts with `prefix`. A line
    // that does not come fails the test with the user's output and ends it.
    std::string waitLine(ChildProcess& user, std::string_view prefix, Milliseconds timeout = kTimeout) {
        const auto index = group_.waitForPrefix(user, prefix, timeout);
        if (!index) {
            std::string output;
            for (const std::string& line : user.lines()) {
                output += "  " + line + "\n";
            }
            ADD_FAILURE() << user.label() << " did not print \"" << prefix << "\"; its output:\n" << output;
            throw std::runtime_error("expected output missing");
        }
        return user.lines()[*index];
    }

    // Several lines may be typed at once, joined by line breaks.
    void type(ChildProcess& user, std::string_view line, Milliseconds timeout = Milliseconds(10000)) {
        if (!group_.send(user, line, timeout)) {
            ADD_FAILURE() << user.label() << " does not read its input any more";
            throw std::runtime_error("input refused");
        }
    }

    // Lets `duration` pass while taking in every user's output.
    void idle(Milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            group_.pump(std::chrono::duration_cast<Milliseconds>(until - now));
        }
    }

    // Sends /quit and returns the exit status (-1 when it does not end).
    int quit(ChildProcess& user) {
        type(user, "/quit");
        return group_.waitExit(user, kTimeout).value_or(-1);
    }

    // Texts of the user's lines from index `from` on that start with prefix.
    static std::vector<std::string> linesFrom(const ChildProcess& user, size_t from, std::string_view prefix) {
        std::vector<std::string> out;
        for (size_t i = from; i < user.lines().size(); ++i) {
            if (user.lines()[i].starts_with(prefix)) {
                out.push_back(user.lines()[i].substr(prefix.size()));
            }
        }
        return out;
    }

    ProcessGroup group_;
};

}  // namespace chat

#endif
