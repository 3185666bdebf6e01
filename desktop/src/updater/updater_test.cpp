#include "updater/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "tests/support/need.h"

#include "sim/service/test_pki.h"
#include "support/logged_app.h"
#include "updater/sha256_file.h"

namespace tw::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kBound = 20s;  // generous: the machine is shared

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string digest_of(const std::string& bytes, const std::filesystem::path& scratch) {
    { std::ofstream(scratch, std::ios::binary) << bytes; }
    return sha256_file(scratch).hex;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class TestApp : public testing::LoggedApp {
public:
    using LoggedApp::LoggedApp;
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
        changed_.notify_all();
    }
    bool wait_for_exit(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return !exits_.empty(); });
    }
    std::vector<int> exits() {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(logs_ / "shell.log");
        for (std::string line; std::getline(in, line);) {
            // "[YYYY-MM-DD HH:MM:SS] " precedes the message
            lines.push_back(line.size() > 22 ? line.substr(22) : line);
        }
        return lines;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> exits_;
};

// An HTTPS server with fixed answers per path and a log of what was asked.
class UpdateServer {
public:
    struct Request {
        std::string path;
        std::string user_agent;
    };

    bool start(const tw::sim::TestPki& pki, const std::string& address) {
        server_ = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
        if (!server_->is_valid()) return false;
        server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            requests_.push_back({req.path, req.get_header_value("User-Agent")});
            changed_.notify_all();
            if (req.path == held_path_) changed_.wait_for(lock, kBound, [&] { return released_; });
            if (auto split = split_.find(req.path); split != split_.end()) {
                // The first part at once, the rest once the test releases it.
                const auto [first, rest] = split->second;
                res.set_content_provider(first.size() + rest.size(), "application/octet-stream",
                                         [this, first, rest](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                                 const bool sent = sink.write(first.data(), first.size());
                                                 std::lock_guard lock(mutex_);
                                                 first_parts_sent_ += sent ? 1 : 0;
                                                 changed_.notify_all();
                                                 return sent;
                                             }
                                             std::unique_lock lock(mutex_);
                                             changed_.wait_for(lock, kBound, [&] { return released_; });
                                             lock.unlock();
                                             return !stopping_ && sink.write(rest.data(), rest.size());
                                         });
                return;
            }
            if (auto slow = slow_.find(req.path); slow != slow_.end()) {
                // 4 KiB every 20 ms, until the client or the server goes.
                res.set_content_provider(slow->second, "application/octet-stream",
                                         [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(20ms);
                                             if (stopping_) return false;
                                             const std::string piece(std::min<std::size_t>(length, 4096), 'x');
                                             return sink.write(piece.data(), piece.size());
                                         });
                return;
            }
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            if (it->second.rfind("redirect:", 0) == 0) {
                res.set_redirect(it->second.substr(9));
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_->bind_to_any_port(address);
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        origin_ = "https://" + address + ":" + std::to_string(port_);
        // A stop before the loop runs would be lost and leave the loop running.
        return wait_until([&] { return server_->is_running(); });
    }
    ~UpdateServer() {
        stopping_ = true;
        release();
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    void serve(const std::string& path, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        files_[path] = bytes;
    }
    void serve_slowly(const std::string& path, std::size_t size) {
        std::lock_guard lock(mutex_);
        slow_[path] = size;
    }
    // `first` at once, `rest` after release().
    void serve_in_two(const std::string& path, const std::string& first, const std::string& rest) {
        std::lock_guard lock(mutex_);
        split_[path] = {first, rest};
    }
    bool wait_for_first_part() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return first_parts_sent_ > 0; });
    }
    void hold(const std::string& path) {
        std::lock_guard lock(mutex_);
        held_path_ = path;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool wait_for_requests(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return requests_.size() >= n; });
    }
    const std::string& origin() const { return origin_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string origin_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::size_t> slow_;
    std::map<std::string, std::pair<std::string, std::string>> split_;
    int first_parts_sent_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<Request> requests_;
    std::string held_path_;
    bool released_ = false;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tw-updater-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::string error;
        ASSERT_TRUE(tw::sim::make_test_pki(root_.string(), {"127.0.0.1", "127.0.0.2"}, {}, pki_, error)) << error;
        ASSERT_TRUE(site_.start(pki_, "127.0.0.1"));
        ASSERT_TRUE(mirror_.start(pki_, "127.0.0.2"));
        installer_ = read_file(TW_UPDATE_MARKER_INSTALLER);
        ASSERT_FALSE(installer_.empty());
        installer_digest_ = digest_of(installer_, root_ / "scratch");
        marker_ = root_ / "marker";
        ::setenv("TW_UPDATE_MARKER", marker_.c_str(), 1);
        ::unsetenv("TW_UPDATE_MARKER_WAIT_PARENT");
        app_ = std::make_unique<TestApp>(root_ / "logs");
        settings_.site_origin = site_.origin();
        settings_.fallback_mirror_origin = mirror_.origin();
        settings_.cache_dir = root_ / "cache";
        settings_.download.ca_file = pki_.ca_file;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    InstallResult install(const std::string& url, std::optional<std::string> sha256) {
        if (!updater_) updater_ = std::make_unique<Updater>(settings_);
        return updater_->install_update_blocking(*app_, UpdateTarget{url, std::move(sha256)});
    }
    std::filesystem::path download_folder() const { return root_ / "cache" / "tarnwhistle-update"; }
    // The files the downloads left in the download folder.
    std::vector<std::filesystem::path> downloads() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(download_folder(), ec)) files.push_back(entry.path());
        return files;
    }
    // The file the last start named in shell.log.
    std::filesystem::path launched() const {
        const std::string prefix = "install_update: launching installer at ";
        std::filesystem::path path;
        for (const auto& l : app_->log_lines()) {
            if (l.rfind(prefix, 0) == 0) path = l.substr(prefix.size());
        }
        return path;
    }
    bool has_line(const std::string& line) const {
        for (const auto& l : app_->log_lines()) {
            if (l == line) return true;
        }
        return false;
    }
    // A started installer must end the app, and the test must outlive that thread.
    void expect_started_and_exit() {
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(marker_); })) << "installer never ran";
        EXPECT_TRUE(app_->wait_for_exit(kBound));
        EXPECT_EQ(app_->exits(), std::vector<int>{0});
    }

    std::filesystem::path root_;
    tw::sim::TestPki pki_;
    UpdateServer site_, mirror_;
    std::string installer_, installer_digest_;
    std::filesystem::path marker_;
    std::unique_ptr<TestApp> app_;
    UpdaterSettings settings_;
    std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, RefusedBeforeAnyDownloadWithoutAValidDigestOrWebAddress) {
    site_.serve("/downloads/setup", installer_);
    struct Case {
        std::string url;
        std::optional<std::string> sha256;
        std::string error;
    } cases[] = {
        {"/downloads/setup", std::nullopt, "The update has no valid SHA-256 digest"},
        {"/downloads/setup", "", "The update has no valid SHA-256 digest"},
        {"/downloads/setup", installer_digest_.substr(0, 63), "The update has no valid SHA-256 digest"},
        {"/downloads/setup", installer_digest_.substr(0, 63) + "g", "The update has no valid SHA-256 digest"},
        {"ftp://127.0.0.1/setup", installer_digest_, "The update address is not an http or https web address"},
        {"file:///bin/true", installer_digest_, "The update address is not an http or https web address"},
        {"downloads/setup", installer_digest_, "The update address is not an http or https web address"},
        {"", installer_digest_, "The update address is not an http or https web address"},
        {"https://", installer_digest_, "The update address is not an http or https web address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.sha256.value_or("(none)"));
        const InstallResult r = install(c.url, c.sha256);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(has_line("install_update: " + c.error));
    }
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_TRUE(downloads().empty());
    EXPECT_FALSE(std::filesystem::exists(marker_));
    EXPECT_TRUE(app_->exits().empty());
}

TEST_F(UpdaterTest, SitePathIsDownloadedVerifiedAndStartedAloneThenTheAppEnds) {
    site_.serve("/downloads/setup", installer_);
    std::string upper = installer_digest_;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const InstallResult r = install("/downloads/setup", upper + "\n");
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(install_result_json(r).dump(), R"({"ok":true,"error":null})");
    expect_started_and_exit();
    const std::string report = read_file(marker_);
    EXPECT_NE(report.find("session=own"), std::string::npos) << report;
    EXPECT_NE(report.find("fds=0,1,2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("args=0"), std::string::npos) << report;

    const auto asked = site_.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/downloads/setup");
    EXPECT_EQ(asked[0].user_agent, "TarnwhistleDesktop/1.0");
    EXPECT_TRUE(mirror_.requests().empty());
    // The started file is the one download, read-only, left in the download folder.
    const auto files = downloads();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("tarnwhistle-setup-", 0), 0u) << files[0];
    EXPECT_EQ(read_file(files[0]), installer_);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    const std::string url = site_.origin() + "/downloads/setup";
    const std::vector<std::string> expected = {
        "install_update: downloading " + url,
        "install_update: SHA-256 checksum verified",
        "install_update: launching installer at " + files[0].string(),
        "install_update: installer started, closing app",
    };
    EXPECT_EQ(app_->log_lines(), expected);
}

TEST_F(UpdaterTest, PrimaryMismatchFallsBackToTheMirror) {
    site_.serve("/downloads/setup", "tampered");
    mirror_.serve("/downloads/setup", installer_);
    const InstallResult r = install("/downloads/setup", installer_digest_);
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    expect_started_and_exit();
    EXPECT_EQ(site_.requests().size(), 1u);
    ASSERT_EQ(mirror_.requests().size(), 1u);
    EXPECT_EQ(mirror_.requests()[0].path, "/downloads/setup");
    EXPECT_TRUE(has_line("install_update: primary SHA-256 mismatch, trying fallback mirror"));
    EXPECT_TRUE(has_line("install_update: trying mirror " + mirror_.origin() + "/downloads/setup"));
    EXPECT_TRUE(has_line("install_update: SHA-256 checksum verified"));
}

TEST_F(UpdaterTest, MismatchWithoutMirrorOrOnTheMirrorTooRemovesTheFileAndStartsNothing) {
    site_.serve("/downloads/setup", "tampered");
    mirror_.serve("/downloads/setup", "also tampered");
    // On the site and its mirror: the mirror is tried and is corrupt too.
    InstallResult r = install("/downloads/setup", installer_digest_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "SHA-256 verification failed (corrupt download)");
    EXPECT_TRUE(has_line("install_update: SHA-256 verification failed (corrupt download)"));
    EXPECT_TRUE(downloads().empty());

    // Another host has no mirror.
    updater_.reset();
    settings_.site_origin = "https://127.0.0.3:9";
    const std::string url = site_.origin() + "/downloads/setup";
    r = install(url, installer_digest_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to download update from " + url);
    EXPECT_TRUE(downloads().empty());
    EXPECT_EQ(mirror_.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker_));
    EXPECT_TRUE(app_->exits().empty());
}

TEST_F(UpdaterTest, FailedDownloadsNameThePrimaryAddress) {
    site_.serve("/empty", "");  // ends well, but leaves an empty file
    struct Case {
        std::string path;
        bool on_site;
    } cases[] = {{"/missing", true}, {"/empty", true}, {"/missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        updater_.reset();
        settings_.site_origin = c.on_site ? site_.origin() : "https://127.0.0.3:9";
        const std::string url = site_.origin() + c.path;
        const InstallResult r = install(url, installer_digest_);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Failed to download update from " + url);
        EXPECT_TRUE(has_line("install_update: Failed to download update from " + url));
    }
    EXPECT_TRUE(downloads().empty());
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(UpdaterTest, EachDownloaderAloneFetchesTheInstaller) {
    site_.serve("/a", installer_);
    site_.serve("/redirected", "redirect:/a");
    site_.serve("/v[1-2]{a,b}", installer_);
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        bool libcurl;
        const char* path;
    } cases[] = {
        {"curl program", {"curl"}, false, "/a"},
        {"curl program follows a redirect", {"curl"}, false, "/redirected"},
        {"no curl program: libcurl", {"/nonexistent/curl"}, true, "/a"},
        {"libcurl follows a redirect", {}, true, "/redirected"},
        // Brackets and braces are the address's own characters, never a pattern of several downloads.
        {"curl program takes brackets and braces as they are", {"curl"}, false, "/v[1-2]{a,b}"},
        {"libcurl takes brackets and braces as they are", {}, true, "/v[1-2]{a,b}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = root_ / "download";
        std::error_code ec;
        std::filesystem::remove(target, ec);
        DownloadOptions options;
        options.curl_programs = c.programs;
        options.use_libcurl = c.libcurl;
        options.ca_file = pki_.ca_file;
        EXPECT_EQ(download_installer(site_.origin() + c.path, target, options), std::nullopt);
        EXPECT_EQ(read_file(target), installer_);
    }
    for (const auto& req : site_.requests()) EXPECT_EQ(req.user_agent, "TarnwhistleDesktop/1.0");
    // Without trust in the test certificate nothing is fetched.
    DownloadOptions untrusting;
    EXPECT_EQ(download_installer(site_.origin() + "/a", root_ / "x", untrusting),
              "Failed to download update from " + site_.origin() + "/a");
}

TEST_F(UpdaterTest, CancelEndsARunningDownloadAtOnceAndRemovesWhatItFetched) {
    site_.serve_slowly("/slow", std::size_t(1) << 30);
    mirror_.serve("/slow", installer_);
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        bool libcurl;
    } cases[] = {{"curl program", {"curl"}, false}, {"libcurl", {}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.download.curl_programs = c.programs;
        settings_.download.use_libcurl = c.libcurl;
        updater_ = std::make_unique<Updater>(settings_);
        auto running = std::async(std::launch::async, [&] { return install("/slow", installer_digest_); });
        ASSERT_TRUE(wait_until([&] {
            const auto files = downloads();
            std::error_code ec;
            return files.size() == 1 && std::filesystem::file_size(files[0], ec) > 0 && !ec;
        })) << "the download never began";
        updater_->cancel();
        ASSERT_EQ(running.wait_for(kBound), std::future_status::ready) << "the download went on";
        const InstallResult r = running.get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "The update was stopped: the app is closing");
        EXPECT_TRUE(downloads().empty());
        EXPECT_TRUE(has_line("install_update: The update was stopped: the app is closing"));
        // Nothing later: no other downloader, no mirror, no installer.
        EXPECT_TRUE(mirror_.requests().empty());
        EXPECT_FALSE(std::filesystem::exists(marker_));
    }
    EXPECT_EQ(site_.requests().size(), 2u);
    EXPECT_TRUE(app_->exits().empty());
}

TEST_F(UpdaterTest, UnfitDownloadFolderIsRefusedBeforeDownloading) {
    site_.serve("/downloads/setup", installer_);
    const auto folder = root_ / "cache" / "tarnwhistle-update";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    InstallResult r = install("/downloads/setup", installer_digest_);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("open to other users"), std::string::npos) << *r.error;
    EXPECT_TRUE(site_.requests().empty());

    EXPECT_FALSE(std::filesystem::exists(marker_));

    TW_NEED(tw::test::can_give_files_away(), "the right to give a folder to another user (root outside a user namespace)");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    r = install("/downloads/setup", installer_digest_);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("belongs to another user"), std::string::npos) << *r.error;
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(UpdaterTest, SecondCallWhileOneRunsIsRefused) {
    site_.serve("/downloads/setup", installer_);
    site_.hold("/downloads/setup");
    updater_ = std::make_unique<Updater>(settings_);  // one updater shared by both calls
    InstallResult first;
    std::thread running([&] { first = install("/downloads/setup", installer_digest_); });
    ASSERT_TRUE(site_.wait_for_requests(1));
    const InstallResult second = install("/downloads/setup", installer_digest_);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "An update is already being installed");
    site_.release();
    running.join();
    EXPECT_TRUE(first.ok) << first.error.value_or("");
    expect_started_and_exit();
    EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(UpdaterTest, InstallerThatCannotRunDirectlyGoesThroughTheShellThenTheOpener) {
    // A script without "#!" cannot be executed directly; /bin/sh runs it.
    // Written aside and renamed, so the mark appears whole.
    const std::string script =
        "echo shell-ran > '" + marker_.string() + ".tmp' && mv '" + marker_.string() + ".tmp' '" + marker_.string() + "'\n";
    site_.serve("/script", script);
    InstallResult r = install("/script", digest_of(script, root_ / "scratch"));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    expect_started_and_exit();
    EXPECT_EQ(read_file(marker_), "shell-ran\n");
    std::filesystem::remove(marker_);

    // Neither directly nor as a script: the opener gets the path.
    const std::string data = std::string("\x01\x02(((", 5);
    site_.serve("/data", data);
    app_ = std::make_unique<TestApp>(root_ / "logs");
    settings_.launch.opener = TW_UPDATE_MARKER_INSTALLER;
    updater_.reset();
    r = install("/data", digest_of(data, root_ / "scratch"));
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    expect_started_and_exit();
    ASSERT_FALSE(launched().empty());
    EXPECT_NE(read_file(marker_).find("args=1 " + launched().string()), std::string::npos) << read_file(marker_);
    std::filesystem::remove(marker_);

    // Nothing can start it.
    settings_.launch.opener = "/nonexistent/opener";
    updater_.reset();
    app_ = std::make_unique<TestApp>(root_ / "logs");
    r = install("/data", digest_of(data, root_ / "scratch"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to launch installer");
    EXPECT_TRUE(has_line("install_update: Failed to launch installer"));
    EXPECT_TRUE(app_->exits().empty());
}

TEST_F(UpdaterTest, ShellAnswersFirstExitsZeroAndTheInstallerRunsOnAfterIt) {
    site_.serve("/downloads/setup", installer_);
    ::setenv("TW_UPDATE_MARKER_WAIT_PARENT", "1", 1);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string driver = TW_UPDATE_SHELL_DRIVER;
    const std::string cache = (root_ / "cache").string(), logs = (root_ / "logs").string(),
                      url = "/downloads/setup", origin = site_.origin();
    std::vector<char*> argv = {const_cast<char*>(driver.c_str()), const_cast<char*>(cache.c_str()),
                               const_cast<char*>(logs.c_str()), pki_.ca_file.data(),
                               const_cast<char*>(origin.c_str()), const_cast<char*>(url.c_str()),
                               installer_digest_.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string answer;
    char buffer[256];
    // One line; the installer holds the pipe's other end too, so no end of file.
    for (ssize_t n; answer.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The answer was written before the process ended, and it ended with 0.
    EXPECT_EQ(json::parse(answer), json::parse(R"({"ok":true,"error":null})")) << answer;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker_); })) << "installer never finished";
    const std::string report = read_file(marker_);
    EXPECT_NE(report.find("after-exit"), std::string::npos) << report;
    EXPECT_NE(report.find("session=own"), std::string::npos) << report;
}

TEST_F(UpdaterTest, PageCommandReadsItsArgumentAndAnswersTheResult) {
    CommandBodies bodies;
    register_update_commands(bodies, *app_, settings_);
    ASSERT_TRUE(bodies.install_update);
    BodyAnswer a = bodies.install_update(json::object());
    ASSERT_TRUE(a.argument_error);
    EXPECT_EQ(a.argument_error->reader_text, "command install_update missing required key target");
    a = bodies.install_update(json{{"target", json::array({"/x"})}});
    ASSERT_TRUE(a.argument_error);
    EXPECT_EQ(a.argument_error->key, "target");
    a = bodies.install_update(json{{"target", {{"url", "/x"}, {"sha256", nullptr}}}});
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.value.dump(), R"({"ok":false,"error":"The update has no valid SHA-256 digest"})");
    EXPECT_TRUE(site_.requests().empty());
}

// Two shells of one user update at once into one cache folder: the first
// downloads, slowly, bytes that do not match its digest; the second a script
// that matches its own. Both are shell scripts writing to one marker, so a line
// from the first there means unverified bytes ran.
TEST_F(UpdaterTest, TwoUpdatersSharingTheCacheFolderStartOnlyVerifiedBytes) {
    const std::filesystem::path go = root_ / "go";
    const std::string unverified_first = "#" + std::string(4094, 'x') + "\n";
    std::string unverified_rest;
    for (int i = 0; i < 64; ++i) unverified_rest += "echo unverified >> '" + marker_.string() + "'\n";
    // The verified script runs on until the test says, as an installer would while the other download ends.
    const std::string verified = "echo verified >> '" + marker_.string() + "'\nwhile [ ! -e '" + go.string() +
                                 "' ]; do sleep 0.05; done\n";
    site_.serve_in_two("/unverified", unverified_first, unverified_rest);
    site_.serve("/verified", verified);
    settings_.site_origin = "https://127.0.0.3:9";  // no mirror for either
    Updater first_updater(settings_), second_updater(settings_);
    const std::string first_url = site_.origin() + "/unverified";

    auto first = std::async(std::launch::async, [&] {
        return first_updater.install_update_blocking(*app_, UpdateTarget{first_url, installer_digest_});
    });
    ASSERT_TRUE(site_.wait_for_first_part());
    ASSERT_TRUE(wait_until([&] {
        for (const auto& file : downloads()) {
            std::error_code ec;
            if (std::filesystem::file_size(file, ec) >= unverified_first.size() && !ec) return true;
        }
        return false;
    })) << "the first download never wrote its first part";

    auto second = std::async(std::launch::async, [&] {
        return second_updater.install_update_blocking(
            *app_, UpdateTarget{site_.origin() + "/verified", digest_of(verified, root_ / "scratch")});
    });
    ASSERT_TRUE(wait_until([&] { return read_file(marker_) == "verified\n"; })) << read_file(marker_);
    // The first download is still running while the verified script runs: it ends only now.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    site_.release();
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    const InstallResult failed = first.get();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Failed to download update from " + first_url);
    EXPECT_TRUE(has_line("install_update: primary SHA-256 mismatch, trying fallback mirror"));

    { std::ofstream(go) << "go"; }
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    const InstallResult started = second.get();
    EXPECT_TRUE(started.ok) << started.error.value_or("");
    EXPECT_TRUE(app_->wait_for_exit(kBound));
    EXPECT_EQ(read_file(marker_), "verified\n");
    // What is left is the started script alone; the mismatching download is gone.
    const auto files = downloads();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], launched());
    EXPECT_EQ(read_file(files[0]), verified);
}

