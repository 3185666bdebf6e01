// Fountain-code benchmarks (one thread, one core):
//  - repair of a video frame of K 1162-byte blocks with some missing, from
//    decoder creation to the recovered message, against its target time;
//  - the region arithmetic (our dispatch over ISA-L) beside ISA-L's raw
//    multiply-add rate on the same shape, with the ratio (target: >= 70 %);
//  - the rate of failures at exactly K blocks (hashed coefficients).
// A summary with the targets is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fec/gf_region.h"
#include "fec/wirehair.h"

#if defined(TW_BENCH_HAVE_ISAL)
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr std::uint32_t kBlock = 1162;

struct RepairCase {
    std::uint32_t k, missing;
    std::vector<std::uint8_t> message;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> blocks;  // fed in this order
};

// A frame of K blocks with `missing` random data blocks lost and video-style
// repair symbols (ids K + s) in their place; extra symbols only when the first
// ones happen not to determine the frame.
RepairCase make_case(std::uint32_t k, std::uint32_t missing, std::uint32_t seed) {
    RepairCase c{k, missing, {}, {}};
    std::mt19937 rng(seed);
    c.message.resize(std::uint64_t{k} * kBlock);
    for (auto& b : c.message) b = static_cast<std::uint8_t>(rng());
    WirehairCodec enc = wirehair_encoder_create(nullptr, c.message.data(), c.message.size(), kBlock);
    std::vector<std::uint32_t> order(k);
    for (std::uint32_t i = 0; i < k; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::uint32_t> kept(order.begin() + missing, order.end());
    std::sort(kept.begin(), kept.end());
    for (std::uint32_t s = 0; s < missing + 8; ++s) kept.push_back(k + s);
    WirehairCodec dec = wirehair_decoder_create(nullptr, c.message.size(), kBlock);
    for (std::uint32_t id : kept) {
        std::vector<std::uint8_t> blk(kBlock);
        std::uint32_t n = 0;
        wirehair_encode(enc, id, blk.data(), kBlock, &n);
        const WirehairResult r = wirehair_decode(dec, id, blk.data(), n);
        c.blocks.emplace_back(id, std::move(blk));
        if (r == Wirehair_Success) break;
    }
    wirehair_free(dec);
    wirehair_free(enc);
    return c;
}

void BM_FrameRepair(benchmark::State& state) {
    const auto k = static_cast<std::uint32_t>(state.range(0));
    const auto missing = static_cast<std::uint32_t>(state.range(1));
    const auto backend = static_cast<tw::fec::RegionBackend>(state.range(2));
    if (!tw::fec::set_region_backend(backend)) {
        state.SkipWithError("back end not built in");
        return;
    }
    const RepairCase c = make_case(k, missing, 1000 + k);
    std::vector<std::uint8_t> out(c.message.size());
    bool ok = true;
    for (auto _ : state) {
        WirehairCodec dec = wirehair_decoder_create(nullptr, c.message.size(), kBlock);
        WirehairResult r = Wirehair_NeedMore;
        for (const auto& [id, blk] : c.blocks) {
            r = wirehair_decode(dec, id, blk.data(), kBlock);
            if (r == Wirehair_Success) break;
        }
        ok = ok && r == Wirehair_Success && wirehair_recover(dec, out.data(), out.size()) == Wirehair_Success;
        wirehair_free(dec);
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok || out != c.message) state.SkipWithError("repair failed or not byte-exact");
    state.SetLabel(std::string(tw::fec::region_backend_name(backend)));
    tw::fec::set_region_backend(tw::fec::RegionBackend::Isal);
}

// Shape of the heaviest repair step (K = 4096, 128 missing): 128 rows, a span
// of 1024 source blocks, 1162 bytes each. Bytes processed = multiply-adds.
constexpr std::size_t kRows = 128, kCols = 1024;

struct RegionShape {
    std::vector<std::uint8_t> src, dst, coeffs;
    std::vector<const std::uint8_t*> sp;
    std::vector<std::uint8_t*> dp;
    RegionShape() : src(kCols * kBlock), dst(kRows * kBlock), coeffs(kRows * kCols) {
        std::mt19937 rng(3);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        for (auto& b : coeffs) b = static_cast<std::uint8_t>(1 + rng() % 255);
        for (std::size_t i = 0; i < kCols; ++i) sp.push_back(src.data() + i * kBlock);
        for (std::size_t i = 0; i < kRows; ++i) dp.push_back(dst.data() + i * kBlock);
    }
};

void BM_RegionDotAdd(benchmark::State& state) {
    const auto backend = static_cast<tw::fec::RegionBackend>(state.range(0));
    if (!tw::fec::set_region_backend(backend)) {
        state.SkipWithError("back end not built in");
        return;
    }
    RegionShape s;
    for (auto _ : state) {
        tw::fec::region_dot_add(s.coeffs.data(), kCols, kRows, kCols, s.sp.data(), s.dp.data(), kBlock);
        benchmark::DoNotOptimize(s.dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRows * kCols * kBlock);
    state.SetLabel(tw::fec::region_backend_name(backend));
    tw::fec::set_region_backend(tw::fec::RegionBackend::Isal);
}

#if defined(TW_BENCH_HAVE_ISAL)
// ISA-L alone: all tables built once outside the timing, one ec_encode_data
// call (its dot-product kernels) over the same shape.
void BM_IsalRawMultiplyAdd(benchmark::State& state) {
    RegionShape s;
    std::vector<std::uint8_t> tables(kRows * kCols * 32);
    ec_init_tables(static_cast<int>(kCols), static_cast<int>(kRows), s.coeffs.data(), tables.data());
    std::vector<std::uint8_t*> srcs;
    for (auto* p : s.sp) srcs.push_back(const_cast<std::uint8_t*>(p));
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kBlock), static_cast<int>(kCols), static_cast<int>(kRows), tables.data(),
                       srcs.data(), s.dp.data());
        benchmark::DoNotOptimize(s.dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRows * kCols * kBlock);
}
BENCHMARK(BM_IsalRawMultiplyAdd)->Unit(benchmark::kMillisecond);
#endif

