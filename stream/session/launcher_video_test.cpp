// A connected Launcher with its video pipeline against the agent simulator:
// real H.264 / HEVC frames over loopback UDP, decoded and drawn into an
// offscreen window, the picture read back from the back buffer; keyframe
// recovery after loss; the watchdog with a manual clock; the statistics
// display and lines.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/hud_snapshot.h"
#include "media/irenderer.h"
#include "platform/clock/clock.h"
#include "platform/gpu/device.h"
#include "session/launcher.h"
#include "session/launcher_video.h"
#include "sim/agent/agent_control.h"
#include "sim/agent/agent_video.h"
#include "sim/agent/media_fec.h"
#include "sim/agent/media_peer.h"
#include "sim/agent/video_source.h"
#include "testing/gl_test_env.h"
#include "testing/launcher_test_support.h"
#include "testing/log_capture_for_test.h"
#include "tests/support/free_port.h"
#include "tests/support/need.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::eventually;

using tw::test::free_udp_port;

using Rgb = std::array<int, 3>;

// Runs a real Launcher against a simulated agent in one process and checks the pixels it draws.
// connect() brings up the agent, a media peer and the launcher; send_frame() packs, seals and
// sends encoded pictures under the shared key. After each draw the hook copies the pixels at the
// probe points into samples, which a test compares with the colours it encoded. Fill probes before
// connect(), because the render thread reads them without a lock. Tests that need the main loop
// run it on the loop thread, which must be joined before the launcher is destroyed.
class VideoSessionTest : public ::testing::Test {
protected:
    // Clears two settings inherited from the shell, so a run does not depend on where it was
    // started.
    void SetUp() override {
        ::unsetenv("TW_DIRECT_CONTROL");
        ::unsetenv("TW_AUDIO_PARITY");
        ASSERT_TRUE(gpu::test::keep_gl_loaded()) << SDL_GetError();
        // Each byte is its index plus 7, so the key runs 7, 8, up to 38: fixed between runs, with
        // no two bytes alike.
        for (auto& b : key) b = static_cast<std::uint8_t>(&b - key.data() + 7);
    }
    // Also cleans up after a test that stopped at a failed assertion, with the loop perhaps still
    // running. The launcher goes before the peer and the window, since it receives from one and
    // draws into the other.
    void TearDown() override {
        if (loop.joinable()) {
            // shutdown() comes first because it is what makes run_loop() return; join() alone
            // would wait for ever. A thread left joinable would end the whole program when the
            // fixture is destroyed.
            launcher->shutdown();
            loop.join();
        }
        // Several paths reach this call after an earlier shutdown(), in the branch above or in the
        // test body, so shutdown() has to accept being called again.
        if (launcher) launcher->shutdown();
        launcher.reset();
        if (peer) peer->stop();
        if (window) SDL_DestroyWindow(window);
    }

