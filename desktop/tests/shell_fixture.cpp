/*
 * Runs the desktop shell as a separate process against a private X display and a fake web site,
 * and lets tests watch it from outside. The certificate comes first, because FakeSite serves with
 * it and ShellProcess hands its path to the shell along with the display's name. Pages load a
 * driver script that posts results to the site, which stores them under one mutex for the tests to
 * poll. Child processes go through one spawn helper, and their output lands in files that the
 * failure messages quote. The private network must be entered while the process still has a single
 * thread, before any server starts.
 */
#include "shell_fixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sanitizer_env.h"

extern char** environ;

namespace tw::shell::testing {
namespace {

namespace fs = std::filesystem;

// Becomes true only when the new namespace's loopback interface is up, not as soon as the
// namespace exists.
std::atomic<bool> g_private_network{false};

// Writes to an existing file in a single write call, and a short write counts as failure. The
// kernel accepts an id map only as one write, so this must not become a buffered or looping
// writer.
bool write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A missing file reads as empty text, so logs can be polled before their program has created them.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at the first equals sign only, so "A=b=c" becomes A with the value "b=c". An entry
// without one is dropped.
std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

// Starts a program with the environment; standard output and error to files
// (or the null device).
// `own_group`: the program leads a process group of its own, as a terminal's job
// does, so a signal to that group never reaches this test program.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out_path = "/dev/null", const std::string& err_path = "/dev/null", int keep_fd = -1,
            bool own_group = false) {
    // The pointers refer straight into the caller's strings, which outlive the spawn call. The
    // const_cast only fits the C signature.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Filled in a second pass, once env_text has stopped growing. Short strings keep their text
    // inside the object, so a reallocation of the vector would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added, before the program starts.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);  // clears close-on-exec
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        // Group 0 means a new group numbered by the child's own pid. The value takes effect only
        // with the flag set on the next line.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    // A bare name such as "openssl" is looked up in this process's PATH, not in the PATH of the
    // environment passed on. Failure comes back as the return value, not in errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// SIGTERM, then at most `wait_ms` for the end, then SIGKILL. The end as an exit
// code (128 + N for a death by signal N), or nothing when it had to be killed.
std::optional<int> stop(pid_t& pid, int wait_ms = 2000) {
    // Besides skipping a program that never started, this keeps kill from getting 0 or -1, which
    // would signal this test's own group or every process it may reach.
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);
    int status = 0;
    std::optional<int> code;
    // The successful waitpid also reaps the child and fills status. wait_until stops at the first
    // true, so a reaped pid is not waited for again.
    if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, wait_ms)) {
        // A program that doesn't handle SIGTERM gives 128 + 15 = 143.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The caller's variable is cleared too, so stopping the same program again does nothing and
    // can't hit a reused pid.
    pid = -1;
    return code;
}

// A sanitizer's report in a program's standard error (AddressSanitizer,
// LeakSanitizer and ThreadSanitizer name themselves; UBSan says "runtime error").
bool has_sanitizer_report(const std::string& text) {
    return text.find("Sanitizer:") != std::string::npos || text.find(": runtime error:") != std::string::npos;
}

std::string tail(const std::string& text, std::size_t bytes) {
    // Keeps the end, where a failure usually shows. With 4 bytes, "abcdef" becomes "[...]cdef", so
    // a cut text is five characters longer than the limit.
    return text.size() <= bytes ? text : "[...]" + text.substr(text.size() - bytes);
}

// twCall turns a rejected call into a report as well, so a page that awaits it goes on to its next
// step after a refusal. JSON.stringify drops undefined fields but keeps null, so a command that
// returns null arrives with a null value and the text "null".
constexpr const char* kDriverScript = R"JS(
window.twReport = function (name, value) {
  return fetch('/report/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(value) });
};
window.twCall = function (name, command, args) {
  var bridge = window.__TW_IPC__;
  if (!bridge) return twReport(name, { ok: false, error: 'no bridge' });
  return bridge.invoke(command, args).then(function (value) {
    return twReport(name, { ok: true, value: value, text: JSON.stringify(value) });
  }, function (error) {
    return twReport(name, { ok: false, error: String(error) });
  });
};
window.twNext = function () {
  var next = new URLSearchParams(location.search).get('next');
  if (next) location.href = next;
};
)JS";

}  // namespace

