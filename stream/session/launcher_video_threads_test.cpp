// The decode and render threads between a decoder and a renderer that the
// test holds back: the decode queue stays bounded and withholds until a
// keyframe, and the present hand-off keeps only the newest picture.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "media/irenderer.h"
#include "media/ivideo_decoder.h"
#include "platform/clock/clock.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "transport/media_header.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A gate the test opens and closes; threads wait at it.
class Gate {
public:
    void set_open(bool open) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = open;
        }
        condition_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        condition_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = true;
    int waiting_ = 0;
};

// Every call gives a picture whose "texture" is a distinct address per frame
// id, except for the ids in `no_picture` (a decode that yields nothing yet).
class HeldDecoder : public IVideoDecoder {
public:
    explicit HeldDecoder(Gate& gate) : gate_(gate) {}
    bool initialize(std::uint8_t, std::uint32_t, std::uint32_t, gpu::Device*) override { return true; }
    DecodedFrame decode(const std::uint8_t*, std::size_t, std::uint32_t id, bool key) override {
        gate_.pass();
        std::lock_guard<std::mutex> lock(mutex);
        decoded.push_back(id);
        DecodedFrame f;
        if (no_picture.count(id) != 0) return f;
        f.texture = reinterpret_cast<gpu::Texture*>(static_cast<std::uintptr_t>(0x1000 + id * 16));
        f.frame_id = id;
        f.width = 64;
        f.height = 48;
        f.key = key;
        return f;
    }
    void shutdown() override {}
    bool supports_codec(std::uint8_t) const override { return true; }
    std::string name() const override { return "held"; }
    DecoderStats stats() const override { return {}; }

    std::mutex mutex;
    std::vector<std::uint32_t> decoded;
    std::set<std::uint32_t> no_picture;

private:
    Gate& gate_;
};

class HeldRenderer : public IRenderer {
public:
    explicit HeldRenderer(Gate& slot) : slot_(slot) {}
    bool initialize(SDL_Window*, std::uint32_t, std::uint32_t) override { return true; }
    void prepare_first_picture() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++prepared;
        drawn_when_prepared = drawn.size();
    }
    float render(gpu::Texture* texture, std::int32_t, std::int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        drawn.push_back(static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(texture) - 0x1000) / 16));
        return 1.0f;
    }
    void clear() override {}
    bool redraw_snapshot() override { return true; }
    void bind_target() override {}
    bool wait_for_slot(std::uint32_t) override {
        slot_.pass();
        return true;
    }
    void present() override {}
    void set_scale_mode(std::uint8_t) override {}
    std::uint8_t scale_mode() const override { return 0; }
    bool layout(RenderLayout&) const override { return false; }
    void resize(std::uint32_t w, std::uint32_t h) override {
        std::lock_guard<std::mutex> lock(mutex);
        resized.emplace_back(w, h);
    }
    void shutdown() override {}
    gpu::Device* device() const override { return nullptr; }
    std::string name() const override { return "held"; }

    std::mutex mutex;
    std::vector<std::uint32_t> drawn;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resized;
    int prepared = 0;
    std::size_t drawn_when_prepared = 0;

private:
    Gate& slot_;
};

class VideoThreads : public ::testing::Test {
protected:
    void SetUp() override {
        launcher.install_video_pipeline();
        v = launcher.video();
        auto d = std::make_unique<HeldDecoder>(decode_gate);
        decoder = d.get();
        v->decoder = std::move(d);
        auto r = std::make_unique<HeldRenderer>(slot_gate);
        renderer = r.get();
        v->renderer = std::move(r);
        v->decryption = make_decryption();
        v->depacketizer = std::make_unique<Depacketizer>(*v->decryption);
        v->start_threads();
    }
    void TearDown() override {
        decode_gate.set_open(true);
        slot_gate.set_open(true);
        v->stop_threads();
    }
    void frame(std::uint32_t id, bool key = false) { v->on_video_frame(id, std::vector<std::uint8_t>(100, 1), key); }
    std::vector<std::uint32_t> drawn() {
        std::lock_guard<std::mutex> lock(renderer->mutex);
        return renderer->drawn;
    }

