// A program of ours run as a child process, with its standard input, output
// and error on pipes and the runtime directory of the test.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kippotest {

class Child {
public:
    // Starts arguments[0] with XDG_RUNTIME_DIR set to `runtimeDirectory`,
    // in this process's process group, or with `ownGroup` in one of its
    // own. A child that the test stops (SIGSTOP) needs its own: the kernel
    // hangs up (SIGHUP) every stopped process of a group that is left with
    // no member whose parent is outside it in the same session, which
    // happens to the test's group when the shell or runner that started the
    // test ends before it. The child's own group keeps such a member, the
    // child itself, for as long as this process lives.
    Child(const std::vector<std::string>& arguments, const std::string& runtimeDirectory, bool ownGroup = false);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the child if it still runs.
    ~Child();

    // Reads `fd` up to and including the next line feed.
    static std::string line(int fd);
    std::string outputLine() { return line(output_); }
    std::string errorLine() { return line(errors_); }
    // Standard error to its end.
    std::string allErrors();
    void closeInput();
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int wait();
    // The same, for a child that should end by itself: -1 when it still runs
    // after `limit`, and then it is killed.
    int waitAtMost(std::chrono::milliseconds limit);
    void signal(int number);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, errors_ = -1;
};

} // namespace kippotest

#endif
