#pragma once
// Fetching the installer: the curl program first, then libcurl in-process.
#include <filesystem>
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

// The downloader chain for one URL into `path`. An attempt succeeds when it ends
// well and leaves a non-empty file. Nothing on success, else
// "Failed to download update from " + url.
std::optional<std::string> download_installer(const std::string& url, const std::filesystem::path& path,
                                              const DownloadOptions& options);

}  // namespace tw::shell
