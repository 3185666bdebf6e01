// Decode of the compiled-in Wirehair library (one thread, one core): a
// message of K 1162-byte blocks (K = 4, 30, 400 and 2000: an audio parity
// block, a small and a large video frame, a keyframe of the largest pictures)
// with 1 % or 5 % of its blocks lost (at least one), rebuilt from the rest
// and repair blocks from K on: decoder creation, feeding, recovery. Beside the
// time, the share of trials that needed more repair blocks than blocks lost.
#include <benchmark/benchmark.h>
#include <wirehair/wirehair.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kBlock = 1162;

struct DecodeCase {
    std::uint32_t k = 0, lost = 0;
    std::vector<std::uint8_t> message;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> blocks;  // fed in this order
    std::uint32_t extra = 0;  // repair blocks beyond `lost` the decoder needed
};

// The received data blocks in order, then repair blocks K, K+1, ... until the
// decoder has enough (found once, outside the timing).
DecodeCase make_case(std::uint32_t k, std::uint32_t lost, std::uint32_t seed) {
    DecodeCase c;
    c.k = k;
    c.lost = lost;
    std::mt19937 rng(seed);
    c.message.resize(std::uint64_t{k} * kBlock);
    for (auto& b : c.message) b = static_cast<std::uint8_t>(rng());
    WirehairCodec enc = wirehair_encoder_create(nullptr, c.message.data(), c.message.size(), kBlock);
    WirehairCodec dec = wirehair_decoder_create(nullptr, c.message.size(), kBlock);
    std::vector<std::uint32_t> order(k);
    for (std::uint32_t i = 0; i < k; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::uint32_t> ids(order.begin() + lost, order.end());
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t s = 0; s < lost + 16; ++s) ids.push_back(k + s);
    for (std::uint32_t id : ids) {
        std::vector<std::uint8_t> blk(kBlock);
        std::uint32_t n = 0;
        wirehair_encode(enc, id, blk.data(), kBlock, &n);
        blk.resize(n);
        const WirehairResult r = wirehair_decode(dec, id, blk.data(), n);
        c.blocks.emplace_back(id, std::move(blk));
        if (r == Wirehair_Success) break;
    }
    c.extra = static_cast<std::uint32_t>(c.blocks.size()) - (k - lost) - lost;
    wirehair_free(dec);
    wirehair_free(enc);
    return c;
}

std::uint32_t lost_blocks(std::uint32_t k, int percent) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(k * percent / 100.0)));
}

void BM_WirehairDecode(benchmark::State& state) {
    const auto k = static_cast<std::uint32_t>(state.range(0));
    const int percent = static_cast<int>(state.range(1));
    const std::uint32_t lost = lost_blocks(k, percent);
    const DecodeCase c = make_case(k, lost, 1000 + k);
    std::vector<std::uint8_t> out(c.message.size());
    bool ok = true;
    for (auto _ : state) {
        WirehairCodec dec = wirehair_decoder_create(nullptr, c.message.size(), kBlock);
        WirehairResult r = Wirehair_NeedMore;
        for (const auto& [id, blk] : c.blocks) {
            r = wirehair_decode(dec, id, blk.data(), static_cast<std::uint32_t>(blk.size()));
            if (r == Wirehair_Success) break;
        }
        ok = ok && r == Wirehair_Success && wirehair_recover(dec, out.data(), out.size()) == Wirehair_Success;
        wirehair_free(dec);
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok || out != c.message) {
        state.SkipWithError("the message was not recovered");
        return;
    }
    // How often K blocks are not enough, over more messages of this size.
    const int trials = k >= 2000 ? 40 : 200;
    int needed_more = 0;
    for (int t = 0; t < trials; ++t) needed_more += make_case(k, lost, 5000 + static_cast<std::uint32_t>(t)).extra > 0;
    state.counters["lost"] = lost;
    state.counters["needed_more_pct"] = 100.0 * needed_more / trials;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.message.size()));
}
BENCHMARK(BM_WirehairDecode)
    ->ArgsProduct({{4, 30, 400, 2000}, {1, 5}})
    ->ArgNames({"K", "lost_pct"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (wirehair_init() != Wirehair_Success) {
        std::fprintf(stderr, "wirehair_init failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
