// Running copies of the chat program as child processes and talking to them
// through pipes: what the demo and the tests use to play several users.
#ifndef CHAT_CHILD_PROCESS_H
#define CHAT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

using Milliseconds = std::chrono::milliseconds;

// A program run as a child: its standard input is a pipe written line by
// line, its standard output and error share one pipe read into lines. The
// child is killed if the parent dies, and by the destructor if it still runs.
class ChildProcess {
public:
    // Throws std::runtime_error when the pipes or the process cannot be made;
    // a program that cannot be executed shows as a child that exits with 127.
    ChildProcess(std::string label, const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& label() const { return label_; }
    pid_t pid() const { return pid_; }

    // Every complete line printed so far, without its line break.
    const std::vector<std::string>& lines() const { return lines_; }
    // Index of the first line not yet matched by ProcessGroup::waitFor.
    size_t cursor() const { return cursor_; }
    bool outputClosed() const { return outputFd_ < 0; }

    void closeInput();
    // Sends a signal, unless the child has already been reaped.
    void signal(int signal);
    // The exit status once the child has ended and was reaped: its exit code,
    // or 128 + the signal that ended it.
    std::optional<int> exitStatus() const { return exitStatus_; }

private:
    friend class ProcessGroup;
    void readOutput();
    bool reap(bool block);

    std::string label_;
    pid_t pid_ = -1;
    int inputFd_ = -1;
    int outputFd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t cursor_ = 0;
    std::optional<int> exitStatus_;
};

// Children whose output is taken in together, so that none stalls on a full
// pipe while the caller waits for another.
class ProcessGroup {
public:
    ProcessGroup();
    ChildProcess& start(std::string label, const std::vector<std::string>& argv);

    // Takes in whatever output is ready, waiting at most `timeout` for some.
    void pump(Milliseconds timeout);

    // Waits until `child` prints a line, from its cursor on, for which
    // `match` holds; moves the cursor past it and returns its index.
    // std::nullopt when the time runs out or the output closes first.
    std::optional<size_t> waitFor(ChildProcess& child, const std::function<bool(const std::string&)>& match,
                                  Milliseconds timeout);
    // Waits for a line that starts with `prefix`.
    std::optional<size_t> waitForPrefix(ChildProcess& child, std::string_view prefix, Milliseconds timeout);

    // Writes one line to the child's input, taking in output meanwhile so
    // that a child busy writing cannot block it. False when the child does
    // not read any more or `timeout` runs out.
    bool send(ChildProcess& child, std::string_view line, Milliseconds timeout = Milliseconds(10000));

    // Waits for the child to end, taking in its output; its exit status, or
    // std::nullopt when it still runs after `timeout`.
    std::optional<int> waitExit(ChildProcess& child, Milliseconds timeout);

private:
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

// The folder of the running program, for finding its sibling programs.
std::string programDirectory();

}  // namespace chat

#endif
