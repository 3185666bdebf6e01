#include "updater/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "lib/navigation_policy.h"
#include "platform/child_process.h"
#include "updater/updater_child.h"

namespace tw::shell {
namespace {

constexpr long kConnectTimeoutS = 15;
constexpr long kTotalTimeoutS = 180;

bool non_empty_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

}  // namespace

// Registers what a cancel must end, under the cancel's lock.
struct DownloadWatch {
    // A started curl child: false when the download was cancelled already
    // (the caller then kills it itself).
    static bool child(DownloadCancel* cancel, pid_t pid) {
        if (!cancel) return true;
        std::lock_guard lock(cancel->mutex_);
        if (cancel->cancelled_) return false;
        cancel->child_ = pid;
        return true;
    }
    static void child_ended(DownloadCancel* cancel) {
        if (!cancel) return;
        std::lock_guard lock(cancel->mutex_);
        cancel->child_ = -1;
    }
    static void transfer(DownloadCancel* cancel, CURLM* multi) {
        if (!cancel) return;
        std::lock_guard lock(cancel->mutex_);
        cancel->transfer_ = multi;
    }
};

void DownloadCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // The child is reaped only after it has been taken off here, so the id is still its own.
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (transfer_) curl_multi_wakeup(static_cast<CURLM*>(transfer_));
}

bool DownloadCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

namespace {

bool is_cancelled(const DownloadCancel* cancel) { return cancel && cancel->cancelled(); }

// Waits until the child has ended without reaping it.
void wait_unreaped(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// curl's configuration naming `url`: one quoted value, its backslashes and
// quotes escaped. Nothing for an address with a control character, which a
// configuration line cannot carry as it is.
std::optional<std::string> url_config(const std::string& url) {
    std::string config = "url = \"";
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '\\' || c == '"') config += '\\';
        config += c;
    }
    return config + "\"\n";
}

// A pipe's read end, above the standard descriptors and close-on-exec, holding
// `text` whole with its write end closed; -1 when it cannot be had. It is filled
// before curl starts, so a text the pipe cannot hold fails the attempt.
int pipe_holding(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    if (text.size() > 65536) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(text.size()));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int read_end = fds[0];
    if (read_end <= 2) {
        read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
        ::close(fds[0]);
    }
    if (read_end >= 0 && (done != text.size() || ::fcntl(read_end, F_SETFL, 0) != 0)) {
        ::close(read_end);
        return -1;
    }
    return read_end;
}

bool download_with_program(const std::string& program, const std::string& url, const std::filesystem::path& path,
                           const DownloadOptions& options, DownloadCancel* cancel) {
    // The address comes on standard input ("-K -"), never among the arguments,
    // which every user of the machine can read: it may carry a sign-in or a
    // signature. --globoff: "[", "]", "{" and "}" in the address are its own
    // characters, never a pattern for several downloads.
    const auto config = url_config(url);
    if (!config) return false;
    const std::vector<std::string> args = {"-f", "-L", "-s", "-S", "--globoff", "--connect-timeout",
                                           std::to_string(kConnectTimeoutS), "--max-time", std::to_string(kTotalTimeoutS),
                                           "-A", kUpdateUserAgent, "-o", path.string(), "-K", "-"};
    const int config_fd = pipe_holding(*config);
    if (config_fd < 0) return false;
    ChildCommand command = updater_child(program, args);
    command.search_path = true;
    command.stdin_to = ChildStream::file;
    command.stdin_fd = config_fd;
    if (!options.ca_file.empty()) command.extra_env.emplace_back("CURL_CA_BUNDLE", options.ca_file);
    std::string error;
    auto child = ChildProcess::spawn(command, error);
    ::close(config_fd);
    if (!child) return false;
    if (!DownloadWatch::child(cancel, child->pid())) child->kill();
    wait_unreaped(child->pid());
    DownloadWatch::child_ended(cancel);
    const bool ended_well = child->wait() && child->exit() && !child->exit()->signaled && child->exit()->code == 0;
    return ended_well && !is_cancelled(cancel) && non_empty_file(path);
}

size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<int*>(user);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = ::write(fd, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;  // makes libcurl fail the transfer
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

bool download_with_libcurl(const std::string& url, const std::filesystem::path& path, const DownloadOptions& options,
                           DownloadCancel* cancel) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl && multi) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutS);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUpdateUserAgent);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_fd);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
        curl_multi_add_handle(multi, curl);
        // The transfer runs here; a cancel wakes the wait and it is given up.
        DownloadWatch::transfer(cancel, multi);
        int running = 1;
        while (running && !is_cancelled(cancel)) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        DownloadWatch::transfer(cancel, nullptr);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
        }
        if (is_cancelled(cancel)) rc = CURLE_ABORTED_BY_CALLBACK;
        curl_multi_remove_handle(multi, curl);
    }
    if (multi) curl_multi_cleanup(multi);
    if (curl) curl_easy_cleanup(curl);
    const bool closed = ::close(fd) == 0;
    return rc == CURLE_OK && closed && non_empty_file(path);
}

}  // namespace

std::optional<std::string> download_installer(const std::string& url, const std::filesystem::path& path,
                                              const DownloadOptions& options, DownloadCancel* cancel) {
    // A partial file of a failed attempt stays; the next attempt overwrites it.
    for (const auto& program : options.curl_programs) {
        if (is_cancelled(cancel)) break;
        if (download_with_program(program, url, path, options, cancel)) return std::nullopt;
    }
    if (options.use_libcurl && !is_cancelled(cancel) && download_with_libcurl(url, path, options, cancel))
        return std::nullopt;
    return "Failed to download update from " + log_address(url);
}

}  // namespace tw::shell