    test::LogCapture logs;
    Gate decode_gate, slot_gate;
    Launcher launcher;
    LauncherVideo* v = nullptr;
    HeldDecoder* decoder = nullptr;
    HeldRenderer* renderer = nullptr;
};

TEST_F(VideoThreads, StuckDecoderBoundsTheQueueThenAKeyframeStartsOver) {
    decode_gate.set_open(false);
    frame(1, true);
    ASSERT_TRUE(eventually([&] { return decode_gate.waiting() == 1; })) << "the decoder never took frame 1";
    for (std::uint32_t id = 2; id <= 33; ++id) frame(id);
    EXPECT_EQ(v->queue.depth(), 32u);
    frame(34);  // over the bound
    frame(35);  // withheld
    EXPECT_EQ(v->queue.depth(), 32u);
    const DecodeQueueCounters c = v->queue.counters();
    EXPECT_EQ(c.overflow_drops, 1u);
    EXPECT_EQ(c.withheld, 1u);
    EXPECT_TRUE(v->queue.dropped_at_bound());
    EXPECT_EQ(logs.count("Launcher: decode queue bound hit at frame 34 (depth 32 / 250 ms) - frame dropped, reference "
                         "chain broken, requesting a keyframe (overflow drops 1, withheld 0)"),
              1u);
    // The reassembly was told: it withholds until the next keyframe.
    EXPECT_TRUE(v->depacketizer->awaiting_keyframe.load());
    frame(40, true);
    EXPECT_EQ(v->queue.depth(), 1u);
    EXPECT_EQ(v->queue.counters().key_evictions, 32u);
    EXPECT_EQ(logs.count("Launcher: keyframe 40 made 32 queued frame(s) obsolete"), 1u);
    decode_gate.set_open(true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() >= 1 && v->queue.depth() == 0; }));
    std::lock_guard<std::mutex> lock(decoder->mutex);
    EXPECT_EQ(decoder->decoded, (std::vector<std::uint32_t>{1, 40}));
}

TEST_F(VideoThreads, RenderThreadPreparesTheFirstPictureOnceBeforeAnyDraw) {
    // The first picture can come only after the threads started; the render
    // thread prepares on its own, without a picture or the main thread.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(renderer->mutex);
        return renderer->prepared == 1;
    })) << "the render thread never prepared the first picture";
    frame(1, true);
    frame(2);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() >= 1; }));
    launcher.set_video_scale(1);  // a repaint
    ASSERT_TRUE(eventually([&] { return drawn().size() >= 2; }));
    std::lock_guard<std::mutex> lock(renderer->mutex);
    EXPECT_EQ(renderer->prepared, 1);
    EXPECT_EQ(renderer->drawn_when_prepared, 0u);
}

TEST_F(VideoThreads, LateRendererSeesOnlyTheNewestPicture) {
    slot_gate.set_open(false);
    frame(1, true);
    ASSERT_TRUE(eventually([&] { return slot_gate.waiting() == 1; })) << "the render thread never took picture 1";
    // Three more pictures decoded while the render thread waits for the swap chain.
    for (std::uint32_t id = 2; id <= 4; ++id) {
        frame(id);
        ASSERT_TRUE(eventually([&] { return v->pipeline_decoded.load() == id; }));
    }
    slot_gate.set_open(true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 1; }));
    std::this_thread::sleep_for(30ms);
    // Picture 1 was taken, then replaced after the wait by the newest one; 2 and 3 were never shown.
    EXPECT_EQ(drawn(), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(v->pipeline_presented.load(), 1u);
    {
        std::lock_guard<std::mutex> lock(v->handoff_mutex);
        EXPECT_EQ(v->mailbox_overwrites, 2u);
    }
    // 2 and 3 replaced in the slot, 1 replaced after the render thread's wait.
    EXPECT_EQ(v->pipeline_not_shown.load(), 3u);
    EXPECT_GT(launcher.last_frame_us(), 0u);
}

