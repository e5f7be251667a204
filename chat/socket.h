// TCP sockets for the chat program: an owned descriptor, listening,
// connecting and accepting. Every failure is a NetError whose text can be
// shown to the user as it stands.
#ifndef CHAT_SOCKET_H
#define CHAT_SOCKET_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace chat {

class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Closes the descriptor it owns. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// "127.0.0.1:5000", "[::1]:5000".
std::string formatEndpoint(const std::string& address, uint16_t port);

// A non-blocking socket listening on address:port; port 0 picks a free port,
// which *boundPort receives.
Fd listenOn(const std::string& address, uint16_t port, uint16_t* boundPort);

// A non-blocking socket connected to address:port, waiting at most timeoutMs
// for the connection.
Fd connectTo(const std::string& address, uint16_t port, int timeoutMs);

// The next waiting connection, made non-blocking, with the peer's endpoint in
// *peer; an invalid Fd when none is waiting.
Fd acceptFrom(const Fd& listener, std::string* peer);

}  // namespace chat

#endif
