/*
 * Runs one user of the terminal messenger on a single thread. start() builds the host, loads the
 * plug-in and then either listens or connects. loop() polls the peer socket, the listener and
 * standard input, and moves the host's clock forward before and after each wait. Typed lines
 * become commands or host sends. The host's protocol sends come back through onHostSend, which
 * encodes them into the peer's unsent bytes, and flushPeer drains those bytes. Received bytes are
 * cut into frames, and onFrame hands each one to the host; showChanges then prints new transcript
 * lines, button changes and log lines. leave() gives unsent bytes a short time to go out, then
 * unloads the plug-in.
 */
#include "chat_app.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "child_process.h"
#include "terminal_text.h"

namespace chat {
namespace {

// Network class and id the host is built with in start().
constexpr char16_t kNetClass[] = u"ChatNet";
constexpr uint32_t kNetId = 1;
// What the peer's socket may owe before further sends are refused.
constexpr size_t kMaxUnsent = 64u << 20;
// A peer must send its hello within this many milliseconds of connectedAt; both pollTimeoutMs()
// and loop() watch this deadline.
constexpr int kHelloTimeoutMs = 10000;
// How long leave() waits for the socket to take the bytes still queued before it gives up on them.
constexpr int kGoodbyeFlushMs = 2000;
// Size of the stack buffer for each read in onInput() and onPeerReadable(); with kReadsPerWakeup
// at 16, one wake-up takes at most 1 MiB from the peer.
constexpr size_t kReadChunk = 64 * 1024;
// Reads per wake-up, so a peer that floods cannot starve the keyboard.
constexpr int kReadsPerWakeup = 16;

// Written only by the signal handler and read by loop(); volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t stopSignal = 0;

// Only records which signal came; the printing and the exit happen in loop(), outside the handler.
void onStopSignal(int signal) { stopSignal = signal; }

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: poll() must return so the loop sees the request.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a socket the peer closed gives an error instead of ending
    // the process; flushPeer also passes MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::filesystem::path> pluginBesideProgram() {
    const std::filesystem::path dir = programDirectory();
    // The program's own folder is tried before its parent, and the first regular file wins; an
    // error from is_regular_file is kept in `error`, so an unreadable path counts as absent.
    for (const std::filesystem::path& candidate : {dir / "libchatvault.so", dir.parent_path() / "libchatvault.so"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

// The connection to the other user. Its name and contact are known once its
// hello has arrived.
struct ChatApp::Peer {
    Fd fd;
    std::string endpoint;
    // Collects received bytes and gives out whole frames; onPeerReadable asks it whether a frame
    // was cut off and whether it failed.
    FrameReader reader;
    // Encoded frames that send() has not yet taken, starting with our hello; onHostSend keeps it
    // under kMaxUnsent.
    std::string unsent;
    // Set by the first hello. While it is empty, the hello deadline runs and chat frames are
    // refused.
    std::optional<std::string> name;
    std::optional<cvhost::Contact> contact;
    // Milliseconds of elapsedMs() when the connection began. On the connecting side loop() sets
    // it, because connectTo() runs before the loop.
    uint64_t connectedAt = 0;
};

ChatApp::ChatApp(ChatOptions options)
    : options_(std::move(options)), started_(std::chrono::steady_clock::now()), wire_(options_.wire) {}

ChatApp::~ChatApp() = default;

int ChatApp::run() {
    installSignalHandlers();
    // leave() runs even after a failed start, but an exception from start, loop or leave skips
    // whatever remains, leave included, and gives status 1.
    try {
        if (start()) {
            loop();
        }
        leave();
    } catch (const std::exception& e) {
        print("error", std::string("stopped: ") + e.what());
        status_ = 1;
    }
    return status_;
}

bool ChatApp::start() {
    host_ = std::make_unique<cvhost::Host>(options_.name, cvhost::Network{kNetClass, kNetId, 0});
    // The sink is set before the plug-in loads, so a send made while loading already goes to
    // onHostSend.
    host_->setSendSink([this](const cvhost::Message& message) { onHostSend(message); });
    if (!loadPlugin()) {
        status_ = 1;
        return false;
    }
    try {
        if (options_.listen) {
            // listenPort_ receives the port listenOn reports; every later "waiting for a peer"
            // message shows it.
            listener_ = listenOn(options_.address, options_.port, &listenPort_);
            print("info", "listening on " + formatEndpoint(options_.address, listenPort_));
        } else {
            const std::string endpoint = formatEndpoint(options_.address, options_.port);
            // The hello is only queued here; loop() sends it with its first flushPeer() call and
            // starts the hello deadline then.
            Fd fd = connectTo(options_.address, options_.port, options_.connectTimeoutMs);
            peer_ = std::make_unique<Peer>();
            peer_->fd = std::move(fd);
            peer_->endpoint = endpoint;
            peer_->unsent = encodeFrame(HelloFrame{options_.name});
            print("info", "connected to " + endpoint);
        }
    } catch (const NetError& e) {
        print("error", e.what());
        status_ = 1;
        return false;
    }
    // The hint is printed only on an interactive terminal, so piped output does not carry it.
    if (isatty(STDIN_FILENO)) {
        print("info", "type a line to send it, /help for commands");
    }
    return true;
}

bool ChatApp::loadPlugin() {
    if (!options_.usePlugin) {
        print("info", "running without the plug-in: a plain messenger");
        return true;
    }
    std::optional<std::filesystem::path> file = options_.plugin;
    if (!file) {
        file = pluginBesideProgram();
    }
    if (!file) {
        print("error", "no libchatvault.so beside this program or in the folder above it; "
                       "give --plugin PATH, or --no-plugin to chat without it");
        return false;
    }
    try {
        const intptr_t result = host_->loadPlugin(*file);
        const PluginInfo* info = host_->plugin()->queryPlugInfo();
        // Any nonzero result counts as a refusal, and start() then returns false with status 1.
        if (result != 0) {
            print("error", "the plug-in " + file->string() + " refused to start (result " + std::to_string(result) +
                               ")");
            return false;
        }
        std::string about = "plug-in loaded from " + file->string();
        // When info is null, only the path is shown. The plug-in's name and description are
        // escaped with forTerminal before printing.
        if (info != nullptr) {
            about += ": " + forTerminal(cvhost::textToUtf8(cvhost::copyText(info->name))) + ", " +
                     forTerminal(cvhost::textToUtf8(cvhost::copyText(info->description)));
        }
        print("info", about);
    } catch (const cvhost::PluginLoadError& e) {
        print("error", e.what());
        return false;
    }
    return true;
}

uint64_t ChatApp::elapsedMs() const {
    // Steady-clock time since construction, so changes to the wall clock never move the host's
    // timers.
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ChatApp::advanceClock() {
    // Two clocks: messages get the wall-clock time in seconds, while the host's virtual clock
    // follows elapsedMs().
    host_->setMessageTime(static_cast<int64_t>(std::time(nullptr)));
    host_->advanceTo(elapsedMs());
}

int ChatApp::pollTimeoutMs() const {
    // Takes the earliest of all timer due times and the pending hello deadline. Example: a timer
    // due at 12500 and a hello deadline of 3000 + 10000 = 13000, with now at 12000, give a wait of
    // 500.
    std::optional<uint64_t> wakeAt;
    for (const cvhost::Timer& timer : host_->timers()) {
        // On the first pass value_or seeds wakeAt with this timer's own time, so the first timer
        // becomes the candidate.
        wakeAt = std::min(wakeAt.value_or(timer.dueAt), timer.dueAt);
    }
    if (peer_ && !peer_->name) {
        const uint64_t helloDeadline = peer_->connectedAt + kHelloTimeoutMs;
        wakeAt = std::min(wakeAt.value_or(helloDeadline), helloDeadline);
    }
    // With no timer and no pending hello, -1 makes poll() wait until a descriptor is ready.
    if (!wakeAt) {
        return -1;
    }
    const uint64_t now = elapsedMs();
    // A time already due gives 0, so poll() returns at once; the 60000 cap keeps the int
    // conversion in range.
    return *wakeAt <= now ? 0 : static_cast<int>(std::min<uint64_t>(*wakeAt - now, 60000));
}

void ChatApp::loop() {
    if (peer_) {
        // On the connecting side, the hello deadline starts here and our hello goes out before the
        // first poll.
        peer_->connectedAt = elapsedMs();
        flushPeer();
    }
    while (!quit_) {
        // Moving the clock and printing on every pass shows whatever the timers that just fell due
        // produced.
        advanceClock();
        showChanges();
        // The host records every call with copies of its buffers, AES keys
        // included; a long chat keeps none of them.
        host_->clearCalls();
        // Checked on every pass, so an interrupted poll() lands here through the EINTR continue.
        if (stopSignal != 0) {
            print("info", stopSignal == SIGINT ? "interrupted" : "terminated");
            break;
        }
        // After closePeer, continue starts a fresh pass with no peer, so the peer's socket is no
        // longer polled.
        if (peer_ && !peer_->name && elapsedMs() >= peer_->connectedAt + kHelloTimeoutMs) {
            closePeer("the other side sent no hello within " + std::to_string(kHelloTimeoutMs / 1000) + " s");
            continue;
        }

        std::vector<pollfd> fds;
        // The descriptor is kept from before the wait, so the dispatch below can tell whether the
        // peer it polled is still the current one.
        const int peerFd = peer_ ? peer_->fd.get() : -1;
        if (peer_) {
            // POLLOUT is asked for only while bytes wait; a writable socket would otherwise wake
            // poll() on every pass.
            fds.push_back({peerFd, static_cast<short>(POLLIN | (peer_->unsent.empty() ? 0 : POLLOUT)), 0});
        }
        if (listener_.valid()) {
            fds.push_back({listener_.get(), POLLIN, 0});
        }
        if (inputOpen_) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        }
        const int ready = poll(fds.data(), fds.size(), pollTimeoutMs());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            print("error", std::string("poll failed: ") + std::strerror(errno));
            status_ = 1;
            break;
        }
        // The clock moves again after the wait, so the handlers below work with the current time.
        advanceClock();
        for (const pollfd& fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            if (fd.fd == peerFd) {
                // Checked again before each step: the one before may have
                // closed the connection.
                if (peer_ && peer_->fd.get() == peerFd && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
                    onPeerReadable();
                }
                if (peer_ && peer_->fd.get() == peerFd && (fd.revents & POLLOUT)) {
                    flushPeer();
                }
            } else if (fd.fd == listener_.get()) {
                onAccept();
            } else {
                // Any other ready entry is standard input, the last descriptor that can be in fds.
                onInput();
            }
        }
    }
}

void ChatApp::leave() {
    if (peer_ && !peer_->unsent.empty()) {
        // Whatever was typed last still goes out, if the peer takes it soon.
        const uint64_t deadline = elapsedMs() + kGoodbyeFlushMs;
        // Waits for the socket to become writable within the time left; a poll timeout or error
        // ends the wait, and flushPeer may also close the peer.
        while (peer_ && !peer_->unsent.empty() && elapsedMs() < deadline) {
            pollfd fd{peer_->fd.get(), POLLOUT, 0};
            if (poll(&fd, 1, static_cast<int>(deadline - elapsedMs())) <= 0) {
                break;
            }
            flushPeer();
        }
        if (peer_ && !peer_->unsent.empty()) {
            print("error", "the last " + std::to_string(peer_->unsent.size()) + " bytes could not be sent");
        }
    }
    // With peer_ gone, any send the host makes during unloading is refused by onHostSend.
    peer_.reset();
    listener_.reset();
    if (host_ && host_->plugin() != nullptr) {
        host_->unloadPlugin();
        // Prints the notices and log lines the unload produced.
        showChanges();
        print("info", "plug-in unloaded");
    }
    print("info", "bye");
}

// ---- Terminal ---------------------------------------------------------------

void ChatApp::onInput() {
    // Reads one chunk from standard input and splits it into lines. Example: "ab\ncd" sends "ab"
    // and keeps "cd" in input_ until a later read brings its newline.
    char buffer[kReadChunk];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    // End of input, or a read error other than EINTR or EAGAIN: a last line without a newline is
    // still handled unless it is being skipped, and then the program quits.
    if (got <= 0) {
        inputOpen_ = false;
        if (!input_.empty() && !skippingLongLine_) {
            onLine(input_);
        }
        input_.clear();
        quit_ = true;
        return;
    }
    std::string_view data(buffer, static_cast<size_t>(got));
    // Stops at quit_, so lines after a /quit in the same chunk are dropped.
    while (!data.empty() && !quit_) {
        const size_t end = data.find('\n');
        const std::string_view piece = data.substr(0, end);
        if (!skippingLongLine_) {
            input_ += piece;
        }
        // Once a line passes kMaxLineBytes it is thrown away, and skippingLongLine_ discards the
        // rest of it up to the next newline, which clears the flag.
        if (input_.size() > kMaxLineBytes) {
            print("error", "line longer than " + std::to_string(kMaxLineBytes) + " bytes; not sent");
            input_.clear();
            skippingLongLine_ = true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        if (!skippingLongLine_) {
            // The clear gives input_ a defined empty state after the move, ready for the next
            // line.
            const std::string line = std::move(input_);
            input_.clear();
            onLine(line);
        }
        skippingLongLine_ = false;
        data.remove_prefix(end + 1);
    }
}

void ChatApp::onLine(std::string_view line) {
    // Drops a carriage return, so lines ending in CRLF are handled like lines ending in LF.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return;
    }
    // A doubled slash escapes a leading slash: "//x" sends "/x".
    if (line.starts_with("//")) {
        sendTyped(line.substr(1));
    } else if (line.front() == '/') {
        const size_t space = line.find(' ');
        // The command runs up to the first space, and the argument is the rest without its leading
        // spaces: "/menu  2" gives "menu" and "2".
        const std::string_view command = line.substr(1, space == std::string_view::npos ? line.npos : space - 1);
        std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        while (!argument.empty() && argument.front() == ' ') {
            argument.remove_prefix(1);
        }
        runCommand(command, argument);
    } else {
        sendTyped(line);
    }
    // Sends at once whatever the line queued, without waiting for POLLOUT.
    if (peer_) {
        flushPeer();
    }
    // Prints the echoed line or any notice the plug-in added for it.
    showChanges();
}

void ChatApp::runCommand(std::string_view command, std::string_view argument) {
    if (command == "help") {
        print("info", "type a line to send it; //text sends \"/text\"");
        print("info", "/menu        the contact menu of the peer, numbered");
        print("info", "/menu N      pick item N of that menu");
        print("info", "/status      who you talk to, the chat window's button, the wire view");
        print("info", "/log         the plug-in's log so far");
        print("info", "/wire        show or hide the raw texts on the wire (/wire on, /wire off)");
        print("info", "/quit        leave (so does the end of input)");
    } else if (command == "menu") {
        menu(argument);
    } else if (command == "status") {
        status();
    } else if (command == "log") {
        const std::vector<std::string> lines = host_->logLines();
        print("info", lines.empty() ? "the plug-in's log is empty"
                                    : "the plug-in's log so far, " + std::to_string(lines.size()) + " lines:");
        for (const std::string& line : lines) {
            print("log", forTerminal(line));
        }
    } else if (command == "wire") {
        if (argument == "on" || argument == "off") {
            // On or off sets the wire view; /wire alone toggles it.
            wire_ = argument == "on";
        } else if (argument.empty()) {
            wire_ = !wire_;
        } else {
            print("error", "/wire takes on, off or nothing");
            return;
        }
        print("info", wire_ ? "wire view on" : "wire view off");
    } else if (command == "quit") {
        quit_ = true;
    } else {
        print("error", "unknown command /" + forTerminal(command) + "; /help lists the commands");
    }
}

void ChatApp::sendTyped(std::string_view text) {
    const cvhost::Contact* contact = peerContact();
    if (contact == nullptr) {
        print("error", "nobody to send to yet; message not sent");
        return;
    }
    // Lines that are not valid UTF-8 or that hold a NUL byte never reach the host.
    if (!isValidUtf8(text) || text.find('\0') != std::string_view::npos) {
        print("error", "the line is not valid UTF-8 text (is the terminal set to UTF-8?); not sent");
        return;
    }
    const size_t before = host_->transcript(*contact).size();
    const cvhost::EventOutcome outcome = host_->userSend(*contact, text);
    // If the host took the send but the transcript did not grow, the plug-in is holding the
    // message.
    if (outcome.taken && host_->transcript(*contact).size() == before) {
        print("info", "the plug-in holds the message until the key agreement ends");
    }
}

void ChatApp::menu(std::string_view argument) {
    const cvhost::Contact* contact = peerContact();
    if (contact == nullptr) {
        print("error", "no contact menu: nobody is connected");
        return;
    }
    // name is always set when a contact exists, because the hello sets both.
    const std::string tag = "menu " + peer_->name.value();
    // The menu is read again on each call, so the numbers match the items registered right now.
    const std::vector<cvhost::ShownMenuItem> items = host_->openContactMenu(*contact);
    const auto caption = [&](size_t i) {
        const cvhost::OptionalText& text = items[i].caption;
        return std::to_string(i + 1) + ". " + forTerminal(cvhost::toUtf8(text ? *text : items[i].itemId));
    };
    if (argument.empty()) {
        for (size_t i = 0; i < items.size(); ++i) {
            print(tag, caption(i));
        }
        if (items.empty()) {
            print(tag, "(no items)");
        }
        return;
    }
    size_t pick = 0;
    const bool number = std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Only digit strings shorter than six characters are parsed, so stoul can neither throw nor
    // overflow. Anything else leaves pick at 0, which is refused; "/menu 3" on a two-item menu is
    // refused too.
    if (number && argument.size() < 6) {
        pick = std::stoul(std::string(argument));
    }
    if (pick < 1 || pick > items.size()) {
        print("error", "the menu has no item " + forTerminal(argument) + "; /menu lists it");
        return;
    }
    print(tag, "picked " + caption(pick - 1));
    host_->clickMenuItem(*contact, items[pick - 1].itemId);
}

void ChatApp::status() {
    print("status", "you are " + options_.name + (host_->plugin() != nullptr ? ", with the plug-in"
                                                                           : ", without the plug-in"));
    if (peer_ && peer_->name) {
        print("status", "chatting with " + *peer_->name + " (" + peer_->endpoint + ")");
        const Window& window = windowOf(*peer_->name);
        print("status", window.button ? "the chat window carries the button \"Rozmowa szyfrowana\""
                                      : "the chat window carries no button");
    } else if (peer_) {
        print("status", "connected to " + peer_->endpoint + ", waiting for its hello");
    } else if (listener_.valid()) {
        print("status", "waiting for a peer on " + formatEndpoint(options_.address, listenPort_));
    } else {
        print("status", "not connected");
    }
    print("status", wire_ ? "wire view on" : "wire view off");
}

// ---- Network ----------------------------------------------------------------

const cvhost::Contact* ChatApp::peerContact() const {
    // Null until the peer's hello has arrived.
    return peer_ && peer_->contact ? &*peer_->contact : nullptr;
}

void ChatApp::onAccept() {
    std::string endpoint;
    Fd fd = acceptFrom(listener_, &endpoint);
    // An invalid descriptor means there was nothing to accept.
    if (!fd.valid()) {
        return;
    }
    // One peer at a time: a second connection is not kept while a peer exists.
    if (peer_) {
        print("info", "turned away a connection from " + endpoint + ": already chatting with " +
                          peer_->name.value_or(peer_->endpoint));
        return;
    }
    peer_ = std::make_unique<Peer>();
    peer_->fd = std::move(fd);
    peer_->endpoint = endpoint;
    // The hello deadline starts at accept, and our own hello is queued and flushed at once.
    peer_->connectedAt = elapsedMs();
    peer_->unsent = encodeFrame(HelloFrame{options_.name});
    print("info", "connection from " + endpoint);
    flushPeer();
}

void ChatApp::onPeerReadable() {
    char buffer[kReadChunk];
    // At most kReadsPerWakeup reads per call, fewer if a step closes the peer.
    for (int reads = 0; reads < kReadsPerWakeup && peer_; ++reads) {
        const ssize_t got = recv(peer_->fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        // A result of 0 is an orderly close and a negative one is an error. A hang-up before the
        // hello is what a listener busy with another peer does in onAccept.
        if (got <= 0) {
            // A frame cut off by the end of the connection is lost; say so.
            const std::string cut = peer_->reader.midFrame() ? " in the middle of a frame" : "";
            if (got == 0 && !peer_->name) {
                closePeer("the other side hung up before saying hello (is it chatting with someone else?)");
            } else {
                closePeer(got == 0 ? (cut.empty() ? "the connection was closed" : "the connection closed" + cut)
                                   : "the connection broke" + cut + ": " + std::strerror(errno));
            }
            return;
        }
        peer_->reader.feed(std::string_view(buffer, static_cast<size_t>(got)));
        // Frames are handed on until none is complete or onFrame closes the peer.
        while (peer_) {
            std::optional<Frame> frame = peer_->reader.next();
            if (!frame) {
                break;
            }
            onFrame(std::move(*frame));
        }
        // The good frames before a broken one have already been handed on when the reader's
        // failure closes the connection.
        if (peer_ && peer_->reader.failed()) {
            const std::string why = peer_->reader.error();
            print("error", "from " + peer_->endpoint + ": " + why);
            closePeer("closed after a bad frame");
            return;
        }
    }
}

void ChatApp::onFrame(Frame frame) {
    // The hello must come exactly once and before any message. Its window is created here, and the
    // host opens a chat window only the first time that name appears.
    if (auto* hello = std::get_if<HelloFrame>(&frame)) {
        if (peer_->name) {
            print("error", "from " + peer_->endpoint + ": malformed frame: a second hello");
            closePeer("closed after a bad frame");
            return;
        }
        peer_->name = hello->name;
        peer_->contact = host_->contact(hello->name);
        const bool firstTime = std::none_of(windows_.begin(), windows_.end(),
                                            [&](const Window& w) { return w.name == hello->name; });
        windowOf(hello->name);
        if (firstTime) {
            host_->openChatWindow(*peer_->contact);
        }
        print("info", "chatting with " + hello->name + " (" + peer_->endpoint + ")");
        return;
    }
    // Every frame that is not a hello is handled here as a ChatFrame.
    auto& message = std::get<ChatFrame>(frame);
    if (!peer_->name) {
        print("error", "from " + peer_->endpoint + ": malformed frame: a message before the hello");
        closePeer("closed after a bad frame");
        return;
    }
    if (wire_) {
        if (message.subject) {
            print("wire < subject", forTerminal(*message.subject));
        }
        print("wire <", forTerminal(message.text));
    }
    cvhost::Message received = host_->makeMessage(*peer_->contact, message.text,
                                                  message.subject ? message.subject->c_str() : nullptr,
                                                  CV_MSG_INCOMING | CV_MSG_CHAT);
    // The message keeps the time stamp from the peer's frame in place of the one makeMessage gave.
    received.time = message.time;
    host_->receive(received);
    showChanges();
}

void ChatApp::flushPeer() {
    // Sends until the queue is empty, the socket would block, or an error closes the peer.
    // Example: with 100 bytes queued and 60 taken, 40 remain, and POLLOUT brings them later.
    while (peer_ && !peer_->unsent.empty()) {
        const ssize_t sent = send(peer_->fd.get(), peer_->unsent.data(), peer_->unsent.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (sent < 0) {
            closePeer(std::string("the connection broke: ") + std::strerror(errno));
            return;
        }
        peer_->unsent.erase(0, static_cast<size_t>(sent));
    }
}

void ChatApp::closePeer(const std::string& why) {
    // Needs a current peer. Windows are kept, so a later peer with the same name reuses its window
    // and its shown count.
    const std::string who = peer_->name ? *peer_->name : peer_->endpoint;
    if (!peer_->unsent.empty()) {
        print("error", std::to_string(peer_->unsent.size()) + " bytes to " + who + " were not sent");
    }
    print("info", who + " is gone: " + why);
    peer_.reset();
    // A listener waits for the next peer; a connecting side stays without a peer until /quit.
    if (listener_.valid()) {
        print("info", "waiting for a peer on " + formatEndpoint(options_.address, listenPort_));
    } else {
        print("info", "not connected any more; /quit leaves");
    }
}

// The host's protocol send: called inside the host, by the plug-in or by the
// host itself. Throwing makes the send fail towards its caller.
void ChatApp::onHostSend(const cvhost::Message& message) {
    // Runs inside the host's send. Only the connected peer whose hello gave this name is accepted,
    // and the NetError makes the send fail towards its caller.
    const std::string to = cvhost::textToUtf8(message.contact.contactId);
    if (!peer_ || peer_->name != to) {
        print("error", "message to " + forTerminal(to) + " not sent: " + forTerminal(to) + " is not connected");
        throw NetError("peer not connected");
    }
    ChatFrame frame{message.time, std::nullopt, message.textUtf8()};
    if (message.subject) {
        frame.subject = message.subjectUtf8();
    }
    std::string bytes;
    try {
        bytes = encodeFrame(frame);
    } catch (const std::length_error&) {
        print("error", "message to " + to + " not sent: larger than a frame may be");
        throw;
    }
    // Bounds memory when the peer stops reading: once 64 MiB would be queued, further sends fail.
    if (peer_->unsent.size() + bytes.size() > kMaxUnsent) {
        print("error", "message to " + to + " not sent: the connection is not taking data");
        throw NetError("send buffer full");
    }
    // Only queued here; flushPeer sends it after the typed line or on POLLOUT.
    peer_->unsent += bytes;
    if (wire_) {
        if (frame.subject) {
            print("wire > subject", forTerminal(*frame.subject));
        }
        print("wire >", forTerminal(frame.text));
    }
}

// ---- Display ----------------------------------------------------------------

ChatApp::Window& ChatApp::windowOf(const std::string& name) {
    // A linear search by name that appends a window if none matches; the append can move windows_,
    // which leaves earlier references invalid.
    for (Window& window : windows_) {
        if (window.name == name) {
            return window;
        }
    }
    windows_.push_back(Window{host_->contact(name), name});
    return windows_.back();
}

void ChatApp::showChanges() {
    for (Window& window : windows_) {
        const std::vector<cvhost::Message> transcript = host_->transcript(window.contact);
        // Prints only the entries after the window's shown count, so each line appears once.
        for (size_t i = window.shown; i < transcript.size(); ++i) {
            const cvhost::Message& message = transcript[i];
            std::string text = forTerminal(message.textUtf8());
            if (message.subject) {
                text = "(" + forTerminal(message.subjectUtf8()) + ") " + text;
            }
            if (message.flags & CV_MSG_NOTICE) {
                print("notice " + window.name, text);
            } else {
                const std::string& sender = (message.flags & CV_MSG_OUTGOING) ? options_.name : window.name;
                print("chat " + window.name, sender + ": " + text);
            }
        }
        window.shown = transcript.size();

        std::optional<std::string> button;
        // When several buttons carry text, the last one wins; a line is printed only when the
        // window gains or loses a button.
        for (const cvhost::ChatButton& shown : host_->chatButtonsOf(window.contact)) {
            if (shown.buttonText) {
                button = forTerminal(cvhost::toUtf8(*shown.buttonText));
            }
        }
        if (button.has_value() != window.button) {
            window.button = button.has_value();
            print("button " + window.name, button ? "shown: " + *button : "gone");
        }
    }
    const auto& log = host_->log();
    // logShown_ counts the log lines already printed, so each line is printed once.
    for (; logShown_ < log.size(); ++logShown_) {
        print("log", forTerminal(cvhost::textToUtf8(log[logShown_].line)));
    }
}

void ChatApp::print(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushes each line, so a script reading piped output sees it at once.
    std::fflush(stdout);
}

}  // namespace chat
