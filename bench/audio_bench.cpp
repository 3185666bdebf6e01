// Audio path benchmarks.
//
// BM_DecodeAndPush: the receive thread's cost per 10 ms Opus packet (decode
// into float samples, push into the player's ring). Target: under 0.2 ms per
// packet, 2% of the packet's own duration.
//
// BM_PlayoutLatency: the queue the player actually holds over 30 s of
// simulated time, with the device taking 10 ms every 10 ms and packets
// arriving with seeded jitter (and, per run, occasional late bursts). The
// counters print the queue's average, 95th percentile and maximum next to the
// playout target (20 ms at the start), with the underruns and cap drops.
#include "media/opus_audio_decoder.h"
#include "media/wasapi_player.h"
#include "platform/audio/manual_audio_device.h"
#include "platform/clock/clock.h"
#include "sim/agent/opus_tone_source.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <random>
#include <vector>

namespace {

std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
    tw::sim::OpusToneSource source;
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < count; ++i) packets.push_back(source.next_packet());
    return packets;
}

void BM_DecodeAndPush(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const auto packets = tone_packets(500);
    tw::OpusAudioDecoder decoder;
    decoder.initialize();
    auto device = std::make_shared<tw::audio::ManualAudioDevice>();
    tw::WasapiPlayer player(device);
    player.initialize();
    std::vector<float> pcm(5760 * 2);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        const int frames = decoder.decode(p.data(), p.size(), pcm.data(), 5760);
        player.push(pcm.data(), frames);
        benchmark::DoNotOptimize(frames);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["target_ms_per_packet"] = 0.2;
    player.release();
}
BENCHMARK(BM_DecodeAndPush)->Unit(benchmark::kMicrosecond);

// Arg 0: jitter spread in ms (uniform 0..spread); arg 1: a 40 ms stall every N seconds (0: none).
void BM_PlayoutLatency(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const int jitter_ms = static_cast<int>(state.range(0));
    const int stall_every_s = static_cast<int>(state.range(1));
    const auto packets = tone_packets(100);

    for (auto _ : state) {
        tw::clock::ManualClock clock(1'000'000'000);
        tw::clock::ManualClockScope scope(clock);
        tw::OpusAudioDecoder decoder;
        decoder.initialize();
        auto device = std::make_shared<tw::audio::ManualAudioDevice>();
        tw::WasapiPlayer player(device);
        player.initialize();
        player.start();

        std::mt19937 rng(42);
        std::uniform_int_distribution<int> jitter(0, jitter_ms);
        // Arrival times (ms from the start) of 3000 packets of 10 ms.
        std::priority_queue<std::pair<std::int64_t, int>, std::vector<std::pair<std::int64_t, int>>,
                            std::greater<>>
            arrivals;
        for (int n = 0; n < 3000; ++n) {
            std::int64_t at = 10LL * n + jitter(rng);
            // A stall: four packets held back, then arriving together 40 ms after the first was due.
            const int block = stall_every_s * 100;
            if (block > 0 && n >= block && n % block < 4) at = 10LL * (n - n % block) + 40;
            arrivals.emplace(at, n);
        }

        std::vector<std::uint32_t> queue;
        std::vector<float> pcm(5760 * 2);
        const std::uint64_t start_ms = clock.now() / 1000;
        for (std::int64_t t = 0; t < 30'000; ++t) {
            clock.set((start_ms + static_cast<std::uint64_t>(t)) * 1000);
            while (!arrivals.empty() && arrivals.top().first <= t) {
                const auto& p = packets[static_cast<std::size_t>(arrivals.top().second) % packets.size()];
                arrivals.pop();
                const int frames = decoder.decode(p.data(), p.size(), pcm.data(), 5760);
                player.push(pcm.data(), frames);
                // Sampled after each push, as the session's audio statistics do.
                queue.push_back(player.stats().queued_ms);
            }
            if (t % 10 == 9) device->run_period();
        }
        const auto final_stats = player.stats();
        player.stop();

        std::sort(queue.begin(), queue.end());
        double sum = 0;
        for (auto q : queue) sum += q;
        state.counters["queue_avg_ms"] = sum / static_cast<double>(queue.size());
        state.counters["queue_p95_ms"] = queue[queue.size() * 95 / 100];
        state.counters["queue_max_ms"] = queue.back();
        state.counters["target_start_ms"] = tw::WasapiPlayer::initial_target_ms;
        state.counters["target_end_ms"] = final_stats.target_ms;
        state.counters["underruns"] = player.underruns.load();
        state.counters["cap_drops"] = player.cap_drops.load();
    }
}
BENCHMARK(BM_PlayoutLatency)
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({15, 0})
    ->Args({5, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