// --- process-wide -------------------------------------------------------------

bool enter_private_network() {
    // Both ids are read before unshare: in a new user namespace without maps, the kernel reports
    // the overflow ids instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The new user namespace is what lets an ordinary user create a network namespace. The kernel
    // refuses it to a process with more than one thread.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // An unprivileged process must give up setgroups before it may write its gid map. The result
    // is not checked here, since the gid_map write fails if this was needed and didn't happen.
    write_text("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and a count. For user 1000 the line is "1000
    // 1000 1", so the process keeps its id and its files keep their owner.
    if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) return false;
    if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) return false;
    // Carries no traffic; the interface ioctls just need some socket of the new namespace.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace starts with its loopback down. The current flags are read first so
    // that IFF_UP is added to them and the others stay.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    g_private_network = ok;
    return ok;
}

bool in_private_network() { return g_private_network; }

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep. A slow condition is not interrupted and can overrun the
// deadline. Conditions may have side effects, such as reaping a child, because nothing calls them
// again after they return true.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> run_capture(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extra_env) {
    // Output goes to a file instead of a pipe, so a program that writes a lot can't block on a
    // full pipe while this waits for its end. The folder lasts until the text has been read.
    TempFolder tmp;
    auto env = current_env();
    for (const auto& [k, v] : extra_env) env[k] = v;
    const std::string out = tmp.path() + "/out";
    pid_t pid = spawn(args, env, out);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    // Output counts only with exit code 0; a non-zero exit or a death by signal discards it. There
    // is no time limit on the wait.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return read_all(out);
}

TempFolder::TempFolder() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. On
    // failure path_ stays empty, and the destructor then removes nothing.
    char tmpl[] = "/tmp/tw_shell_e2e_XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
}

TempFolder::~TempFolder() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

// --- certificate ------------------------------------------------------------

TestCertificate::TestCertificate(const std::string& folder) : cert_(folder + "/site.pem"), key_(folder + "/site.key") {
    // The key is written without a passphrase, so the servers can load it unattended. The
    // alternative names cover both loopback addresses FakeSite listens on, and localhost with its
    // subdomains.
    ok_ = run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost,DNS:*.localhost", "-keyout", key_,
                       "-out", cert_})
              .has_value() &&
          fs::exists(cert_) && fs::exists(key_);
}

// --- X display --------------------------------------------------------------

bool x_display_ready(const std::string& display_name);
std::string x_window_manager_name(const std::string& display_name);
bool read_screen_pixel(const std::string& display_name, int x, int y, int& r, int& g, int& b);

namespace {

// Together these give displays 200 to 799, well above the low numbers that desktops normally use.
constexpr int kFirstDisplay = 200;
constexpr int kDisplayCount = 600;

// Claims a display number among the fixture's own: an flock on a file of ours,
// which the kernel drops with its holder, so a test that died leaves nothing to
// take over. The number still has to win the X server's own lock, which other
// X servers on the machine (xvfb-run and the like) take.
//
// Neither the server's own choice (-displayfd) nor its listening sockets can
// decide the number here: each test has its own network namespace, where every
// abstract socket name is free, and -displayfd turns the server's lock file off.
int claim_display_number(int first_try, int& lock_fd, std::string& lock_path) {
    // Tries each number once, starting at first_try and wrapping round. After 799 comes 200 + (599
    // + 1) % 600 = 200, and a first_try of 800 also lands on 200.
    for (int i = 0; i < kDisplayCount; ++i) {
        const int n = kFirstDisplay + (first_try - kFirstDisplay + i) % kDisplayCount;
        // Skips a number whose X lock file exists, without asking whether its server still lives.
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        const std::string path = "/tmp/.tw-shell-display" + std::to_string(n) + ".flock";
        // Close-on-exec matters: an flock belongs to the open file, so a child that inherited the
        // descriptor would keep the claim after this process has gone.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // The file may have been unlinked by its last holder between our open
        // and our lock: then the lock is on a name nobody else sees.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        // The caller now owns the descriptor. The claim lasts as long as it stays open, and
        // release_display_number ends it.
        lock_fd = fd;
        lock_path = path;
        return n;
    }
    return -1;
}

void release_display_number(int& lock_fd, std::string& lock_path) {
    // Does nothing when no number is held, so the destructor can call it whatever the constructor
    // reached.
    if (lock_fd < 0) return;
    ::unlink(lock_path.c_str());  // while still held, so no one locks a name about to vanish
    ::close(lock_fd);
    lock_fd = -1;
    lock_path.clear();
}

pid_t lock_owner(int number) {
    // An X server writes its pid into the lock file as padded decimal text, and atol skips the
    // padding. A missing file gives 0, which no spawned server has.
    return static_cast<pid_t>(std::atol(read_all("/tmp/.X" + std::to_string(number) + "-lock").c_str()));
}

}  // namespace

