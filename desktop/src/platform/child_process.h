#pragma once
// Child processes of the shell: a program started with an argument list, extra
// environment, a working folder and chosen standard streams; its status queried
// without waiting, ended, or waited for. A child inherits only its standard
// streams (fds 0-2): no other descriptor of the shell reaches it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw::shell {

// Where one standard stream of the child goes.
enum class ChildStream {
    null_device,  // /dev/null
    inherit,      // the shell's own
    pipe,         // a new pipe whose other end the shell keeps (standard output only)
    file,         // a descriptor the caller gives (standard input or standard error)
};

struct ChildCommand {
    std::filesystem::path program;
    bool search_path = false;  // a bare name is looked up on PATH
    std::vector<std::string> args;  // after the program's own name
    // Added to the shell's environment; each replaces an inherited value of its name.
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::optional<std::filesystem::path> cwd;
    ChildStream stdin_to = ChildStream::null_device;
    ChildStream stdout_to = ChildStream::null_device;
    ChildStream stderr_to = ChildStream::null_device;
    int stdin_fd = -1;         // for ChildStream::file; the caller keeps (and closes) its own copy
    int stderr_fd = -1;        // the same, for standard error
    bool new_session = false;  // the child leads a session of its own (no terminal, no process group of ours)
    // The child leads a process group of its own in the shell's session, so what
    // a terminal sends to the shell's job (Ctrl+C, hang-up) does not reach it.
    // A new session gives one anyway.
    bool own_process_group = false;
};

// How a child ended.
struct ChildExit {
    bool signaled = false;
    int code = 0;    // the exit code (0..255) when it exited
    int signal = 0;  // the signal number when a signal ended it
};

// "No such file or directory (os error 2)": the system's text for an error number.
std::string system_error_text(int error_number);

class ChildProcess {
public:
    // Starts `command`. On failure: nothing, and `error` holds the system's text.
    static std::optional<ChildProcess> spawn(const ChildCommand& command, std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the shell's handles; a running child is left running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The shell's end of the standard-output pipe, handed over once (-1 after,
    // or without a pipe). The caller owns and closes it.
    int take_stdout();

    enum class Status { running, ended, query_failed };
    // Asks without waiting. Once ended, `exit()` holds how.
    Status try_wait(std::string* error = nullptr);
    // Waits until the child has ended; false when the wait itself fails.
    bool wait(std::string* error = nullptr);
    const std::optional<ChildExit>& exit() const { return exit_; }

    // Ends the child at once (SIGKILL). False, with the reason, when it has
    // already been reaped (its pid may belong to someone else by then) or the
    // signal cannot be sent.
    bool kill(std::string* error = nullptr);

private:
    ChildProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
    void record(int wait_status);

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::optional<ChildExit> exit_;
};

}  // namespace tw::shell