    // Agent, media peer and a connected Launcher drawing into a window of w x h.
    // A media port other than 0 is the agent's video endpoint instead of the test's own peer.
    void connect(int w, int h, std::uint8_t codec, std::uint8_t scale = 0, std::uint16_t media_port = 0) {
        sim::AgentControlOptions o;
        // The agent, the peer and seal_media_packet() must all use this same key, or the launcher
        // cannot open what send_frame() sends.
        o.video_key.assign(key.begin(), key.end());
        o.codec = codec;
        agent = std::make_unique<sim::AgentControl>(o);
        ASSERT_TRUE(agent->start());
        // With a media port given, peer stays null. The wait at the end of connect() is then
        // skipped, and send_frame() must not be used.
        if (media_port == 0) {
            peer = std::make_unique<sim::MediaPeer>();
            sim::MediaPeerOptions mo;
            mo.key = key;
            ASSERT_TRUE(peer->start(mo));
        }

        window = SDL_CreateWindow("video-session", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        launcher = std::make_unique<Launcher>();
        launcher->set_handshake_settings(test::scaled_settings(0.1));
        // With no STUN servers listed, the session stays on loopback and needs no network.
        launcher->stun_servers.clear();
        launcher->install_video_pipeline();
        launcher->set_video_scale(scale);
        Launcher* l = launcher.get();
        // Set before connect() so that the very first picture is sampled too; a test that sends a
        // single frame gets no second chance.
        launcher->set_draw_hook([this, l] { sample_back_buffer(l); });
        ConnectionParams p = test::agent_params(agent->port());
        p.codec = codec;
        // The stream size comes from the fixture, while w and h size only the window. The scale
        // tests rely on the two being different.
        p.width = stream_w;
        p.height = stream_h;
        p.fps = 60;
        p.flags = 0;
        p.video_port = free_udp_port();
        p.candidate_ip = "127.0.0.1";
        p.candidate_port = media_port != 0 ? media_port : peer->port();
        p.candidate_is_direct = 1;
        p.no_audio = true;
        ASSERT_TRUE(launcher->connect(p, window));
        if (!peer) return;
        std::string address;
        std::uint16_t port = 0;
        // The peer learns where to send from the launcher's probe, so frames can go out only after
        // this succeeds. The address and port themselves are not needed here.
        ASSERT_TRUE(peer->client(address, port)) << "the media peer never heard a probe from the video socket";
    }

    // Render thread, under the present lock: what the back buffer holds at the probe points.
    void sample_back_buffer(Launcher* l) {
        gpu::Device* device = l->render_device();
        // If there is no device, no bound target or no successful read, the earlier samples stay
        // as they were.
        gpu::Texture* bb = device ? device->bound_render_target() : nullptr;
        if (!bb) return;
        std::vector<std::uint8_t> px;
        if (device->read_texture(*bb, px) != gpu::Result::ok) return;
        const std::uint32_t w = bb->desc().width;
        // Taken only after the slow read-back, so a test thread asking for samples is not held up
        // by it. Clearing and refilling under one lock means a reader gets the points of a single
        // draw.
        std::lock_guard<std::mutex> lock(sample_mutex);
        samples.clear();
        for (auto [x, y] : probes) {
            // Four bytes a pixel, rows without padding: probe (160, 90) in a 320-wide buffer
            // starts at (90 * 320 + 160) * 4 = 115840.
            const std::uint8_t* q = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // The buffer holds blue, green, red, so the order is turned round to match Rgb.
            samples.push_back({q[2], q[1], q[0]});
        }
        ++draws;
    }

    std::vector<Rgb> last_samples() {
        std::lock_guard<std::mutex> lock(sample_mutex);
        return samples;
    }

    // Each packet is sealed on its own, as the receiver must open it without its neighbours. The
    // default skip_packet of -1 matches no index, so the whole frame goes out.
    void send_frame(std::uint32_t id, const sim::EncodedFrame& frame, int skip_packet = -1) {
        sim::VideoFecOptions fec;
        auto packets = sim::packetize_video_frame(id, frame.bytes, frame.key, fec);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (static_cast<int>(i) == skip_packet) continue;
            peer->send_bytes(sim::seal_media_packet(key, packets[i]));
        }
        peer->flush();
    }

    // Encoding is lossy and colours are converted on the way, so each channel may be off by the
    // tolerance, inclusive: for a wanted red of 30, 42 passes and 43 fails.
    static bool near(const Rgb& got, sim::Rgb want, int tolerance = 12) {
        return std::abs(got[0] - want.r) <= tolerance && std::abs(got[1] - want.g) <= tolerance &&
               std::abs(got[2] - want.b) <= tolerance;
    }

    std::array<std::uint8_t, 32> key{};
    std::uint32_t stream_w = 320, stream_h = 180;
    // Window pixels as x, y from the top left, not positions in the stream. Samples come back in
    // the same order.
    std::vector<std::pair<int, int>> probes;
    test::LogCapture logs;
    std::unique_ptr<sim::AgentControl> agent;
    std::unique_ptr<sim::MediaPeer> peer;
    SDL_Window* window = nullptr;
    std::unique_ptr<Launcher> launcher;
    std::thread loop;
    std::mutex sample_mutex;
    std::vector<Rgb> samples;
    std::atomic<int> draws{0};
};

