/*
 * Starts a child through posix_spawn from a ChildCommand, then follows it by pid until waitpid
 * collects its end. spawn lays out streams, folder, signals and session in the parent as file
 * actions and attributes, which take effect in the child before the program runs; the returned
 * object owns the read end of a stdout pipe, if one was asked for. try_wait and wait both store
 * the result through record, and from then on the stored exit answers them and makes kill refuse.
 * No lock guards this state, so calls on one object must not overlap between threads.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

extern char** environ;

namespace tw::shell {
namespace {

// A descriptor at 3 or above, close-on-exec, so that the child's own 0-2 never
// collide with it while its streams are set up (a shell started without a
// standard stream gets its pipes at 0, 1 or 2).
int above_standard(int fd) {
    // A negative descriptor passes through unchanged, so spawn can check both ends after moving
    // them.
    if (fd < 0 || fd > 2) return fd;
    // Takes the lowest free number from 3 up: with pipe ends at 0 and 3 and 4 free, the first
    // becomes 4 and the second stays.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Ties the spawn structures to a scope, so each early return in spawn still destroys them.
struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Inherited entries whose name is in extra_env are dropped before the new ones are appended, so an
// inherited value cannot shadow its replacement. An entry without '=' counts as a name in full.
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::set<std::string> replaced;
    for (const auto& [name, value] : command.extra_env) replaced.insert(name);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
        if (replaced.count(name)) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : command.extra_env) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

std::string system_error_text(int error_number) {
    char buffer[256];
    // This strerror_r returns the text, which may be a static string and not buffer, so only the
    // returned pointer is read.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<ChildProcess> ChildProcess::spawn(const ChildCommand& command, std::string& error) {
    SpawnParts parts;
    int pipe_fds[2] = {-1, -1};
    auto close_pipe = [&] {
        for (int& fd : pipe_fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    };

    if (command.stdout_to == ChildStream::pipe) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            error = system_error_text(errno);
            return std::nullopt;
        }
        pipe_fds[0] = above_standard(pipe_fds[0]);
        pipe_fds[1] = above_standard(pipe_fds[1]);
        if (pipe_fds[0] < 0 || pipe_fds[1] < 0) {
            error = system_error_text(errno);
            close_pipe();
            return std::nullopt;
        }
    }

    posix_spawn_file_actions_t* fa = &parts.actions;
    int rc = 0;
    // Keeps the first failure and lets later calls run, so one check after the whole setup is
    // enough. These functions return the error number and do not set errno.
    auto act = [&](int r) {
        if (rc == 0) rc = r;
    };
    // Standard input.
    // First of the three, so that a given descriptor at 1 or 2 is taken before those are replaced.
    if (command.stdin_to == ChildStream::file && command.stdin_fd >= 0) {
        // The duplicate at 0 lacks close-on-exec, so it survives into the program while the
        // original number is closed with the rest.
        act(posix_spawn_file_actions_adddup2(fa, command.stdin_fd, 0));
    } else if (command.stdin_to != ChildStream::inherit) {
        act(posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
    }
    // Standard output.
    if (command.stdout_to == ChildStream::pipe) {
        act(posix_spawn_file_actions_adddup2(fa, pipe_fds[1], 1));
    } else if (command.stdout_to != ChildStream::inherit) {
        act(posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
    }
    // Standard error.
    if (command.stderr_to == ChildStream::file && command.stderr_fd >= 0 && command.stderr_fd != 2) {
        act(posix_spawn_file_actions_adddup2(fa, command.stderr_fd, 2));
    } else if (command.stderr_to != ChildStream::inherit &&
               !(command.stderr_to == ChildStream::file && command.stderr_fd == 2)) {
        act(posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0));
    }
    // Takes effect before the program is executed, so a relative program path containing a slash
    // is resolved from this folder.
    if (command.cwd) act(posix_spawn_file_actions_addchdir_np(fa, command.cwd->c_str()));
    // Nothing but 0-2 reaches the child, whether or not its opener asked for close-on-exec.
    act(posix_spawn_file_actions_addclosefrom_np(fa, 3));

    // The child starts with no blocked and no ignored signals, whatever the shell set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session leader cannot move to another group, so a new session takes no group of its own on top.
    if (command.new_session) flags |= POSIX_SPAWN_SETSID;
    else if (command.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a group numbered by the child's own pid; it counts only when
    // POSIX_SPAWN_SETPGROUP is among the flags.
    act(posix_spawnattr_setpgroup(&parts.attr, 0));
    act(posix_spawnattr_setsigmask(&parts.attr, &none));
    act(posix_spawnattr_setsigdefault(&parts.attr, &all));
    act(posix_spawnattr_setflags(&parts.attr, flags));
    if (rc != 0) {
        error = system_error_text(rc);
        close_pipe();
        return std::nullopt;
    }

    std::vector<std::string> args;
    args.push_back(command.program.string());
    args.insert(args.end(), command.args.begin(), command.args.end());
    // argv and envp hold pointers into the strings of args and env, so those vectors must be
    // complete first and stay untouched until the spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The PATH searched is the shell's own, not one given in extra_env. A program that cannot be
    // executed is reported here too: a missing one gives rc 2.
    rc = command.search_path ? ::posix_spawnp(&pid, command.program.c_str(), fa, &parts.attr, argv.data(), envp.data())
                             : ::posix_spawn(&pid, command.program.c_str(), fa, &parts.attr, argv.data(), envp.data());
    if (rc != 0) {
        error = system_error_text(rc);
        close_pipe();
        return std::nullopt;
    }
    // The shell must drop its write end, or a reader of the pipe would never see end of file after
    // the child exits.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return ChildProcess(pid, pipe_fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      exit_(std::move(other.exit_)) {}

// Closes the pipe end held so far, but neither signals nor reaps the child held so far.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        exit_ = std::move(other.exit_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int ChildProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }

// On Linux, exit code 3 arrives as status 768 and is stored as code 3; a SIGKILL arrives as 9 and
// is stored as signal 9.
void ChildProcess::record(int wait_status) {
    ChildExit e;
    if (WIFSIGNALED(wait_status)) {
        e.signaled = true;
        e.signal = WTERMSIG(wait_status);
    } else {
        e.code = WEXITSTATUS(wait_status);
    }
    exit_ = e;
}

ChildProcess::Status ChildProcess::try_wait(std::string* error) {
    if (exit_) return Status::ended;
    // A moved-from object has pid -1, which waitpid would take as any child and so reap one
    // belonging to another object.
    if (pid_ <= 0) {
        if (error) *error = "no process";
        return Status::query_failed;
    }
    int status = 0;
    pid_t r;
    // A signal handler can interrupt the call before it has a result, so EINTR means ask again.
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Status::running;
    if (r < 0) {
        if (error) *error = system_error_text(errno);
        return Status::query_failed;
    }
    record(status);
    return Status::ended;
}

bool ChildProcess::wait(std::string* error) {
    if (exit_) return true;
    if (pid_ <= 0) {
        if (error) *error = "no process";
        return false;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (error) *error = system_error_text(errno);
        return false;
    }
    record(status);
    return true;
}

bool ChildProcess::kill(std::string* error) {
    // A reaped child's pid is free for reuse: never signal it.
    if (exit_ || pid_ <= 0) {
        if (error) *error = "the process has already ended";
        return false;
    }
    // Success means only that the signal was sent: exit_ stays empty and the pid stays taken until
    // try_wait or wait reaps the child.
    if (::kill(pid_, SIGKILL) != 0) {
        if (error) *error = system_error_text(errno);
        return false;
    }
    return true;
}

}  // namespace tw::shell
