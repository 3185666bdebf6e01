/*
 * Offers two separate tools. LogCapture redirects the default logger into a CaptureSink, which
 * stores level and text and is reached through * or ->. seal_media() turns a header and payload
 * into an encrypted datagram without going through the transport's own sealing, so it can serve as
 * an independent check of the opening side.
 */
#pragma once
// Test helpers of the media transport tests: a log capture on the default
// logger and a sealer that builds media datagrams with libsodium directly.
#include <sodium.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/media_header.h"

namespace tw::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& needle) {
        auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.second.find(needle) != std::string::npos;
        }));
    }
    // Level and text must match on the same line, and the level is compared for equality, so
    // asking for warnings leaves out errors.
    int count_at(spdlog::level::level_enum level, const std::string& needle) {
        auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.first == level && l.second.find(needle) != std::string::npos;
        }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    // The mutex is already held by base_sink. The text is copied because the message's view need
    // not outlive the call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// Installs a capturing default logger at trace level for the scope's life.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    CaptureSink& operator*() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Seals a payload the way the agent does, straight through libsodium.
inline std::vector<std::uint8_t> seal_media(const MediaHeader& h, const std::vector<std::uint8_t>& payload,
                                            const std::uint8_t* key) {
    std::vector<std::uint8_t> out(kMediaHeaderSize + payload.size() + kMediaTagSize);
    // The header has to be written first: both the nonce and the authenticated data below are read
    // from `out`.
    write_media_header(h, out.data());
    std::uint8_t nonce[12];
    // The 12-byte nonce is the first 10 header bytes plus two that depend on flag 0x20: the domain
    // tag when it is set, zeros otherwise. The opening side must build the same nonce, or
    // authentication fails.
    std::copy(out.begin(), out.begin() + 10, nonce);
    const bool second = (h.flags & 0x20) != 0;
    nonce[10] = second ? kMediaNonceDomainTag[0] : 0;
    nonce[11] = second ? kMediaNonceDomainTag[1] : 0;
    unsigned long long clen = 0;
    // The header goes in as associated data: it stays readable, but changing a byte of it makes
    // decryption fail. The key must be 32 bytes.
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kMediaHeaderSize, &clen, payload.data(), payload.size(),
                                              out.data(), kMediaHeaderSize, nullptr, nonce, key);
    // clen covers ciphertext and tag, so a 100-byte payload gives 116 and an empty one 16.
    out.resize(kMediaHeaderSize + clen);
    return out;
}

}  // namespace tw::testing