// The parameter is the codec number, used both for the connection and, by a cast, for the encoder:
// 0 is H.264 and 1 is HEVC.
class CodecSession : public VideoSessionTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(CodecSession, ShowsTheAgentsPicture) {
    const auto codec = static_cast<sim::VideoCodec>(GetParam());
    TW_NEED(sim::VideoSource::encoder_available(codec), (codec == sim::VideoCodec::hevc ? "an HEVC encoder (FFmpeg's libx265)" : "an H.264 encoder (FFmpeg's libx264)"));
    probes = {{20, 20}, {160, 90}, {300, 170}};
    connect(320, 180, GetParam());
    ASSERT_TRUE(agent->wait_for_type("request_idr", 1, 5000)) << "no initial keyframe request";
    sim::VideoSpec spec;
    spec.codec = codec;
    spec.width = stream_w;
    spec.height = stream_h;
    spec.picture.kind = sim::PictureKind::solid;
    spec.picture.colour = {30, 160, 220};
    std::string error;
    auto clip = sim::VideoSource::encode_clip(spec, 6, &error);
    ASSERT_EQ(clip.size(), 6u) << error;
    for (std::uint32_t i = 0; i < clip.size(); ++i) send_frame(i + 1, clip[i]);
    // Six frames are sent but only one presentation is required, because the newest picture
    // replaces older ones that were not shown in time.
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 1; }, 30s))
        << "no picture presented; decoded=" << launcher->video()->pipeline_decoded.load();
    // Read once without waiting, which relies on the draw hook having run before
    // pipeline_presented goes up.
    const auto px = last_samples();
    ASSERT_EQ(px.size(), 3u);
    for (const auto& p : px) EXPECT_TRUE(near(p, spec.picture.colour)) << p[0] << "," << p[1] << "," << p[2];
    EXPECT_EQ(logs.count("Video: first media datagram (frame 1, "), 1);
    EXPECT_EQ(logs.count("Video: first KEYFRAME datagram (frame 1, packet 0/"), 1);
    // The interval is 1000000 / 60 cut to whole microseconds, from the 60 fps asked for in
    // connect().
    EXPECT_EQ(logs.count("Launcher: video pipeline threads started (queue bound 32 frames / 250 ms, frame interval "
                         "16666 us, latest-wins present)"),
              1);
    EXPECT_EQ(logs.count("Launcher: direct P2P answered in "), 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecSession, ::testing::Values(std::uint8_t{0}, std::uint8_t{1}),
                         [](const auto& info) { return info.param == 0 ? std::string("H264") : std::string("HEVC"); });

// Probe i is compared with quadrant i of the picture, or with black where black[i] is set, so the
// points must keep the order top left, top right, bottom left, bottom right.
struct ScaleCase {
    std::uint8_t mode;
    const char* name;
    // In a 400x250 window showing a 320x180 four-colour picture.
    std::pair<int, int> at[4];
    bool black[4];
};

class ScaleSession : public VideoSessionTest, public ::testing::WithParamInterface<ScaleCase> {};

// The coded size differs from the picture (180 rows coded as 192); the scale
// mode chosen before the start, then changed while the picture stands.
TEST_P(ScaleSession, DrawsTheChosenScale) {
    TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
    const ScaleCase c = GetParam();
    for (auto p : c.at) probes.push_back(p);
    connect(400, 250, 0, c.mode);
    sim::VideoSpec spec;
    spec.width = stream_w;
    spec.height = stream_h;
    spec.picture.kind = sim::PictureKind::quadrants;
    auto clip = sim::VideoSource::encode_clip(spec, 3);
    ASSERT_EQ(clip.size(), 3u);
    for (std::uint32_t i = 0; i < clip.size(); ++i) send_frame(i + 1, clip[i]);
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 1; }, 30s));
    ASSERT_TRUE(eventually([&] { return last_samples().size() == 4; }));
    const auto px = last_samples();
    for (int i = 0; i < 4; ++i) {
        // In the fit case the fourth probe lies in the bar, so black replaces the fourth
        // quadrant's colour.
        const sim::Rgb want = c.black[i] ? sim::Rgb{0, 0, 0} : spec.picture.quads[i];
        EXPECT_TRUE(near(px[i], want, 16)) << c.name << " probe " << i << ": " << px[i][0] << "," << px[i][1] << ","
                                           << px[i][2];
    }
    EXPECT_EQ(launcher->video_scale(), c.mode);
}

// Fit scales by the smaller ratio, 400 / 320 = 1.25, giving 225 rows. Fill takes the larger, 250 /
// 180, giving about 444 columns with some 22 cut off at each side. The corner probes sit 2 pixels
// inside the window, where any bar would show.
INSTANTIATE_TEST_SUITE_P(
    Modes, ScaleSession,
    ::testing::Values(
        // fit: 400x225 with bars of 12 rows above and 13 below.
        ScaleCase{0, "fit", {{100, 60}, {300, 60}, {100, 190}, {5, 5}}, {false, false, false, true}},
        // fill: the middle of the picture over the whole window, no bars.
        ScaleCase{1, "fill", {{2, 2}, {397, 2}, {2, 247}, {397, 247}}, {false, false, false, false}},
        ScaleCase{2, "stretch", {{2, 2}, {397, 2}, {2, 247}, {397, 247}}, {false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoSessionTest, ScaleChangeRepaintsTheLastPicture) {
    TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
    // This one point tells the modes apart: row 5 is inside the 12-row bar under fit and inside
    // the picture under stretch.
    probes = {{5, 5}};
    connect(400, 250, 0, 0);
    sim::VideoSpec spec;
    spec.width = stream_w;
    spec.height = stream_h;
    spec.picture.kind = sim::PictureKind::solid;
    spec.picture.colour = {200, 200, 40};
    // One keyframe only: exactly one picture until the scale changes.
    auto clip = sim::VideoSource::encode_clip(spec, 1);
    ASSERT_EQ(clip.size(), 1u);
    send_frame(1, clip[0]);
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() == 1; }, 30s));
    ASSERT_EQ(last_samples().size(), 1u);
    const Rgb before = last_samples()[0];
    EXPECT_TRUE(near(before, {0, 0, 0})) << "fit leaves a bar at the top: " << before[0] << "," << before[1] << ","
                                         << before[2];
    launcher->set_video_scale(2);
    // No new frame was sent, so the second presentation can only be the last picture drawn again;
    // a repaint counts as presented.
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() == 2; }))
        << "no repaint after the scale change";
    ASSERT_TRUE(eventually([&] { return near(last_samples()[0], spec.picture.colour); }))
        << "stretch covers the corner";
}

