#pragma once
// One session log upload: what the session's diagnostics build at exit and
// hand to the service client, which turns it into the upload's JSON body.
#include <cstdint>
#include <string>

namespace tw {

struct LogUploadRequest {
    std::string session_id;
    std::string level = "info";       // highest level seen in the uploaded lines
    std::string summary;              // short text of how the session ended
    std::string content;              // the redacted log tail
    std::string reason;               // why the session ended
    std::int32_t exit_code = 0;
    bool truncated = false;           // lines were left out to fit the limits
    std::uint64_t tail_lines = 0;
    std::uint64_t tail_bytes = 0;
    std::string app_version;
    std::string platform = "linux";   // the platform the build runs on
};

}  // namespace tw
