#pragma once
// The byte transport of the local control relay: bytes from the engine's
// control client go to the service, bytes for it come back by long poll. The
// relay treats the stream as opaque; a channel must allow a write and a read
// to run at the same time from different threads.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw {

class RelayChannel {
public:
    // The answer of one read.
    struct ReadResult {
        static constexpr std::int32_t kData = 0;   // bytes for the local client
        static constexpr std::int32_t kEmpty = 1;  // nothing to deliver this time
        static constexpr std::int32_t kError = 2;  // the read failed

        std::int32_t kind = kError;
        std::int32_t http_status = 0;  // 0 when nothing answered
        std::string data;
        std::string error_text;        // a readable reason with kError
        std::string session_status;    // the service's session status when a failed answer carried one
    };

    // A writer that could pipeline writes; no channel of this engine has one,
    // and the relay then writes chunk by chunk.
    struct PipelinedWriter {
        virtual ~PipelinedWriter() = default;
    };

    virtual ~RelayChannel() = default;

    virtual std::unique_ptr<PipelinedWriter> open_pipelined_writer() { return nullptr; }

    // True only when the service accepted the bytes. `http_status` gets the
    // answer's status, 0 when none came. `may_have_arrived` is set when the
    // request went out but no answer came: the service may hold the bytes, so
    // sending them again could repeat them.
    virtual bool write(const std::string& account_token, const std::string& session_id, std::string_view bytes,
                       std::int32_t& http_status, bool& may_have_arrived) = 0;

    // A long poll for the bytes the service holds for the engine.
    virtual ReadResult read(const std::string& account_token, const std::string& session_id,
                            std::int32_t timeout) = 0;
};

}  // namespace tw