// The simulator program's video endpoint, set up from its options: a looping
// HEVC clip of a solid colour through a seeded lossy link with XOR parity.
TEST_F(VideoSessionTest, AgentVideoOptionsStreamThePictureThroughALossyLink) {
    TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::hevc), "an HEVC encoder (FFmpeg's libx265)");
    sim::OptionTable table;
    sim::AgentVideoOptions options;
    sim::add_video_options(table, options);
    const char* argv[] = {"tw-sim-agent", "--video-picture", "solid:40,200,90", "--video-codec", "hevc",
                          "--video-size", "320x180", "--video-fps", "30", "--video-loss", "3",
                          "--video-seed", "7", "--video-xor"};
    std::string error;
    ASSERT_TRUE(table.parse(static_cast<int>(std::size(argv)), const_cast<char**>(argv), error)) << error;
    ASSERT_TRUE(options.enabled);
    // The rejected parse works on the same options that start the video below, so it must leave
    // the earlier colour in place for the final check to hold.
    const char* bad[] = {"x", "--video-picture", "solid:1,2"};
    EXPECT_FALSE(table.parse(3, const_cast<char**>(bad), error)) << "a colour needs three parts";
    sim::AgentVideo video;
    ASSERT_TRUE(video.start(options, std::vector<std::uint8_t>(key.begin(), key.end()), error)) << error;
    probes = {{20, 20}, {160, 90}, {300, 170}};
    // Codec 1 has to agree with the hevc option above. The non-zero port makes the launcher talk
    // to this endpoint instead of a test peer.
    connect(320, 180, 1, 0, video.port());
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 20; }, 30s))
        << "presented " << launcher->video()->pipeline_presented.load() << " of " << video.frames_sent() << " sent";
    for (const auto& p : last_samples()) EXPECT_TRUE(near(p, {40, 200, 90})) << p[0] << "," << p[1] << "," << p[2];
    EXPECT_GT(launcher->video()->depacketizer->packets_received.load(), 0u);
    // The video object is local and gone before TearDown(), so the launcher is closed here while
    // its sender still exists.
    launcher->shutdown();
    video.stop();
}

