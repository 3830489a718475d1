/*
 * Runs a program as a child through posix_spawn, with its standard input, output and error on
 * pipes, and lets the test read, signal and reap it. The constructor keeps the parent's ends of
 * the three pipes and the child's pid. line, allErrors and closeInput act on those ends. wait and
 * waitAtMost reap the child and set pid_ to -1, which tells the destructor there is nothing left
 * to kill.
 */
#include "child_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kippotest {

Child::Child(const std::vector<std::string>& arguments, const std::string& runtimeDirectory, bool ownGroup) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipes' ends out of the child. The dup2 copies onto 0, 1 and 2 lack
    // that flag, so only those three reach it.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Any inherited XDG_RUNTIME_DIR entry is left out, 16 being the length of that prefix, so the
    // child sees only the test's value.
    std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtimeDirectory};
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) != 0) environment.emplace_back(*entry);
    std::vector<std::string> argumentCopy = arguments;
    std::vector<char*> argv, envp;
    for (auto& argument : argumentCopy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // Unlike posix_spawnp, posix_spawn does not search PATH, so arguments[0] must be a path to the
    // program.
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) std::abort();
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed in the parent, reads on output_ and errors_ see end of file
    // once the child exits.
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    for (int fd : {input_, output_, errors_})
        if (fd >= 0) ::close(fd);
}

// Reads one byte at a time so nothing after the line feed is taken from the pipe. At end of file
// it returns what it has, which is empty when nothing was left.
std::string Child::line(int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1) {
        text += c;
        if (c == '\n') break;
    }
    return text;
}

std::string Child::allErrors() {
    std::string text, piece;
    while (!(piece = line(errors_)).empty()) text += piece;
    return text;
}

void Child::closeInput() {
    ::close(input_);
    input_ = -1;
}

int Child::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::waitAtMost(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            wait();
            return -1;
        }
        ::usleep(10'000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::signal(int number) { ::kill(pid_, number); }

} // namespace kippotest
