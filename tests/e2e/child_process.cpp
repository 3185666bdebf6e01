/*
 * Captures a program's standard output and error in temporary files, so a full pipe cannot block
 * it and its output can be read while it runs. start() comes first; wait() then reaps the process,
 * sorts its end into exit code, signal or timeout, and reads both files back. The process id is
 * the shared state: above zero it means a child not yet reaped, which the destructor kills before
 * it deletes the files.
 */
#include "child_process.h"

#include "tests/support/sanitizer_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tw::e2e {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> ChildResult::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> ChildResult::status_lines() const {
    std::vector<std::string> lines;
    for (auto& l : out_lines())
        if (l.starts_with("@tw ")) lines.push_back(l);
    return lines;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tw_e2e_XXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Child::Child(ChildOptions options) : options_(std::move(options)) {}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!out_path_.empty()) unlink(out_path_.c_str());
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

bool Child::start() {
    char out_tmpl[] = "/tmp/tw_e2e_out_XXXXXX";
    char err_tmpl[] = "/tmp/tw_e2e_err_XXXXXX";
    const int out_fd = mkstemp(out_tmpl);
    const int err_fd = mkstemp(err_tmpl);
    if (out_fd < 0 || err_fd < 0) return false;
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;
    int pipe_fds[2] = {-1, -1};
    if (options_.stdout_to_closed_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;

    std::vector<std::string> env_text;
    for (const auto& [k, v] : options_.env) env_text.push_back(k + "=" + v);
    for (const auto& setting : test::sanitizer_environment()) {
        // The caller's value wins: the name before '=' is looked up in the caller's map, and the
        // setting is added only when absent.
        if (!options_.env.count(setting.substr(0, setting.find('=')))) env_text.push_back(setting);
    }
    std::vector<char*> argv, envp;
    for (auto& a : options_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Pointers are taken only once env_text is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // dup2 leaves close-on-exec off on the copy, so descriptor 1 is the one pipe end that
        // survives execve. A read end kept by the child would stop its writes from failing.
        dup2(options_.stdout_to_closed_pipe ? pipe_fds[1] : out_fd, 1);
        dup2(err_fd, 2);
        if (!options_.cwd.empty() && chdir(options_.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // Reported as an ordinary exit code: 127 for a failed execve, 126 above for the folder.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (options_.stdout_to_closed_pipe) {
        close(pipe_fds[0]);  // nobody reads: writes fail with EPIPE
        close(pipe_fds[1]);
    }
    return true;
}

ChildResult Child::wait(int timeout_ms) {
    ChildResult r;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        // Checked after waitpid, so a child that has already ended counts as ended even with a
        // timeout of 0.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Already reaped: the system may reuse the number, so the destructor must not signal it.
    pid_ = -1;
    if (!r.timed_out && WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    return r;
}

ChildResult run_child(ChildOptions options, int timeout_ms) {
    Child child(std::move(options));
    if (!child.start()) return {};
    return child.wait(timeout_ms);
}

std::string Child::out_so_far() const { return out_path_.empty() ? std::string() : read_file(out_path_); }

}  // namespace tw::e2e