XDisplay::XDisplay() {
    auto env = current_env();
    // Numbers are tried in turn only while another X server holds the one
    // claimed; any other failure of the server ends the setup.
    int first_try = kFirstDisplay + static_cast<int>(::getpid() % kDisplayCount);
    // The search starts at a number taken from the pid, so parallel test processes rarely meet:
    // pid 12345 gives 200 + 345 = 545. If all 20 numbers turn out to be taken, the loop ends with
    // xvfb_ at -1.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The claim goes straight into members, so the destructor gives it up after an early
        // return too.
        const int number = claim_display_number(first_try, lock_fd_, lock_path_);
        if (number < 0) {
            stage_ += "no display number free; ";
            return;
        }
        first_try = number + 1;
        name_ = ":" + std::to_string(number);
        // The same log path serves each attempt and is truncated by spawn, so the text read after
        // a failure is from the latest server alone.
        const std::string log = logs_.path() + "/xvfb.log";
        // -noreset: by default the server resets once its last client leaves,
        // and drops whoever connects meanwhile. The readiness probe below is
        // such a last client; openbox, connecting just after, would be dropped.
        xvfb_ = spawn({"Xvfb", name_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, env,
                      "/dev/null", log);
        if (xvfb_ <= 0) {
            stage_ += "Xvfb could not be started; ";
            return;
        }
        // Ready once the server that holds the number's lock is ours and takes
        // a client. A client alone proves little: when ours failed, the name
        // may lead to another server's socket in /tmp/.X11-unix.
        int status = 0;
        bool ended = false;
        const bool ready = wait_until([&] {
            // A server that ended also ends the wait, to save the rest of the timeout. So ready
            // can be true for a dead server, and ended has to be checked with it.
            if (::waitpid(xvfb_, &status, WNOHANG) == xvfb_) return ended = true;
            return lock_owner(number) == xvfb_ && x_display_ready(name_);
        });
        if (ready && !ended) break;
        // The server still runs here but never became usable. xvfb_ keeps its pid so that the
        // destructor stops it.
        if (!ended) {
            stage_ += "Xvfb " + name_ + " did not take a client; ";
            return;
        }
        // The wait above has already reaped this server, so its pid must not reach stop() later.
        xvfb_ = -1;
        const std::string said = read_all(log);
        release_display_number(lock_fd_, lock_path_);
        // Only the server's own complaint about a number in use leads to another attempt. Any
        // other ending would most likely repeat on the next number.
        if (said.find("already active") == std::string::npos) {
            stage_ += "Xvfb " + name_ + " ended (" +
                      (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status))) +
                      "): " + said + "; ";
            return;
        }
        stage_ += name_ + " taken by another X server; ";
    }
    if (xvfb_ <= 0) return;

    // Only the copy passed to openbox is changed; this process's own DISPLAY stays as it was.
    env["DISPLAY"] = name_;
    // The window manager is up once it names itself on the root window.
    wm_ = spawn({"openbox", "--sm-disable"}, env, "/dev/null", logs_.path() + "/openbox.log");
    int status = 0;
    bool ended = false;
    ok_ = wm_ > 0 && wait_until([&] {
              if (::waitpid(wm_, &status, WNOHANG) == wm_) return ended = true;
              return x_window_manager_name(name_) == "Openbox";
          });
    // The wait also returns true when openbox ended, so ok_ has to be taken back here.
    if (ended) {
        ok_ = false;
        wm_ = -1;
        stage_ += "openbox ended (" + std::string(WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                                    : "signal " + std::to_string(WTERMSIG(status))) +
                  ")";
    } else if (!ok_) {
        stage_ += "openbox did not name itself";
    }
}

