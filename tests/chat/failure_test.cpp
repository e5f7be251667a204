// The chat program when things go wrong: a peer that vanishes, a port that is
// taken, a plug-in that cannot be loaded, and a peer that sends broken or
// oversized frames. Each gives a clear line; nothing crashes.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "socket.h"
#include "wire_frame.h"

namespace chat {
namespace {

class FailureTest : public ChatProcessTest {};

// A peer made of raw bytes.
class RawPeer {
public:
    // Connects to the loopback address at the given port. std::stoi throws on a string that is not
    // a number, and the cast wraps values above 65535.
    explicit RawPeer(const std::string& port) : fd_(connectTo("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), 5000)) {}

    // Writes what the socket takes within a few seconds; a peer that closed
    // early stops it.
    void write(const std::string& bytes) {
        // Counts the bytes the socket has accepted so far, so a short send resumes at bytes.data()
        // + done instead of resending from the start.
        size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            // MSG_NOSIGNAL makes a send to a peer that has already closed fail with an error
            // instead of raising SIGPIPE, which would end the whole test process.
            const ssize_t sent = send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
            } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                // Any other error, such as EPIPE or ECONNRESET after the chat program dropped the
                // connection, ends the write quietly. The test then judges the program by the line
                // it printed. The oversized case with 1 MiB of data takes this path.
                return;
            } else {
                // A send of zero bytes or a retryable error waits up to 100 ms for the socket to
                // become writable, so the loop does not spin. The 5-second deadline still bounds
                // the whole write.
                pollfd writable{fd_.get(), POLLOUT, 0};
                poll(&writable, 1, 100);
            }
        }
    }
    // Drops the descriptor through Fd::reset. The "cut off in a frame" case relies on this to end
    // the stream while the chat program is inside a frame.
    void close() { fd_.reset(); }

    // True when the other side closes the connection within the time.
    bool closedByOtherSide() {
        // Bytes the chat program sends are read and thrown away. Only end of stream or a reset
        // decides the result.
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{fd_.get(), POLLIN, 0};
            // A poll timeout or error simply retries until the 10-second deadline.
            if (poll(&readable, 1, 100) <= 0) {
                continue;
            }
            const ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
            // recv returns 0 on an orderly close. ECONNRESET covers a close that the kernel
            // reports as a reset, for example when unread data was pending. Data or other errors
            // keep the loop going.
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
        // Ten seconds passed without end of stream, so the other side kept the connection open.
        return false;
    }

private:
    Fd fd_;
};

// Kills each side in turn with SIGKILL, so neither gets a chance to close cleanly. The survivor
// learns of the loss only from its socket and must keep running.
TEST_F(FailureTest, APeerThatVanishesLeavesTheOtherSideRunning) {
    // startPair returns a listener and a connector that are already connected, together with the
    // listening port as a string.
    const Pair pair = startPair("alice", "bob");
    ChildProcess& alice = pair.listener;
    ChildProcess& bob = pair.connector;
    const std::string& port = pair.port;

    // One peer at a time: a second caller is turned away.
    RawPeer intruder(port);
    // The listener already has bob, so this second connection must be logged as turned away and
    // then closed, which closedByOtherSide confirms.
    waitLine(alice, "[info] turned away a connection from 127.0.0.1:");
    EXPECT_TRUE(intruder.closedByOtherSide());

    bob.signal(SIGKILL);
    waitLine(alice, "[info] bob is gone: ");
    // After losing its peer, the listener waits on the same port again. The restart of bob below
    // depends on this.
    waitLine(alice, "[info] waiting for a peer on 127.0.0.1:" + port);
    type(alice, "jest tu kto?");
    // Without a peer, a typed line is refused with an error rather than queued.
    waitLine(alice, "[error] nobody to send to yet; message not sent");

    // The listener takes the next peer and the chat works again.
    ChildProcess& bobAgain = start("bob", {"--connect", port});
    meet(alice, bobAgain);
    type(alice, "witaj z powrotem");
    waitLine(bobAgain, "[chat alice] alice: witaj z powrotem");

    // The side that connected survives its listener as well.
    alice.signal(SIGKILL);
    // The connector reports the lost listener and then says it is not connected. Unlike the
    // listener, it does not wait for a new peer.
    waitLine(bobAgain, "[info] alice is gone: ");
    waitLine(bobAgain, "[info] not connected any more");
    type(bobAgain, "halo?");
    waitLine(bobAgain, "[error] nobody to send to yet; message not sent");
    // The connector must still exit with status 0 after its peer vanished.
    EXPECT_EQ(quit(bobAgain), 0);
}

// A port on loopback that refuses connections: bound, never listening.
class RefusingPort {
public:
    // Binds to loopback port 0 so the kernel picks a free port, but never calls listen.
    // Connections to that port then get ECONNREFUSED, and while the object lives no other socket
    // can bind that port.
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // length is both input and output: bind reads it, and getsockname updates it.
        socklen_t length = sizeof address;
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            // getsockname reads back the port the kernel chose. If either call fails, port_ stays
            // 0 and port() yields "0".
            port_ = ntohs(address.sin_port);
        }
    }
    std::string port() const { return std::to_string(port_); }

