/*
 * Turns an address and port into a TCP socket for listening, connecting out or accepting, each
 * wrapped in an Fd that closes it. listenOn and connectTo both resolve the endpoint with
 * getaddrinfo, then try each candidate in the order returned, keeping the latest failure's reason
 * so the thrown NetError can name it. Every socket handed back is non-blocking and close-on-exec
 * with capped kernel buffers, and connected and accepted ones also set TCP_NODELAY so short chat
 * lines are not held back.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace chat {
namespace {

// Lets unique_ptr free the whole getaddrinfo list, so every exit from resolve's callers, throws
// included, releases it.
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The port is passed as a decimal string with AI_NUMERICSERV, so no service-name lookup happens.
// getaddrinfo reports failure through its return code, not errno, hence gai_strerror.
AddrInfoList resolve(const std::string& address, uint16_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw NetError("cannot resolve address " + address + ": " + gai_strerror(rc));
    }
    return AddrInfoList(found);
}

// The kernel's buffers for a chat connection, each way. Loopback and LAN
// throughput need far less; a larger buffer only lets the sender run ahead of
// the receiver by more, and a key offer queued behind that backlog is answered
// that much later. What the peer does not take yet waits in the program,
// where it holds back further input (see ChatApp).
constexpr int kSocketBufferBytes = 128 * 1024;

// Results are unchecked: a refused setting leaves the socket with the kernel's default buffers,
// which still works.
void limitBuffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
}

void setNonBlocking(int fd) {
    // Read, then write back with O_NONBLOCK added, so flags already set stay set.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw NetError(std::string("cannot make a socket non-blocking: ") + std::strerror(errno));
    }
}

// An unknown family keeps host "?" and port 0, giving "?:0"; an IPv6 host contains ':' and so
// comes out bracketed.
std::string describe(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return formatEndpoint(host, port);
}

// Connects one candidate address, waiting at most timeoutMs; on failure
// *error says why.
Fd tryConnect(const addrinfo& candidate, int timeoutMs, std::string* error) {
    Fd fd(socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol));
    if (!fd.valid()) {
        *error = std::strerror(errno);
        return Fd();
    }
    // Non-blocking before connect, so connect returns EINPROGRESS at once and the wait below is
    // bounded by timeoutMs, not the kernel's own timeout.
    setNonBlocking(fd.get());
    limitBuffers(fd.get());
    // Immediate success is possible, for instance on loopback.
    if (connect(fd.get(), candidate.ai_addr, candidate.ai_addrlen) == 0) {
        return fd;
    }
    if (errno != EINPROGRESS) {
        *error = std::strerror(errno);
        return Fd();
    }
    // Writable means the handshake ended either way; SO_ERROR below tells which.
    pollfd pending{fd.get(), POLLOUT, 0};
    int ready = 0;
    // An interrupted poll starts over with the full timeout.
    do {
        ready = poll(&pending, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *error = "no answer within " + std::to_string(timeoutMs / 1000) + " s";
        return Fd();
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    // A failed poll and a failed getsockopt both leave their reason in errno.
    if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        *error = std::strerror(errno);
        return Fd();
    }
    if (soError != 0) {
        *error = std::strerror(soError);
        return Fd();
    }
    return fd;
}

}  // namespace

void Fd::reset(int fd) {
    // Only a valid descriptor is closed; the default -1 makes reset() just release.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::string formatEndpoint(const std::string& address, uint16_t port) {
    // Any colon marks IPv6, which is bracketed so the port separator stays unambiguous: "::1" with
    // 5000 gives "[::1]:5000".
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Fd listenOn(const std::string& address, uint16_t port, uint16_t* boundPort) {
    const AddrInfoList list = resolve(address, port, true);
    std::string error = "no usable address";
    for (const addrinfo* candidate = list.get(); candidate != nullptr; candidate = candidate->ai_next) {
        Fd fd(socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol));
        if (!fd.valid()) {
            error = std::strerror(errno);
            continue;
        }
        // Lets a restarted chat take its port back while old connections
        // linger in TIME_WAIT; a port another program listens on stays taken.
        const int yes = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections inherit the sizes.
        limitBuffers(fd.get());
        // A backlog of 4 is enough for a two-party chat; bind and listen share one error path.
        if (bind(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(fd.get(), 4) != 0) {
            error = std::strerror(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // Reads back the port the kernel chose when port was 0.
        if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            error = std::strerror(errno);
            continue;
        }
        const sockaddr* boundAddress = reinterpret_cast<const sockaddr*>(&bound);
        *boundPort = boundAddress->sa_family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(boundAddress)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(boundAddress)->sin_port);
        // Set only after every step that can fail, so a failed candidate's Fd simply closes.
        setNonBlocking(fd.get());
        return fd;
    }
    // error holds the last candidate's reason.
    throw NetError("cannot listen on " + formatEndpoint(address, port) + ": " + error);
}

Fd connectTo(const std::string& address, uint16_t port, int timeoutMs) {
    const AddrInfoList list = resolve(address, port, false);
    std::string error = "no usable address";
    for (const addrinfo* candidate = list.get(); candidate != nullptr; candidate = candidate->ai_next) {
        // tryConnect overwrites error on each failure, so the thrown message names the last
        // candidate's reason.
        Fd fd = tryConnect(*candidate, timeoutMs, &error);
        if (fd.valid()) {
            const int yes = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            return fd;
        }
    }
    throw NetError("cannot connect to " + formatEndpoint(address, port) + ": " + error);
}

Fd acceptFrom(const Fd& listener, std::string* peer) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // accept4 makes the socket non-blocking and close-on-exec in the same call. Any failure, not
    // only an empty queue, yields an invalid Fd.
    Fd fd(accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
        return Fd();
    }
    const int yes = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    *peer = describe(reinterpret_cast<const sockaddr*>(&from));
    return fd;
}

}  // namespace chat
