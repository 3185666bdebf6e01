#pragma once
// A simulator program (tw-sim-agent, say) run as a child of the test: its
// standard output read line by line for the "name=value" lines it prints once
// it is up, or sent to a file; stopped with SIGTERM and a bounded wait.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sanitizer_env.h"

namespace tw::e2e {

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        const auto at = alphabet.find(ch);
        if (at == std::string::npos) break;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// A program with its standard output read line by line.
class Program {
public:
    // Standard output and error go to `log` when it is given (nobody reads them meanwhile).
    Program(const char* path, std::vector<std::string> args, const std::vector<std::string>& env,
            const std::string& log = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!log.empty()) {
                if (std::FILE* f = std::fopen(log.c_str(), "w")) {
                    ::dup2(::fileno(f), 1);
                    ::dup2(::fileno(f), 2);
                }
            } else {
                ::dup2(out[1], 1);
            }
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(path)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<std::string> env_copy = env;
            for (const auto& setting : test::sanitizer_environment()) {
                const std::string key = setting.substr(0, setting.find('=') + 1);
                bool given = false;
                for (const auto& e : env) given = given || e.rfind(key, 0) == 0;
                if (!given) env_copy.push_back(setting);
            }
            std::vector<char*> envp;
            for (auto& e : env_copy) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(path, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        from_ = ::fdopen(out[0], "r");
    }
    ~Program() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_) std::fclose(from_);
    }
    std::string value_of(const std::string& name) {
        char text[512];
        while (from_ && std::fgets(text, sizeof text, from_)) {
            std::string line(text);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        }
        return {};
    }
    // SIGTERM, then the exit status within the bound (-1: killed or still running).
    int stop(std::chrono::milliseconds bound) {
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    FILE* from_ = nullptr;
    bool waited_ = false;
};

}  // namespace tw::e2e
