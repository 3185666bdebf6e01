#pragma once
// Fetching the installer: the curl program first, then libcurl in-process.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::shell {

constexpr const char* kUpdateUserAgent = "TarnwhistleDesktop/1.0";

struct DownloadOptions {
    std::vector<std::string> curl_programs{"curl"};  // tried in order, looked up on PATH
    bool use_libcurl = true;                         // the last attempt
    std::string ca_file;  // extra trusted certificates (a test server's); empty: the system's
};

// Ends the downloads of an updater from another thread (the shell is closing):
// the running curl child is killed by its id, a libcurl transfer is woken and
// given up, and no later attempt starts.
class DownloadCancel {
public:
    void cancel();
    bool cancelled() const;

private:
    friend struct DownloadWatch;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    pid_t child_ = -1;        // a curl child that has not been reaped yet
    void* transfer_ = nullptr;  // a libcurl multi handle while it runs
};

// The downloader chain for one URL into `path`. An attempt succeeds when it ends
// well and leaves a non-empty file. Nothing on success, else
// "Failed to download update from " + the address as logs name it (no sign-in,
// no query). `cancel`, when given, can end it early (a failure; the partial file
// is left to the caller).
std::optional<std::string> download_installer(const std::string& url, const std::filesystem::path& path,
                                              const DownloadOptions& options, DownloadCancel* cancel = nullptr);

}  // namespace tw::shell