TEST_F(VideoSessionTest, LossAsksForAKeyframeOnTheControlPathAndRecovers) {
    TW_NEED(sim::VideoSource::encoder_available(sim::VideoCodec::h264), "an H.264 encoder (FFmpeg's libx264)");
    probes = {{160, 90}};
    connect(320, 180, 0);
    // The keyframe request after a loss is sent from the run loop, so this test needs it running.
    loop = std::thread([this] { launcher->run_loop(); });
    sim::VideoSpec spec;
    spec.width = stream_w;
    spec.height = stream_h;
    spec.picture.colour = {220, 40, 40};
    auto clip = sim::VideoSource::encode_clip(spec, 30);
    ASSERT_EQ(clip.size(), 30u);
    for (std::uint32_t i = 0; i < 3; ++i) send_frame(i + 1, clip[i]);
    ASSERT_TRUE(eventually([&] { return launcher->video()->pipeline_presented.load() >= 1; }, 30s));
    const std::size_t initial = agent->lines_of_type("request_idr").size();
    EXPECT_EQ(initial, 1u) << "only the start's request before any loss";
    // Frame 4 never arrives; frames after it complete: the reassembly waits for a keyframe.
    for (std::uint32_t i = 4; i < 30; ++i) {
        // Ids are the index plus one: 1 to 3 went out above, clip[3] with id 4 is left out, and 5
        // to 30 follow here at roughly 60 frames a second.
        send_frame(i + 1, clip[i]);
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_TRUE(agent->wait_for_type("request_idr", initial + 1, 30000)) << "no keyframe request after the loss";
    // The run loop logs the request after sending it.
    EXPECT_TRUE(eventually([&] { return logs.count("Launcher: waiting for IDR — request #") >= 1; }, 30s));
    EXPECT_GE(launcher->video()->depacketizer->idr_requests.load(), 1u);
    // The agent answers with a keyframe: the picture comes back and the requests stop.
    auto again = sim::VideoSource::encode_clip(spec, 2);
    // A new clip opens with a keyframe, which depends on nothing lost. Id 100 is well past 30, so
    // it counts as newer than everything sent before.
    send_frame(100, again[0]);
    send_frame(101, again[1]);
    ASSERT_TRUE(eventually([&] { return !launcher->video()->depacketizer->awaiting_keyframe.load(); }, 30s));
    ASSERT_TRUE(eventually([&] { return logs.count("Launcher: recovery #1 - picture frozen ") == 1; }, 30s));
    launcher->shutdown();
    loop.join();
    EXPECT_EQ(logs.count("Launcher: session summary - end=player/app, decoded="), 1);
}

TEST_F(VideoSessionTest, WatchdogEndsASessionWithoutPicturesAfterTenSeconds) {
    probes = {{1, 1}};
    connect(160, 90, 0);
    clock::ManualClock manual(5'000'000'000ull);
    clock::ManualClockScope scope(manual);
    // Started after the manual clock is in place, so the loop measures its waiting time on that
    // clock.
    loop = std::thread([this] { launcher->run_loop(); });
    ASSERT_TRUE(eventually([&] { return logs.count("Launcher: entering main run loop") == 1; }));
    // Gives the loop real time to note its starting point before the clock moves; otherwise the
    // limits below would be counted from a later moment.
    std::this_thread::sleep_for(20ms);
    manual.advance_ms(2999);
    // Something that must not happen cannot be waited for, so the loop gets a few real
    // milliseconds in which it could go wrong.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(logs.count("Launcher: recovering — no new picture"), 0);
    manual.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return logs.count("Launcher: recovering — no new picture for 3.0 s") == 1; }));
    // 3000 + 6999 = 9999 ms, one short of the limit; the next single millisecond must end the
    // session.
    manual.advance_ms(6999);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(launcher->is_running());
    manual.advance_ms(1);
    ASSERT_TRUE(eventually([&] { return !launcher->is_running(); })) << "the watchdog did not end the session";
    // Joined without shutdown(): the watchdog alone has to make run_loop() return.
    loop.join();
    EXPECT_EQ(launcher->end_reason(), Launcher::kEndWatchdog);
    EXPECT_EQ(logs.count("Launcher: watchdog - no displayed frame for 10.0 s (reason=no_display, "
                                    "waiting_for_idr=1, "),
              1);
    EXPECT_EQ(logs.count("Launcher: run loop exited"), 1);
    // The HUD shows a stalled stream with nothing presented: not recovering.
    const HudSnapshot hud = launcher->hud_snapshot();
    EXPECT_FALSE(hud.recovering);
    // The width is that of the 320-wide stream, not of the 160-wide window.
    EXPECT_EQ(hud.video_width, 320u);
    EXPECT_EQ(hud.rate_kbps, 20000u);
    // The later shutdown() must not replace the end reason: the summary still names the watchdog.
    launcher->shutdown();
    EXPECT_EQ(logs.count("Launcher: session summary - end=watchdog: no display, decoded=0"), 1);
}

TEST(VideoArithmetic, ReorderWindowAndElapsed) {
    // The values fit two and a half frame intervals held between 30000 and 80000 us: 60 fps gives
    // 41666, 30 fps would give 83333 and is capped, 120 fps would give 20833 and is raised. An
    // unknown rate of 0 gets 40000.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 40000}, {30, 80000}, {60, 41666}, {120, 30000}, {144, 30000}};
    for (auto [fps, us] : cases) EXPECT_EQ(reorder_window_for_fps(fps), us) << fps;
    EXPECT_EQ(elapsed_ms_between(1000, 5000), 4);
    // A start of 0 means the moment was never recorded, and an end before the start has no length.
    // Both give -1, which keeps them apart from a true 0.
    EXPECT_EQ(elapsed_ms_between(0, 5000), -1);
    EXPECT_EQ(elapsed_ms_between(5000, 1000), -1);
    EXPECT_EQ(elapsed_ms_between(5000, 5000), 0);
}

}  // namespace
}  // namespace tw
