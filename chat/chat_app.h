// One user of the terminal messenger: a host with the chatVault plug-in
// loaded (or none), one TCP peer at a time, and the terminal.
//
// Everything runs on one thread in one poll() loop over standard input, the
// listening socket and the peer's socket. The host's timers run on its
// virtual clock, which the loop keeps equal to the milliseconds elapsed on the
// monotonic clock since start; poll() waits no longer than the next timer.
//
// Output is one line per event, tagged so that scripts can read it:
//   [info] ...               the program's own news
//   [error] ...              something failed; what was lost is said
//   [chat bob] alice: text   a line of the chat window with bob
//   [notice bob] text        a notice the plug-in put into that window
//   [button bob] shown: T    the window got the plug-in's button T ("gone")
//   [menu bob] 1. Szyfruj    contact menu items, as registered
//   [log] line               a plug-in log line
//   [wire >] text            raw text sent (">") or received ("<") while the
//                            wire view is on; "[wire > subject]" for subjects
//   [status] ...             answers to /status
// Text from the peer is shown with control characters escaped.
#ifndef CHAT_CHAT_APP_H
#define CHAT_CHAT_APP_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvhost/host.h"
#include "options.h"
#include "socket.h"
#include "wire_frame.h"

namespace chat {

// Longest line the user may type or pipe in.
constexpr size_t kMaxLineBytes = 1u << 20;

class ChatApp {
public:
    explicit ChatApp(ChatOptions options);
    ~ChatApp();
    ChatApp(const ChatApp&) = delete;
    ChatApp& operator=(const ChatApp&) = delete;

    // Runs until /quit, the end of standard input, SIGINT or SIGTERM. Returns
    // the exit status: 0 after a normal end, 1 when the plug-in or the
    // network could not be set up.
    int run();

private:
    struct Peer;
    // A chat window the program opened: one per contact it has talked to.
    struct Window {
        cvhost::Contact contact;
        std::string name;
        bool button = false;
    };

    bool start();
    bool loadPlugin();
    void loop();
    uint64_t elapsedMs() const;
    int pollTimeoutMs() const;
    void advanceClock();
    void leave();

    // Terminal.
    void onInput();
    void onLine(std::string_view line);
    void runCommand(std::string_view command, std::string_view argument);
    void sendTyped(std::string_view text);
    void menu(std::string_view argument);
    void status();

    // Network.
    void onAccept();
    void onPeerReadable();
    void flushPeer();
    void onFrame(Frame frame);
    void closePeer(const std::string& why);
    void onHostSend(const cvhost::Message& message);
    const cvhost::Contact* peerContact() const;

    // Display.
    Window& windowOf(const std::string& name);
    void showChanges();
    void print(std::string_view tag, std::string_view text);
    void printLog(std::string line);

    ChatOptions options_;
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<cvhost::Host> host_;
    Fd listener_;
    uint16_t listenPort_ = 0;
    std::unique_ptr<Peer> peer_;
    std::vector<Window> windows_;
    // The last kLogKept lines of the plug-in's log, for /log.
    std::deque<std::string> logKept_;
    size_t logLines_ = 0;  // lines logged in all
    std::string input_;
    bool inputOpen_ = true;
    bool skippingLongLine_ = false;
    size_t heldLines_ = 0;  // typed lines the plug-in held since the peer last sent
    bool quit_ = false;
    bool wire_ = false;
    int status_ = 0;
};

}  // namespace chat

#endif