private:
    Fd fd_;
    uint16_t port_ = 0;
};

// Runs the program once per bad setup and checks its exit status and one expected line. Status 1
// covers failures while starting up; status 2 covers command-line mistakes.
TEST_F(FailureTest, SetupFailuresEndWithAClearErrorAndStatus) {
    uint16_t takenPort = 0;
    // Port 0 lets listenOn choose a free port and report it in takenPort. Holding the Fd keeps
    // that port occupied for the whole loop, so the "port in use" case fails with EADDRINUSE.
    const Fd taken = listenOn("127.0.0.1", 0, &takenPort);
    const RefusingPort refusing;
    // The process id in the name keeps concurrent test runs from sharing the file.
    const std::filesystem::path notALibrary = std::filesystem::temp_directory_path() /
                                              ("chat-test-not-a-library-" + std::to_string(getpid()) + ".so");
    // The file exists and is readable but is not a shared library. This separates "cannot load"
    // from "cannot read".
    std::ofstream(notALibrary) << "not a library\n";
    // Cases that are not about the plug-in pass this path, so only the listed fault makes the
    // program fail.
    const std::string plugin = CHATVAULT_PLUGIN_PATH;

    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"port in use", {"--name", "a", "--listen", std::to_string(takenPort), "--plugin", plugin}, 1,
         "[error] cannot listen on 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use"},
        {"nobody listening", {"--name", "a", "--connect", refusing.port(), "--plugin", plugin}, 1,
         "[error] cannot connect to 127.0.0.1:" + refusing.port() + ": Connection refused"},
        {"no plug-in file", {"--name", "a", "--listen", "0", "--plugin", "/nonexistent/libchatvault.so"}, 1,
         "[error] cannot read plug-in file /nonexistent/libchatvault.so"},
        {"not a library", {"--name", "a", "--listen", "0", "--plugin", notALibrary.string()}, 1,
         "[error] cannot load plug-in " + notALibrary.string()},
        {"no name", {"--listen", "0"}, 2, "chatvault-chat: --name NAME is required"},
        {"bad port", {"--name", "a", "--listen", "70000"}, 2, "chatvault-chat: not a port number: 70000"},
        {"unknown option", {"--name", "a", "--listen", "0", "--colour"}, 2, "chatvault-chat: unknown option --colour"},
    };
    for (const auto& c : cases) {
        // argv[0] is the program itself; each case's arguments follow it.
        std::vector<std::string> argv{CHAT_PROGRAM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess& user = group_.start(c.name, argv);
        // The name streamed after the check identifies which case failed.
        EXPECT_EQ(group_.waitExit(user, kTimeout), c.status) << c.name;
        bool found = false;
        for (const std::string& line : user.lines()) {
            // A prefix match allows any detail after the expected text. Because found is OR-ed,
            // the line may appear anywhere in the output.
            found = found || line.starts_with(c.line);
        }
        // On failure, every line the program printed is shown, to tell a wrong message from a
        // missing one.
        EXPECT_TRUE(found) << c.name << ": no line \"" << c.line << "\" in:\n" << ::testing::PrintToString(user.lines());
    }
    // Removes the temporary file; the EXPECTs above do not abort the test, so this line is reached
    // even after a failed check.
    std::filesystem::remove(notALibrary);
}