// A listener that takes connections and never answers.
class SilentListener {
public:
    bool start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
        return true;
    }
    ~SilentListener() {
        for (int fd : accepted_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    bool accept_one() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return false;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) accepted_.push_back(c);
        return c >= 0;
    }
    // Every connection taken so far ends without an answer.
    void hang_up() {
        for (int fd : accepted_) ::close(fd);
        accepted_.clear();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

struct ProcessLine {
    pid_t pid;
    pid_t parent;
    std::vector<std::string> args;
};

// Every process's command line, as any user of the machine can read it.
std::vector<ProcessLine> command_lines() {
    std::vector<ProcessLine> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessLine line{static_cast<pid_t>(std::stol(name)), 0, {}};
        std::istringstream args(read_file(entry.path() / "cmdline"));
        for (std::string arg; std::getline(args, arg, '\0');) line.args.push_back(arg);
        // "pid (name) state ppid ...": the name may hold blanks, so read after its last ")".
        const std::string stat = read_file(entry.path() / "stat");
        if (const auto close = stat.rfind(')'); close != std::string::npos) {
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            rest >> state >> line.parent;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TEST_F(UpdaterTest, AddressSignInAndQueryStayOutOfCommandLinesTheLogAndTheAnswer) {
    SilentListener silent;
    ASSERT_TRUE(silent.start());
    const std::string port = std::to_string(silent.port());
    // Words no other process of the machine has reason to carry.
    const std::vector<std::string> secrets = {"tw-player-7f3a", "tw-secret-91c2", "TWSIGNATURE5d1"};
    const auto holds_secret = [&](const std::string& text) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) { return text.find(s) != std::string::npos; });
    };
    auto running = std::async(std::launch::async, [&] {
        return install("http://tw-player-7f3a:tw-secret-91c2@127.0.0.1:" + port + "/setup?sig=TWSIGNATURE5d1", installer_digest_);
    });
    // The curl program is connected and waits for an answer that never comes.
    ASSERT_TRUE(silent.accept_one());
    bool curl_seen = false;
    for (const auto& line : command_lines()) {
        if (line.parent == ::getpid() && !line.args.empty() && line.args[0] == "curl") curl_seen = true;
        for (const auto& arg : line.args) EXPECT_FALSE(holds_secret(arg)) << "process " << line.pid << ": " << arg;
    }
    EXPECT_TRUE(curl_seen) << "no curl child of this test was running";
    // The next downloader connects too; with no answer from either the download fails.
    silent.hang_up();
    ASSERT_TRUE(silent.accept_one());
    silent.hang_up();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    InstallResult r = running.get();
    const std::string named = "http://127.0.0.1:" + port + "/setup";
    EXPECT_EQ(r.error, "Failed to download update from " + named);
    EXPECT_TRUE(has_line("install_update: downloading " + named));
    EXPECT_TRUE(has_line("install_update: Failed to download update from " + named));

    // A site address with a query, which has a mirror: the mirror line names it without the query too.
    updater_.reset();
    r = install("/missing?sig=TWSIGNATURE5d1", installer_digest_);
    EXPECT_EQ(r.error, "Failed to download update from " + site_.origin() + "/missing");
    EXPECT_TRUE(has_line("install_update: trying mirror " + mirror_.origin() + "/missing"));
    ASSERT_FALSE(mirror_.requests().empty());
    for (const auto& asked : mirror_.requests()) EXPECT_EQ(asked.path, "/missing");
    for (const auto& line : app_->log_lines()) EXPECT_FALSE(holds_secret(line)) << line;
    EXPECT_TRUE(downloads().empty());
}

}  // namespace
}  // namespace tw::shell