TEST_F(VideoThreads, ScaleChangeRepaintsAndOverlayRedrawDrawsTheHook) {
    std::atomic<int> hooks{0};
    launcher.set_draw_hook([&] { hooks.fetch_add(1); });
    launcher.set_video_scale(1);  // nothing presented yet: nothing drawn
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(drawn().empty());
    frame(7, true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 1; }));
    EXPECT_EQ(hooks.load(), 1);
    launcher.set_video_scale(2);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 2; })) << "no repaint";
    EXPECT_EQ(drawn(), (std::vector<std::uint32_t>{7, 7}));
    launcher.wake_renderer();
    ASSERT_TRUE(eventually([&] { return hooks.load() == 3; })) << "no overlay redraw";
    EXPECT_EQ(v->pipeline_presented.load(), 2u) << "an overlay redraw is not a new picture";
    EXPECT_EQ(launcher.video_scale(), 2);
}

TEST_F(VideoThreads, OverlayRedrawYieldsToADecodeInFlightForAWhile) {
    std::atomic<int> hooks{0};
    launcher.set_draw_hook([&] { hooks.fetch_add(1); });
    frame(1, true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 1; }));
    ASSERT_EQ(hooks.load(), 1);

    // The yield is measured on the engine's clock: held still here, the
    // decode stays "on its way" however slow the machine is.
    clock::ManualClock manual(clock::monotonic_us());
    clock::ManualClockScope scope(manual);
    decode_gate.set_open(false);
    frame(2);
    ASSERT_TRUE(eventually([&] { return decode_gate.waiting() == 1; })) << "the decoder never took frame 2";
    ASSERT_NE(v->decode_started_us.load(), 0u);
    launcher.wake_renderer();
    ASSERT_TRUE(eventually([&] { return v->pipeline_redraw_yields.load() == 1; })) << "the redraw did not yield";
    // The picture on its way brings the overlay; nothing is drawn on the old one meanwhile.
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_TRUE(v->overlay_redraw.load()) << "the request is kept while it waits";
    // A decode that takes too long does not freeze the overlay: the kept
    // request is drawn once the yield is over, without another wake.
    manual.advance_us(LauncherVideo::kRedrawYieldUs);
    ASSERT_TRUE(eventually([&] { return hooks.load() == 2; })) << "no overlay redraw during a long decode";
    EXPECT_FALSE(v->overlay_redraw.load());
    EXPECT_EQ(v->pipeline_presented.load(), 1u);
    decode_gate.set_open(true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 2; }));
    EXPECT_EQ(hooks.load(), 3);
    EXPECT_EQ(v->decode_started_us.load(), 0u);
    EXPECT_EQ(v->pipeline_redraw_yields.load(), 1u);
}

TEST_F(VideoThreads, OverlayRedrawHeldForADecodeThatYieldsNoPictureIsStillDrawn) {
    std::atomic<int> hooks{0};
    launcher.set_draw_hook([&] { hooks.fetch_add(1); });
    frame(1, true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 1; }));
    ASSERT_EQ(hooks.load(), 1);

    clock::ManualClock manual(clock::monotonic_us());
    clock::ManualClockScope scope(manual);
    {
        std::lock_guard<std::mutex> lock(decoder->mutex);
        decoder->no_picture.insert(2);
    }
    decode_gate.set_open(false);
    frame(2);
    ASSERT_TRUE(eventually([&] { return decode_gate.waiting() == 1; })) << "the decoder never took frame 2";
    // The overlay is hidden: this is the last wake the renderer gets.
    launcher.wake_renderer();
    ASSERT_TRUE(eventually([&] { return v->pipeline_redraw_yields.load() == 1; })) << "the redraw did not yield";
    EXPECT_EQ(hooks.load(), 1);
    // The decode ends without a picture; the clock has not moved, so only the
    // kept request can bring the redraw.
    decode_gate.set_open(true);
    ASSERT_TRUE(eventually([&] { return v->pipeline_no_output.load() == 1 && v->decode_started_us.load() == 0; }));
    ASSERT_TRUE(eventually([&] { return hooks.load() == 2; })) << "the overlay redraw was lost";
    EXPECT_FALSE(v->overlay_redraw.load());
    EXPECT_EQ(v->pipeline_presented.load(), 1u) << "an overlay redraw is not a new picture";
    EXPECT_EQ(drawn(), (std::vector<std::uint32_t>{1}));
}