// Share of trials that need more than exactly K blocks. Ids from 256 on
// (hashed coefficients), K = 500, 2 to 64 missing blocks, 8-byte blocks.
void BM_ExactKFailureRate(benchmark::State& state) {
    const auto k = static_cast<std::uint32_t>(state.range(0));
    const int trials = static_cast<int>(state.range(1));
    const std::uint32_t block = 8;
    std::mt19937 rng(77);
    int failed = 0, total = 0;
    for (auto _ : state) {
        for (int t = 0; t < trials; ++t) {
            std::vector<std::uint8_t> msg(std::uint64_t{k} * block);
            for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
            WirehairCodec enc = wirehair_encoder_create(nullptr, msg.data(), msg.size(), block);
            WirehairCodec dec = wirehair_decoder_create(nullptr, msg.size(), block);
            const std::uint32_t missing = 2 + rng() % 63;
            std::vector<std::uint32_t> order(k);
            for (std::uint32_t i = 0; i < k; ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            std::uint32_t fed = 0;
            WirehairResult r = Wirehair_NeedMore;
            std::uint8_t blk[8];
            std::uint32_t n = 0;
            for (std::uint32_t i = missing; i < k; ++i) {
                wirehair_encode(enc, order[i], blk, block, &n);
                r = wirehair_decode(dec, order[i], blk, n);
                ++fed;
            }
            const std::uint32_t base = 256 + k + static_cast<std::uint32_t>(rng() % 100000);
            for (std::uint32_t s = 0; r != Wirehair_Success && s < missing + 16; ++s) {
                wirehair_encode(enc, base + s * 7, blk, block, &n);
                r = wirehair_decode(dec, base + s * 7, blk, n);
                ++fed;
            }
            failed += (r != Wirehair_Success || fed > k) ? 1 : 0;
            ++total;
            wirehair_free(dec);
            wirehair_free(enc);
        }
    }
    state.counters["fail_pct"] = 100.0 * failed / std::max(total, 1);
    state.counters["trials"] = total;
}

BENCHMARK(BM_FrameRepair)
    ->Args({500, 20, static_cast<int>(tw::fec::RegionBackend::Isal)})
    ->Args({1024, 50, static_cast<int>(tw::fec::RegionBackend::Isal)})
    ->Args({4096, 128, static_cast<int>(tw::fec::RegionBackend::Isal)})
    ->Args({500, 20, static_cast<int>(tw::fec::RegionBackend::Portable)})
    ->Args({4096, 128, static_cast<int>(tw::fec::RegionBackend::Portable)})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionDotAdd)
    ->Arg(static_cast<int>(tw::fec::RegionBackend::Isal))
    ->Arg(static_cast<int>(tw::fec::RegionBackend::Portable))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactKFailureRate)->Args({500, 20000})->Iterations(1)->Unit(benchmark::kMillisecond);

// Collects the runs and prints the targets after the usual table.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            ms_[name] = r.GetAdjustedRealTime();  // in the run's unit (ms)
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rate_[name] = it->second.value;
            const auto f = r.counters.find("fail_pct");
            if (f != r.counters.end()) fail_pct_ = f->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nTargets (one core):\n");
        const int isal = static_cast<int>(tw::fec::RegionBackend::Isal);
        struct Target {
            int k, missing;
            double ms;
        } targets[] = {{500, 20, 2.0}, {1024, 50, 10.0}, {4096, 128, 100.0}};
        for (const auto& t : targets) {
            const std::string name = "BM_FrameRepair/" + std::to_string(t.k) + "/" + std::to_string(t.missing) + "/" +
                                     std::to_string(isal);
            const auto it = ms_.find(name);
            if (it == ms_.end()) continue;
            std::printf("  repair K=%d, %d missing, 1162-byte blocks: %.3f ms (target < %.0f ms) %s\n", t.k, t.missing,
                        it->second, t.ms, it->second < t.ms ? "met" : "MISSED");
        }
        const auto ours = rate_.find("BM_RegionDotAdd/" + std::to_string(isal));
        const auto raw = rate_.find("BM_IsalRawMultiplyAdd");
        if (ours != rate_.end() && raw != rate_.end() && raw->second > 0) {
            const double pct = 100.0 * ours->second / raw->second;
            std::printf("  region arithmetic %.1f GB/s beside ISA-L raw multiply-add %.1f GB/s: %.0f%% (target >= 70%%) %s\n",
                        ours->second / 1e9, raw->second / 1e9, pct, pct >= 70.0 ? "met" : "MISSED");
        }
        if (fail_pct_ >= 0)
            std::printf("  failures at exactly K blocks (K=500, hashed ids, 2-64 missing): %.2f%%\n", fail_pct_);
    }

private:
    std::map<std::string, double> ms_, rate_;
    double fail_pct_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    wirehair_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
