#pragma once
// End-to-end fixture of the launcher shell: a private loopback network, an X
// server with a window manager, a test certificate, the https fake site whose
// pages drive `window.__TW_IPC__` and post every answer back, and the shell's
// test build as a child process.
//
// A test program that uses it starts with shell_fixture_main.cpp (its main()
// enters the private network before any thread exists), so the fixed site
// addresses 127.0.0.1:8443 and 127.0.0.2:8443 never clash with a parallel test.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::shell::testing {

// Generous upper bound of every wait for a condition.
inline constexpr int kWaitMs = 60000;

// A private user and network namespace with its loopback up. Call first in main().
bool enter_private_network();
bool in_private_network();

// Polls `condition` until it holds or `timeout_ms` passed.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = kWaitMs);

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<std::string> run_capture(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extra_env = {});

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A self-signed certificate for 127.0.0.1, 127.0.0.2, localhost and *.localhost.
class TestCertificate {
public:
    explicit TestCertificate(const std::string& folder);
    bool ok() const { return ok_; }
    const std::string& cert_path() const { return cert_; }
    const std::string& key_path() const { return key_; }

private:
    std::string cert_, key_;
    bool ok_ = false;
};

// Xvfb with openbox on it.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }  // ":N"
    // One pixel of the screen; false when it cannot be read.
    bool pixel(int x, int y, int& r, int& g, int& b) const;
    // What Xvfb and openbox said, for a failure message.
    std::string diagnostics() const;

private:
    TempFolder logs_;
    int lock_fd_ = -1;
    std::string lock_path_;
    std::string stage_;
    std::string name_;
    pid_t xvfb_ = -1, wm_ = -1;
    bool ok_ = false;
};

struct Report {
    std::string name;  // from "/report/<name>"
    std::string body;
    nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

// The fake site: https on 127.0.0.1:8443 (the site) and 127.0.0.2:8443 (its
// mirror), which also answers as https://localhost:8443, https on
// 127.0.0.1:8444 (another origin on the site's host, not the service's), and
// plain http on 127.0.0.1:8080. Every host serves the same pages. POST /report/<name> stores
// a report. Pages may load /driver.js, which defines:
//   twReport(name, value)        posts JSON.stringify(value) to /report/<name>
//   twCall(name, command, args)  invokes the command and reports
//                                {ok:true, value} or {ok:false, error}
//   twNext()                     goes to the URL in the page's ?next= parameter
class FakeSite {
public:
    explicit FakeSite(const TestCertificate& cert);
    ~FakeSite();
    bool ok() const { return ok_; }

    void page(const std::string& path, const std::string& html);
    // A download of `size` bytes that trickles out (4 KiB every 50 ms) and ends
    // early when the client goes away or the site is stopped.
    void slow_download(const std::string& path, std::size_t size);
    // GET `path` answers 302 to `location`.
    void redirect(const std::string& path, const std::string& location);
    // GET `path` is answered only once release(path) is called (or the site
    // stops); its body is then "released".
    void hold(const std::string& path);
    void release(const std::string& path);
    // How many GET requests for `path` any host got.
    int gets(const std::string& path) const;
    std::vector<Report> reports() const;
    // The first report of that name, waiting for it.
    std::optional<Report> wait_report(const std::string& name, int timeout_ms = kWaitMs) const;

    static constexpr const char* kSite = "https://127.0.0.1:8443";
    static constexpr const char* kMirror = "https://127.0.0.2:8443";
    static constexpr const char* kServiceHost = "https://localhost:8443";
    static constexpr const char* kPlain = "http://127.0.0.1:8080";
    static constexpr const char* kOtherOrigin = "https://127.0.0.1:8444";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
};

// A stand-in for xdg-open that appends each URL it gets to a file; its folder
// goes first on the shell's PATH.
class BrowserStub {
public:
    BrowserStub();
    std::string path_env() const;
    std::string opened() const;  // one URL a line
    bool wait_opened(const std::string& url) const;

private:
    TempFolder dir_;
};

struct ShellOptions {
    // The window main's first page: an embedded page ("/__test/start.html") or a URL.
    std::string first_page;
    std::vector<std::string> args;  // after the program path
    bool allow_all_navigation = true;
    std::map<std::string, std::string> env;  // added to, or replacing, the fixture's
};

// The shell's test build, started on the display with a home of its own and
// leading a process group of its own, as a terminal starts a job. The
// object's end stops a shell still running with SIGTERM, and fails the test
// unless the shell ended (then or before) with exit code 0 and no sanitizer
// report on its standard error, which it shows with the end of shell.log.
class ShellProcess {
public:
    // `program`: "" for the shell's test build; else a copy of it in a folder of
    // its own, with the engine it should find beside it.
    ShellProcess(const XDisplay& display, const TestCertificate& cert, ShellOptions options,
                 const std::string& program = "");
    ~ShellProcess();
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end; the exit code (128 + N for a death by signal N), or
    // nothing on a time-out.
    std::optional<int> wait_exit(int timeout_ms = kWaitMs);

    const std::string& home() const { return home_.path(); }
    std::string log_dir() const;          // $XDG_DATA_HOME/com.tarnwhistle.desktop/logs
    std::string command_log() const;      // names that reached the dispatcher, one a line
    std::string stderr_text() const;

    // X windows of this process whose title is `title` (only visible ones unless told).
    std::vector<std::string> windows(const std::string& title = "Tarnwhistle", bool visible_only = true) const;

private:
    TempFolder home_;
    std::string display_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace tw::shell::testing