TEST_F(VideoThreads, EveryShownPictureLeavesItsWaitsInTheRing) {
    for (std::uint32_t id = 1; id <= 3; ++id) {
        frame(id, id == 1);
        ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == id; }));
    }
    launcher.set_video_scale(1);  // a repaint is no new picture
    ASSERT_TRUE(eventually([&] { return v->pipeline_presented.load() == 4; }));
    const auto records = v->path_waits.snapshot();
    ASSERT_EQ(records.size(), 3u);
    for (const PathTimes& t : records) {
        EXPECT_EQ(t.last_datagram_us, 0u) << "pushed without a datagram";
        EXPECT_NE(t.queued_us, 0u);
        EXPECT_LE(t.queued_us, t.decode_start_us);
        EXPECT_LE(t.decode_start_us, t.handed_us);
        EXPECT_LE(t.handed_us, t.taken_us);
        EXPECT_LE(t.taken_us, t.slot_us);
        EXPECT_LE(t.slot_us, t.presented_us);
    }
    EXPECT_EQ(summarize_path_waits(records).queue.samples, 3u);
}

TEST_F(VideoThreads, FrameIdGapsCountIntoTheStatisticsWindow) {
    const std::pair<std::uint32_t, std::uint64_t> steps[] = {{10, 0}, {15, 4}, {700, 4}, {50, 4}, {52, 5}};
    for (auto [id, gaps] : steps) {
        frame(id, true);
        // The gap is counted before the decode call.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(decoder->mutex);
            return !decoder->decoded.empty() && decoder->decoded.back() == id;
        }));
        std::lock_guard<std::mutex> lock(v->stats_mutex);
        EXPECT_EQ(v->window_current.frame_gaps, gaps) << "after frame " << id;
    }
}

TEST_F(VideoThreads, WindowResizeReachesTheRenderer) {
    launcher.on_window_resized(800, 600);
    std::lock_guard<std::mutex> lock(renderer->mutex);
    EXPECT_EQ(renderer->resized, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800, 600}}));
}

// A clear header with the given kind, frame id, packet and flags, and a body.
std::vector<std::uint8_t> datagram(std::uint32_t kind, std::uint32_t frame, std::uint16_t index, std::uint16_t count,
                                   std::uint8_t flags, std::size_t length) {
    std::vector<std::uint8_t> d(length, 0x5a);
    media_detail::store_u32le(&d[0], kind);
    media_detail::store_u32le(&d[4], frame);
    media_detail::store_u16le(&d[8], index);
    media_detail::store_u16le(&d[10], count);
    d[12] = flags;
    d[13] = 0;
    return d;
}

TEST_F(VideoThreads, CursorDatagramsWithoutTheClientCursorNeverReachTheReassembly) {
    const auto cursor = datagram(3, 1, 0, 1, 0, 200);
    v->handle_video_datagram(cursor.data(), cursor.size());
    EXPECT_EQ(v->cursor_path.counters().ignored, 1u);
    EXPECT_EQ(v->depacketizer->decrypt_failures.load(), 0u);
    EXPECT_EQ(v->depacketizer->malformed.load(), 0u);
    EXPECT_FALSE(v->first_media_seen.load());
}

TEST_F(VideoThreads, FirstDatagramNotesAreWrittenOnce) {
    v->media_start_us = 0;
    // Short datagrams and other kinds are not noted.
    const auto audio = datagram(2, 7, 0, 1, 0x01, 100);
    v->note_video_datagram(audio.data(), audio.size());
    v->note_video_datagram(audio.data(), 21);
    EXPECT_FALSE(v->first_media_seen.load());
    const auto plain = datagram(1, 5, 0, 3, 0, 100);
    const auto key = datagram(1, 6, 1, 4, 0x01, 100);
    v->note_video_datagram(plain.data(), plain.size());
    v->note_video_datagram(plain.data(), plain.size());
    EXPECT_EQ(logs.count("Video: first media datagram (frame 5, 100B) — 0 ms after the socket started"), 1u);
    EXPECT_EQ(logs.count("Video: first KEYFRAME datagram"), 0u);
    v->note_video_datagram(key.data(), key.size());
    v->note_video_datagram(key.data(), key.size());
    EXPECT_EQ(logs.count("Video: first KEYFRAME datagram (frame 6, packet 1/4) — "), 1u);
    EXPECT_EQ(logs.count("Video: first media datagram"), 1u);
}

}  // namespace
}  // namespace tw