// stage_ holds the outcome of each failed attempt in order, while the Xvfb log covers just the
// last server started.
std::string XDisplay::diagnostics() const {
    return "display " + name_ + ": " + stage_ + "\nXvfb:\n" + read_all(logs_.path() + "/xvfb.log") + "openbox:\n" +
           read_all(logs_.path() + "/openbox.log");
}

bool XDisplay::pixel(int x, int y, int& r, int& g, int& b) const { return read_screen_pixel(name_, x, y, r, g, b); }

XDisplay::~XDisplay() {
    // The window manager is a client of the server, so it goes first. The number is given up last,
    // once the server that used it has ended.
    stop(wm_);
    stop(xvfb_);
    release_display_number(lock_fd_, lock_path_);
}

// --- fake site ----------------------------------------------------------------

nlohmann::json Report::json() const {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is turned
    // into null here.
    return nlohmann::json::parse(body, nullptr, false).is_discarded() ? nlohmann::json() : nlohmann::json::parse(body);
}

// The handlers run on the servers' threads while a test changes the maps, so the maps and the
// reports are used under mu. The servers and threads are touched only by FakeSite's constructor
// and destructor.
struct FakeSite::Impl {
    mutable std::mutex mu;
    std::map<std::string, std::string> pages;
    std::map<std::string, std::size_t> slow_downloads;
    // Atomic because the slow download reads it without holding mu.
    std::atomic<bool> stopping{false};
    std::map<std::string, std::string> redirects;
    std::map<std::string, bool> held;  // path -> released
    std::condition_variable held_cv;
    std::map<std::string, int> gets;
    std::vector<Report> reports;
    std::vector<std::unique_ptr<httplib::Server>> servers;
    std::vector<std::thread> threads;

    void routes(httplib::Server& s) {
        // With no-store, repeated GETs reach the server instead of a cache, which keeps the counts
        // true and lets a page see a path change its answer.
        s.set_default_headers({{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}});
        s.Post(R"(/report/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            // The false leaves a plus sign in the name as it is instead of turning it into a
            // space.
            reports.push_back(Report{httplib::detail::decode_url(req.matches[1], false), req.body});
            res.set_content("{}", "application/json");
        });
        s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Answered before the lock and the counter, so gets() reports 0 for the driver script
            // however often it was loaded.
            if (req.path == "/driver.js") {
                res.set_content(kDriverScript, "text/javascript");
                return;
            }
            std::unique_lock<std::mutex> lock(mu);
            // Counted before the path is looked up, so requests that end in a 404 or are still
            // held count as well.
            ++gets[req.path];
            // The first match decides: a held path, then a redirect, a slow download and last a
            // page. A path that was ever held answers "released" even after its release, and a
            // page registered there is not served.
            if (held.count(req.path)) {
                // Waiting gives up mu, so other requests and release() can go on. The stopping
                // test lets the destructor finish while a request is still held.
                held_cv.wait(lock, [&] { return held[req.path] || stopping; });
                res.set_content("released", "text/plain");
                return;
            }
            if (auto r = redirects.find(req.path); r != redirects.end()) {
                res.set_redirect(r->second, 302);
                return;
            }
            if (auto slow = slow_downloads.find(req.path); slow != slow_downloads.end()) {
                // The provider runs after this handler has returned and its lock is gone, so a
                // slow download doesn't block the other routes.
                res.set_content_provider(slow->second, "application/octet-stream",
                                         [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                             // Returning false cuts the response off, so shutting
                                             // down doesn't wait for the rest of a long download.
                                             if (stopping) return false;
                                             // length is what remains to be sent, so the last
                                             // piece may be shorter: 5000 bytes go out as 4096 and
                                             // then 904.
                                             const std::string piece(std::min<std::size_t>(length, 4096), 'x');
                                             return sink.write(piece.data(), piece.size());
                                         });
                return;
            }
            auto it = pages.find(req.path);
            if (it == pages.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            res.set_content(it->second, "text/html");
        });
    }
};