// Sends each broken stream over its own raw connection to one listening alice. That connection
// must be dropped with a reason, and alice must keep serving later peers and keep earlier good
// messages.
TEST_F(FailureTest, BrokenAndOversizedFramesCloseOnlyThatConnection) {
    std::string port;
    ChildProcess& alice = listen("alice", &port);

    // A valid hello from "mallory", used as the first frame in the cases that must get past the
    // greeting.
    const std::string hello = encodeFrame(HelloFrame{"mallory"});
    // header plus a 32-bit big-endian length forms the 8-byte frame prefix that these cases write
    // by hand.
    const std::string header("CVC\x01", 4);
    // Written in place of a subject length, all ones marks an absent field, as the reader tests
    // for a missing text show.
    const std::string noSubject = bigEndian32(0xFFFFFFFF);
    // In the UTF-8 case, the announced 19 is 1 kind byte + 8 time bytes + 4 for the absent subject
    // + 4 text length + 2 text bytes; 0x41 cannot follow the lead byte 0xC5. In the cut-off case,
    // substr(0, 12) keeps the 8-byte prefix and 4 payload bytes.
    const struct {
        const char* name;
        std::string bytes;
        bool closeAfterwards;
        const char* reason;
    } cases[] = {
        {"another protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
         "does not start with the chat protocol's marker"},
        {"oversized, header only", header + bigEndian32(kMaxPayload + 1), false,
         "oversized frame: 33554433 bytes announced, at most 33554432 allowed"},
        {"oversized, with data", header + bigEndian32(0x7FFFFFFF) + std::string(1 << 20, 'x'), false,
         "oversized frame: 2147483647 bytes announced"},
        {"message before hello", encodeFrame(ChatFrame{0, std::nullopt, "hej"}), false, "a message before the hello"},
        {"second hello", hello + hello, false, "a second hello"},
        {"text not UTF-8",
         hello + encodeFrame(ChatFrame{0, std::nullopt, "przed"}) + header + bigEndian32(19) + "M" + std::string(8, '\0') +
             noSubject + bigEndian32(2) + "\xC5\x41",
         false, "not valid UTF-8"},
        {"cut off in a frame", hello + encodeFrame(ChatFrame{0, std::nullopt, "ucięte"}).substr(0, 12), true,
         "in the middle of a frame"},
    };
    // Every case connects anew to the same alice. She must log the connection, report the fault
    // and return to waiting before the next case starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(port);
        // Waiting for the connection line before writing ties the reported error to this
        // connection.
        waitLine(alice, "[info] connection from 127.0.0.1:");
        peer.write(c.bytes);
        // Only the truncated frame needs the close. Otherwise alice would keep waiting for the
        // rest of the frame and print nothing.
        if (c.closeAfterwards) {
            peer.close();
        }
        // In the cut-off case, alice already accepted mallory's hello, so she names the peer as
        // gone. Every other case is reported as an error from the peer's address.
        const std::string line = waitLine(alice, c.closeAfterwards ? "[info] mallory is gone: " : "[error] from 127.0.0.1:");
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        waitLine(alice, "[info] waiting for a peer");
        if (!c.closeAfterwards) {
            // In the error cases, alice closes the socket herself.
            EXPECT_TRUE(peer.closedByOtherSide());
        }
    }
    // The message before the broken one was not lost.
    EXPECT_NE(std::find(alice.lines().begin(), alice.lines().end(), "[chat mallory] mallory: przed"),
              alice.lines().end());

    // And alice still chats.
    ChildProcess& bob = start("bob", {"--connect", port});
    // After seven refused connections, a real peer is still met and can chat.
    meet(alice, bob);
    type(bob, "wszystko w porządku?");
    waitLine(alice, "[chat bob] bob: wszystko w porządku?");
    EXPECT_EQ(quit(alice), 0);
    EXPECT_EQ(quit(bob), 0);
}

}  // namespace
}  // namespace chat
