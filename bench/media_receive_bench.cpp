// Receive + open of 1200-byte video datagrams on one core, next to libsodium's
// bare ChaCha20-Poly1305 open of the same datagrams. Target: the receive path
// reaches at least 80% of the bare open rate ("vs_bare_open" >= 0.80).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>

#include <asio/steady_timer.hpp>

#include "transport/decryption.h"
#include "transport/media_header.h"
#include "transport/udp_receiver.h"

namespace {

constexpr std::size_t kDatagram = 1200;
// What is left of a datagram after the 22-byte header and the 16-byte Poly1305 tag: 1200 - 22 - 16
// = 1162.
constexpr std::size_t kPayload = kDatagram - tw::kMediaHeaderSize - tw::kMediaTagSize;  // 1162
// Also written as packet_count, so indices 0 to 255 form one complete frame.
constexpr int kBatch = 256;  // fits the socket's receive buffer

// A fixed pattern used for both sealing and opening: 1, 14, 27 and so on, wrapping at 256, so the
// last byte is 404 - 256 = 148.
std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return k;
}

// Builds one datagram as header, ciphertext, tag. The header must be complete before the other
// steps, because the nonce is built from it and it is authenticated as associated data. Changing a
// header byte afterwards makes the open fail.
std::vector<std::uint8_t> sealed_video(std::uint32_t frame, std::uint16_t index) {
    const auto key = bench_key();
    std::vector<std::uint8_t> d(kDatagram);
    tw::MediaHeader h;
    h.kind = 1;
    h.frame_id = frame;
    h.packet_index = index;
    h.packet_count = kBatch;
    tw::write_media_header(h, d.data());
    std::vector<std::uint8_t> plain(kPayload, 0x5C);
    std::uint8_t nonce[12];
    tw::build_media_nonce(d.data(), nonce);
    unsigned long long clen = 0;
    // Writes 1162 bytes of ciphertext and the 16-byte tag behind the header, which fills the 1200
    // bytes exactly.
    crypto_aead_chacha20poly1305_ietf_encrypt(d.data() + 22, &clen, plain.data(), plain.size(), d.data(), 22, nullptr,
                                              nonce, key.data());
    return d;
}


// The baseline for the ratio printed in main. The datagrams are sealed before the loop, which then
// cycles through the 256 of them. Building the nonce is part of the timed work.
void BM_BareChaCha20Poly1305Open(benchmark::State& state) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    const auto key = bench_key();
    std::vector<std::vector<std::uint8_t>> dgrams;
    for (int i = 0; i < kBatch; ++i) dgrams.push_back(sealed_video(1, static_cast<std::uint16_t>(i)));
    std::vector<std::uint8_t> out(kPayload);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& d = dgrams[i++ % dgrams.size()];
        std::uint8_t nonce[12];
        tw::build_media_nonce(d.data(), nonce);
        unsigned long long n = 0;
        // The length passed in is 1178 bytes, ciphertext plus tag. The tag is checked before any
        // plaintext is released.
        const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, d.data() + 22, d.size() - 22,
                                                                 d.data(), 22, nonce, key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDatagram));
    state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}

// The media socket's receive loop on an I/O context run by this thread alone;
// each datagram is opened by the sink as the video path does.
void BM_UdpReceiverReceiveAndOpen(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    asio::io_context io;
    auto rx = tw::UdpReceiver::open(io, 0);
    if (!rx) {
        state.SkipWithError("cannot open the media socket");
        return;
    }
    const auto key = bench_key();
    auto dec = tw::make_decryption();
    dec->set_key(key.data(), key.size());
    std::uint64_t opened = 0;
    std::vector<std::uint8_t> scratch(1226);
    rx->set_media_sink([&](const std::uint8_t* d, std::size_t n, const tw::UdpReceiver::Endpoint&) {
        std::size_t len = 0;
        // The size check comes first because the subtraction in the decrypt call is unsigned and
        // would wrap to a huge length for a datagram shorter than the header.
        if (n >= tw::kMediaHeaderSize &&
            dec->decrypt(d, d + tw::kMediaHeaderSize, n - tw::kMediaHeaderSize, scratch.data(), scratch.size(), &len)) {
            // Counts only datagrams that decrypted successfully. The timed loop uses this count to
            // know when a batch is finished.
            ++opened;
        }
    });
    rx->start();

    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx->local_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::vector<std::uint8_t>> dgrams;
    for (int i = 0; i < kBatch; ++i) dgrams.push_back(sealed_video(1, static_cast<std::uint16_t>(i)));

    std::uint64_t received = 0;
    for (auto _ : state) {
        // Sending is left out of the timing. The context runs only on this thread, so the batch
        // waits in the socket's buffer until the timed part begins.
        state.PauseTiming();
        for (const auto& d : dgrams) {
            ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // The count is cumulative, so the goal is set relative to it: after two full batches, 512
        // opened gives a goal of 768.
        const std::uint64_t want = opened + kBatch;
        state.ResumeTiming();
        // A datagram lost on loopback would leave the loop waiting: a timer ends the wait.
        asio::steady_timer guard(io, std::chrono::seconds(2));
        bool expired = false;
        // The handler also runs when the timer is cancelled, but then with an error code. Only a
        // real timeout has none and sets `expired`.
        guard.async_wait([&](const std::error_code& ec) { expired = !ec; });
        while (opened < want && !expired) io.run_one();
        guard.cancel();
        // Runs the cancelled timer's handler now, while the local `expired` it refers to still
        // exists.
        io.poll();
        // Counts what was sent, whether or not it arrived. Comparing it with `opened` after the
        // loop therefore reveals a single lost datagram and marks the run as failed.
        received += kBatch;
    }
    ::close(tx);
    rx->stop();
    // Gives handlers still pending after the stop a short time to run while the objects they use
    // exist.
    io.run_for(std::chrono::milliseconds(10));
    if (opened != received) state.SkipWithError("datagrams were lost on loopback");
    state.SetItemsProcessed(static_cast<std::int64_t>(opened));
    state.SetBytesProcessed(static_cast<std::int64_t>(opened * kDatagram));
    state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(opened), benchmark::Counter::kIsRate);
}

}  // namespace

// Both benchmarks use wall time, so their rates divide by the same kind of clock and can be
// compared.
BENCHMARK(BM_BareChaCha20Poly1305Open)->UseRealTime();
BENCHMARK(BM_UdpReceiverReceiveAndOpen)->UseRealTime()->MinTime(1.0);

// Prints both rates and their ratio after the runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Picks the two rates out of the finished runs and passes the runs on, so the usual console
    // table still appears. The benchmarks are recognised by parts of their names, so renaming one
    // means changing the search text here. With repeated runs the last value seen stays.
    struct Collector : benchmark::ConsoleReporter {
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& r : runs) {
                const auto it = r.counters.find("datagrams_per_s");
                if (it == r.counters.end()) continue;
                if (r.benchmark_name().find("Bare") != std::string::npos) bare = it->second.value;
                if (r.benchmark_name().find("ReceiveAndOpen") != std::string::npos) path = it->second.value;
            }
            ConsoleReporter::ReportRuns(runs);
        }
        double bare = 0, path = 0;
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A rate stays 0 when its benchmark did not run, for example because a filter excluded it. No
    // ratio is printed then, which also avoids a division by zero.
    if (reporter.bare > 0 && reporter.path > 0) {
        std::printf("\n1200-byte video datagrams: bare open %.0f/s, receive + open %.0f/s, ratio %.2f (target >= 0.80)\n",
                    reporter.bare, reporter.path, reporter.path / reporter.bare);
    }
    benchmark::Shutdown();
    return 0;
}
