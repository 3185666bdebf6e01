// A stand-in for the stream engine in the shell's tests. It follows a script
// the test writes, so a test decides exactly which lines the shell reads, when,
// and how the program ends; and it records what the shell gave it (arguments,
// environment, working folder, open descriptors, where its standard streams go).
//
// Folder: $TW_FAKE_ENGINE_DIR. Script: probe.script when "--probe" is among the
// arguments, else stream.script. Without a folder or a script it exits 0 at once.
// One command per line:
//   out TEXT     TEXT and a line feed on standard output
//   hex HEX      raw bytes (pairs of hex digits) on standard output
//   err TEXT     TEXT and a line feed on standard error
//   dump         writes dump-<pid>.json (see write_dump) and appends the pid to "runs"
//   touch NAME   creates the file NAME in the folder
//   await NAME   waits until the file NAME exists (at most 120 s, else exit 99)
//   sleep MS     sleeps
//   exit CODE    exits with CODE
//   raise SIG    sends itself the signal SIG
//   linger MS    leaves a child behind that holds the standard streams open for MS
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string folder;

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// Descriptors open in this process, read from /proc/self/fd without the one
// the listing itself holds.
std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return fds;
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

void write_dump(const std::vector<std::string>& argv) {
    nlohmann::json j;
    j["argv"] = argv;
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    j["env"] = env;
    char cwd[4096];
    j["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    j["fds"] = open_fds();
    j["stdin"] = link_target("/proc/self/fd/0");
    j["stdout"] = link_target("/proc/self/fd/1");
    j["stderr"] = link_target("/proc/self/fd/2");
    j["pid"] = ::getpid();
    j["processGroup"] = ::getpgrp();
    j["session"] = ::getsid(0);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int blocked = 0;
    for (int s = 1; s < 32; ++s) blocked += sigismember(&mask, s) == 1;
    j["blockedSignals"] = blocked;
    const std::string pid = std::to_string(::getpid());
    const std::string path = folder + "/dump-" + pid + ".json";
    {
        std::ofstream f(path + ".tmp");
        f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
    int fd = ::open((folder + "/runs").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, pid + "\n");
        ::close(fd);
    }
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool exists(const std::string& name) { return ::access((folder + "/" + name).c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const char* dir = std::getenv("TW_FAKE_ENGINE_DIR");
    if (!dir || !*dir) return 0;
    folder = dir;
    bool probe = false;
    for (const auto& a : args) probe = probe || a == "--probe";
    // Read whole and closed at once, so the dump sees only what the shell left open.
    std::stringstream script;
    {
        std::ifstream file(folder + (probe ? "/probe.script" : "/stream.script"));
        if (!file) return 0;
        script << file.rdbuf();
    }

    std::string line;
    while (std::getline(script, line)) {
        auto space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "out") {
            write_all(1, rest + "\n");
        } else if (word == "hex") {
            write_all(1, from_hex(rest));
        } else if (word == "err") {
            write_all(2, rest + "\n");
        } else if (word == "dump") {
            write_dump(args);
        } else if (word == "touch") {
            std::ofstream(folder + "/" + rest);
        } else if (word == "await") {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!exists(rest)) {
                if (std::chrono::steady_clock::now() > until) return 99;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (word == "exit") {
            return std::atoi(rest.c_str());
        } else if (word == "raise") {
            ::raise(std::atoi(rest.c_str()));
        } else if (word == "linger") {
            if (::fork() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
                ::_exit(0);
            }
        }
    }
    return 0;
}
