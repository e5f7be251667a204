/*
 * Starts programs as child processes, each joined to this one by two pipes, and drives them
 * without blocking. The constructor forks and execs. ProcessGroup::pump polls every output pipe
 * that is still open and hands each ready one to ChildProcess::readOutput, which cuts the bytes
 * into lines. waitFor, send and waitExit call pump in a loop until their condition or deadline
 * holds, so the output of every other child keeps being drained while the caller waits on one.
 * reap sets a child's exit status once and then keeps it; signal and the destructor check it so
 * that a reaped pid is not signalled again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace chat {
namespace {

using Clock = std::chrono::steady_clock;

// Sets the descriptor to -1 after closing it, so a second call does nothing; outputClosed and send
// read that -1 as "no pipe".
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Rounds down to whole milliseconds and clamps at 0 once the deadline has passed. For example, a
// deadline 12.7 ms away gives 12, and a past deadline gives 0, which makes poll return at once.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(std::string label, const std::vector<std::string>& argv) : label_(std::move(label)) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the raw pipe ends from surviving execv in this or any later child. The dup2
    // copies onto descriptors 0, 1 and 2 do not carry the flag, so only those stay open in the
    // program.
    if (pipe2(input, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // The pointer array is built before fork, because the child may only make async-signal-safe
    // calls. The pointers point into argv, which stays alive until the constructor returns, and
    // that is after execv in the child.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Taken before fork so the child can tell whether this process died before the death signal
    // below was set up.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        // Kept before close runs, because close may overwrite errno.
        const int error = errno;
        for (const int fd : {input[0], input[1], output[0], output[1]}) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, the death signal set above would never come, so the child
        // ends at once.
        if (getppid() != parent) {
            _exit(127);
        }
        // Standard output and standard error both go into the one output pipe, so their text
        // arrives as a single stream of lines.
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        // execv does not search PATH, so args[0] must be a path. If the call fails, the child
        // exits with 127, which the caller sees through reap.
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    inputFd_ = input[1];
    outputFd_ = output[0];
    // With non-blocking ends, read and write return EAGAIN instead of stalling, and pump and send
    // rely on that.
    fcntl(inputFd_, F_SETFL, fcntl(inputFd_, F_GETFL, 0) | O_NONBLOCK);
    fcntl(outputFd_, F_SETFL, fcntl(outputFd_, F_GETFL, 0) | O_NONBLOCK);
}

// Closing the input first lets a child that waits for end of input see it. A child not yet reaped
// is then killed and waited for with a blocking wait, so no zombie stays behind.
ChildProcess::~ChildProcess() {
    closeInput();
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    closeFd(outputFd_);
}

void ChildProcess::closeInput() { closeFd(inputFd_); }

void ChildProcess::signal(int signal) {
    if (!exitStatus_) {
        ::kill(pid_, signal);
    }
}

// Reads until the pipe would block. Each complete line moves into lines_, and the tail stays in
// partial_. For example, reads of "ab\ncd" and then "e\n" give "ab" and then "cde". End of file or
// a hard read error closes the descriptor and keeps a last line that has no line break.
void ChildProcess::readOutput() {
    char buffer[16384];
    while (outputFd_ >= 0) {
        const ssize_t got = ::read(outputFd_, buffer, sizeof buffer);
        // Nothing more to read for now; the next pump calls this again.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            if (!partial_.empty()) {
                lines_.push_back(std::move(partial_));
                partial_.clear();
            }
            closeFd(outputFd_);
            return;
        }
        partial_.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
            lines_.push_back(partial_.substr(start, end - start));
            start = end + 1;
        }
        // Drops what was consumed in one step after each read, rather than once per line.
        partial_.erase(0, start);
    }
}

// Returns true once an exit status is known. With block false, WNOHANG makes waitpid return 0 for
// a child that still runs, and that gives false. The status is cached, so later calls never wait
// on the pid again.
bool ChildProcess::reap(bool block) {
    if (exitStatus_) {
        return true;
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) {
        return false;
    }
    // For example, exit(3) gives 3, and being ended by SIGKILL (signal 9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

ProcessGroup::ProcessGroup() {
    // A child that stops reading its input must not end the parent.
    std::signal(SIGPIPE, SIG_IGN);
}

ChildProcess& ProcessGroup::start(std::string label, const std::vector<std::string>& argv) {
    // Children are held through unique_ptr, so the reference returned stays valid when children_
    // grows.
    children_.push_back(std::make_unique<ChildProcess>(std::move(label), argv));
    return *children_.back();
}

// Polls only children whose output is still open; owners maps each pollfd back to its child. With
// no pipe open it sleeps at most 10 ms, so the deadline loops of the callers do not spin.
void ProcessGroup::pump(Milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<ChildProcess*> owners;
    for (const auto& child : children_) {
        if (child->outputFd_ >= 0) {
            fds.push_back({child->outputFd_, POLLIN, 0});
            owners.push_back(child.get());
        }
    }
    if (fds.empty()) {
        std::this_thread::sleep_for(std::min(timeout, Milliseconds(10)));
        return;
    }
    // A timeout or a poll error returns without reading; each caller checks its own deadline
    // again.
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
        return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        // POLLHUP and POLLERR also set revents, so a closed pipe reaches readOutput, which sees
        // end of file and closes it.
        if (fds[i].revents != 0) {
            owners[i]->readOutput();
        }
    }
}

std::optional<size_t> ProcessGroup::waitFor(ChildProcess& child, const std::function<bool(const std::string&)>& match,
                                            Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Scans only from the cursor. Setting the cursor past the match also passes over the lines
        // that did not match before it, so no line is matched twice. Lines already received are
        // found even with a zero timeout.
        for (size_t i = child.cursor_; i < child.lines_.size(); ++i) {
            if (match(child.lines_[i])) {
                child.cursor_ = i + 1;
                return i;
            }
        }
        // With the output closed, no new line can arrive, so further waiting is pointless.
        if (child.outputClosed() || Clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(Milliseconds(remainingMs(deadline)));
    }
}

std::optional<size_t> ProcessGroup::waitForPrefix(ChildProcess& child, std::string_view prefix, Milliseconds timeout) {
    return waitFor(child, [prefix](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

// Writes the line and its line break in pieces. On a full pipe (EAGAIN) it pumps for 5 ms, so a
// child that is blocked writing its own output can drain and go on reading. Because the
// constructor ignores SIGPIPE, a child that closed its input shows up here as a failed write
// (false), not as a signal.
bool ProcessGroup::send(ChildProcess& child, std::string_view line, Milliseconds timeout) {
    const std::string data = std::string(line) + "\n";
    const auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < data.size()) {
        // closeInput may have been called on this child earlier.
        if (child.inputFd_ < 0) {
            return false;
        }
        const ssize_t wrote = ::write(child.inputFd_, data.data() + done, data.size() - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        pump(Milliseconds(5));
    }
    return true;
}

// First polls reap without blocking and pumps in slices of up to 20 ms. It then drains output
// until the pipe closes or the deadline passes, and returns the status even if that drain ran out
// of time.
std::optional<int> ProcessGroup::waitExit(ChildProcess& child, Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!child.reap(false)) {
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(Milliseconds(std::min(remainingMs(deadline), 20)));
    }
    // Whatever it printed last is still in the pipe.
    while (!child.outputClosed() && Clock::now() < deadline) {
        pump(Milliseconds(std::min(remainingMs(deadline), 20)));
    }
    return child.exitStatus_;
}

std::string programDirectory() {
    std::error_code error;
    // On Linux, /proc/self/exe links to the running program; if it cannot be read, the current
    // folder "." is used.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

}  // namespace chat
