#include "updater/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

bool download_with_program(const std::string& program, const std::string& url, const std::filesystem::path& path,
                           const DownloadOptions& options) {
    const std::vector<std::string> args = {"-f", "-L", "-s", "-S", "--connect-timeout", std::to_string(kConnectTimeoutS),
                                           "--max-time", std::to_string(kTotalTimeoutS), "-A", kUpdateUserAgent,
                                           "-o", path.string(), url};
    ChildCommand command = updater_child(program, args);
    command.search_path = true;
    if (!options.ca_file.empty()) command.extra_env.emplace_back("CURL_CA_BUNDLE", options.ca_file);
    return ran_to_success(command) && non_empty_file(path);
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

bool download_with_libcurl(const std::string& url, const std::filesystem::path& path, const DownloadOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    CURL* curl = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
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
        rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    const bool closed = ::close(fd) == 0;
    return rc == CURLE_OK && closed && non_empty_file(path);
}

}  // namespace

std::optional<std::string> download_installer(const std::string& url, const std::filesystem::path& path,
                                              const DownloadOptions& options) {
    // A partial file of a failed attempt stays; the next attempt overwrites it.
    for (const auto& program : options.curl_programs) {
        if (download_with_program(program, url, path, options)) return std::nullopt;
    }
    if (options.use_libcurl && download_with_libcurl(url, path, options)) return std::nullopt;
    return "Failed to download update from " + url;
}

}  // namespace tw::shell