FakeSite::FakeSite(const TestCertificate& cert) : impl_(std::make_unique<Impl>()) {
    // Different hosts and ports give three https origins, and the last entry is plain http. The
    // port numbers are fixed, so two sites can't run at once in the same network namespace.
    struct Listen {
        bool tls;
        const char* host;
        int port;
    } listens[] = {{true, "127.0.0.1", 8443}, {true, "127.0.0.2", 8443}, {true, "127.0.0.1", 8444},
                   {false, "127.0.0.1", 8080}};
    ok_ = cert.ok();
    for (const auto& l : listens) {
        std::unique_ptr<httplib::Server> s;
        if (l.tls) s = std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str());
        else s = std::make_unique<httplib::Server>();
        impl_->routes(*s);
        // Binding happens here and not on the server's thread, so a port in use or a bad
        // certificate shows in ok_ when the constructor returns.
        if (!s->is_valid() || !s->bind_to_port(l.host, l.port)) {
            ok_ = false;
            continue;
        }
        // The server object stays where it is when its unique_ptr moves into the vector, and the
        // destructor joins the threads before freeing it, so the raw pointer stays valid.
        httplib::Server* raw = s.get();
        impl_->threads.emplace_back([raw] { raw->listen_after_bind(); });
        impl_->servers.push_back(std::move(s));
    }
    // Each server reports that it runs only from its own thread, so a test has to wait here before
    // it loads a page.
    ok_ = ok_ && wait_until([this] {
              for (auto& s : impl_->servers)
                  if (!s->is_running()) return false;
              return true;
          });
}

FakeSite::~FakeSite() {
    {
        // Set under the mutex so that a held request can't test the flag, miss the notification
        // and then sleep for good.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->held_cv.notify_all();
    // Every server is told to stop before the first join, so they wind down side by side.
    for (auto& s : impl_->servers) s->stop();
    for (auto& t : impl_->threads) t.join();
}

void FakeSite::page(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces an earlier page of the same path. It may be called while the shell runs, and a page
    // that polls the path sees the change.
    impl_->pages[path] = html;
}

void FakeSite::slow_download(const std::string& path, std::size_t size) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->slow_downloads[path] = size;
}

void FakeSite::redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->redirects[path] = location;
}

void FakeSite::hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Holding a path again after its release makes later requests wait once more.
    impl_->held[path] = false;
}

void FakeSite::release(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->held[path] = true;
    }
    impl_->held_cv.notify_all();
}

int FakeSite::gets(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Looks up with find, because indexing would add an entry for a path nobody asked for. Paths
    // are counted without their query string.
    auto it = impl_->gets.find(path);
    return it == impl_->gets.end() ? 0 : it->second;
}

std::vector<Report> FakeSite::reports() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->reports;
}

// Gives the earliest report of that name. Reports are not removed, so a second wait for the same
// name returns the same one at once; pages need a new name for each step. Nothing is returned on a
// timeout.
std::optional<Report> FakeSite::wait_report(const std::string& name, int timeout_ms) const {
    std::optional<Report> found;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(impl_->mu);
            for (const auto& r : impl_->reports)
                if (r.name == name) {
                    found = r;
                    return true;
                }
            return false;
        },
        timeout_ms);
    return found;
}

// --- the default browser ------------------------------------------------------

BrowserStub::BrowserStub() {
    const std::string script = dir_.path() + "/xdg-open";
    // The script appends its arguments as one line per call. The temporary stream is closed at the
    // end of this statement, so the text is on disk before the mode is changed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << dir_.path() << "/opened'\n";
    ::chmod(script.c_str(), 0755);
}

std::string BrowserStub::path_env() const {
    const char* p = std::getenv("PATH");
    // The stub's folder comes first, so its xdg-open is found before a real one. It works only for
    // a shell that gets this value as its PATH.
    return dir_.path() + ":" + (p ? p : "/usr/bin:/bin");
}

std::string BrowserStub::opened() const { return read_all(dir_.path() + "/opened"); }

bool BrowserStub::wait_opened(const std::string& url) const {
    // The newline makes the match reach the end of a line, so waiting for a url is not satisfied
    // by a longer one that begins with it.
    return wait_until([&] { return opened().find(url + "\n") != std::string::npos; });
}

// --- the shell ----------------------------------------------------------------

