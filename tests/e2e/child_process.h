#pragma once
// Runs a program as a child process for end-to-end tests: its own argument
// list, a clean environment, a working folder, standard output and error
// captured, and a bounded wait.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tw::e2e {

struct ChildOptions {
    std::vector<std::string> args;              // args[0] is the program path
    std::map<std::string, std::string> env;     // the whole environment of the child
    std::string cwd;                            // working folder ("" = inherit)
    bool stdout_to_closed_pipe = false;         // standard output is a pipe nobody reads
};

struct ChildResult {
    bool exited = false;   // exited normally (else killed by a signal or timed out)
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> status_lines() const;  // lines starting with "@tw "
};

class Child {
public:
    explicit Child(ChildOptions options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start();
    pid_t pid() const { return pid_; }
    // What the child wrote to its standard output so far.
    std::string out_so_far() const;
    // Waits at most timeout_ms; a child still running then is killed.
    ChildResult wait(int timeout_ms);

private:
    ChildOptions options_;
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

ChildResult run_child(ChildOptions options, int timeout_ms = 30000);

// A fresh folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace tw::e2e