ShellProcess::ShellProcess(const XDisplay& display, const TestCertificate& cert, ShellOptions options,
                           const std::string& program)
    : display_(display.name()) {
    const std::string home = home_.path();
    // Built from nothing instead of copied from this process, so the developer's own settings and
    // folders don't leak into the shell. Each shell has its own home and runtime folder, so two
    // shells meet only if a test points them at the same one.
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", home},
        {"XDG_DATA_HOME", home + "/data"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_RUNTIME_DIR", home + "/run"},
        {"DISPLAY", display.name()},
        {"TW_TEST_CERT", cert.cert_path()},
        {"TW_TEST_COMMAND_LOG", home + "/commands.log"},
        // No GPU here: software drawing, so the window's pixels are on the screen.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
    };
    fs::create_directories(home + "/run");
    // The XDG rules ask for a runtime folder that only its owner can enter.
    fs::permissions(home + "/run", fs::perms::owner_all);
    if (!options.first_page.empty()) env["TW_TEST_FIRST_PAGE"] = options.first_page;
    if (options.allow_all_navigation) env["TW_TEST_ALLOW_ALL_NAVIGATION"] = "1";
    // Applied after the defaults, so a test can replace any of them, such as the runtime folder.
    for (const auto& [k, v] : options.env) env[k] = v;
    for (const auto& setting : tw::test::sanitizer_environment()) {
        // emplace keeps a value that is already there, so a test's own sanitizer options win over
        // these.
        env.emplace(setting.substr(0, setting.find('=')), setting.substr(setting.find('=') + 1));
    }
    std::vector<std::string> args = {program.empty() ? std::string(TW_SHELL_TEST_PROGRAM) : program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // The shell leads its own process group, so a test can signal the group through the negative
    // pid without hitting itself.
    pid_ = spawn(args, env, home + "/stdout", home + "/stderr", -1, true);
}

ShellProcess::~ShellProcess() {
    if (pid_ <= 0 && !exit_code_) return;  // never started
    // Ended as a desktop session ends it, and given the time its exit takes (a
    // sanitizer build's leak check scans the web view's whole heap).
    bool killed = false;
    // A shell whose end was already seen has been reaped, so its pid must not be signalled again.
    if (!exit_code_) {
        exit_code_ = stop(pid_, kWaitMs);
        // stop() gives no code for a started program only when it had to use SIGKILL.
        killed = !exit_code_;
    }
    // Every shell must end well, whoever ended it: exit code 0 and no sanitizer report.
    const std::string errors = stderr_text();
    const bool report = has_sanitizer_report(errors);
    // The order of the tests matters: after a kill there is no exit code to read.
    if (killed || *exit_code_ != 0 || report) {
        ADD_FAILURE() << "the shell "
                      << (killed ? "did not end within " + std::to_string(kWaitMs / 1000) + " s of SIGTERM"
                                 : "ended with exit code " + std::to_string(*exit_code_))
                      << (report ? ", with a sanitizer's report" : "") << "\nshell stderr:\n"
                      << tail(errors, 60000) << "\nshell.log:\n" << tail(read_all(log_dir() + "/shell.log"), 4000);
    }
}

bool ShellProcess::running() {
    // Once the end has been recorded, waitpid must not be called again for this pid.
    if (pid_ <= 0 || exit_code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// A timeout gives nothing and leaves the shell running. A shell that has already ended returns its
// stored code at once.
std::optional<int> ShellProcess::wait_exit(int timeout_ms) {
    wait_until([this] { return !running(); }, timeout_ms);
    return exit_code_;
}

std::string ShellProcess::log_dir() const { return home_.path() + "/data/com.tarnwhistle.desktop/logs"; }
std::string ShellProcess::command_log() const { return read_all(home_.path() + "/commands.log"); }
std::string ShellProcess::stderr_text() const { return read_all(home_.path() + "/stderr"); }

std::vector<std::string> ShellProcess::windows(const std::string& title, bool visible_only) const {
    // --all: the window must be this process's and have the title (xdotool's
    // default, --any, would also take another program's window of that title, or
    // any window of this process).
    std::vector<std::string> args = {"xdotool", "search", "--all"};
    if (visible_only) args.push_back("--onlyvisible");
    // xdotool reads the name as a regular expression. The anchors demand the whole title, and
    // special characters in a title would have to be escaped by the caller.
    for (const std::string& a : {std::string("--pid"), std::to_string(pid_), std::string("--name"), "^" + title + "$"})
        args.push_back(a);
    auto out = run_capture(args, {{"DISPLAY", display_}});
    std::vector<std::string> ids;
    // A search that fails or exits with an error gives an empty list, the same as no window.
    if (!out) return ids;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

}  // namespace tw::shell::testing
