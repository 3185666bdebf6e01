// The video pipeline's parts as the input pipeline sees them, before and
// without a video socket and a renderer: nothing is sent or drawn, and cursor
// datagrams opened by the video path reach the client cursor's feed.
#include <gtest/gtest.h>

#include "media/client_cursor_host.h"
#include "session/input_video_parts.h"
#include "session/launcher.h"
#include "session/launcher_input.h"
#include "session/launcher_video.h"
#include "sim/agent/cursor_sender.h"
#include "transport/decryption.h"

namespace tw {
namespace {

TEST(InputVideoParts, TheVideoPathsPartsWithoutSocketAndRenderer) {
    Launcher launcher;
    launcher.install_input_pipeline();  // the order of the installs does not matter
    launcher.install_video_pipeline();
    LauncherInput* in = launcher.input_pipeline();
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->cursor_feed) << "offered when the input pipeline starts";
    offer_video_parts_to_input(launcher);
    ASSERT_TRUE(in->video_link_figures && in->cursor_feed && in->render_layout);
    EXPECT_FALSE(in->mux_path) << "no video socket: the sender uses its own";
    const VideoLinkFigures f = in->video_link_figures();
    EXPECT_EQ(f.media_rtt_ms, 0.0);
    EXPECT_EQ(f.frames_given_up, 0u);
    EXPECT_FALSE(f.awaiting_keyframe);
    CursorRenderLayout layout;
    EXPECT_FALSE(in->render_layout(layout)) << "no renderer, no layout";
    ASSERT_EQ(in->cursor_feed(), &launcher.video()->cursor_feed);

    // A cursor state sealed by the agent, opened by the video path's cursor branch.
    std::array<std::uint8_t, 32> key{};
    key.fill(0x3C);
    auto d = make_decryption();
    ASSERT_TRUE(d->set_key(key.data(), key.size()));
    launcher.video()->cursor_path.set_decryption(std::move(d));
    sim::CursorSender agent(key);
    const auto state = agent.state_datagram(true, 77, 10, 20, 1920, 1080);
    launcher.video()->cursor_path.on_datagram(state.data(), state.size());
    CursorFeedTake take;
    in->cursor_feed()->take(take);
    ASSERT_TRUE(take.has_state);
    EXPECT_EQ(take.state.shape_id, 77u);
    EXPECT_EQ(take.state.x, 10);
    EXPECT_EQ(take.state.screen_width, 1920);

    // The client cursor's host reaches the same parts.
    EXPECT_EQ(launcher.cursor_host().cursor_feed(), &launcher.video()->cursor_feed);
    EXPECT_FALSE(launcher.cursor_host().render_layout(layout));
}

TEST(InputVideoParts, PartsAlreadyInPlaceStay) {
    Launcher launcher;
    launcher.install_video_pipeline();
    launcher.install_input_pipeline();
    LauncherInput* in = launcher.input_pipeline();
    CursorFeed own;
    in->cursor_feed = [&own] { return &own; };
    offer_video_parts_to_input(launcher);
    EXPECT_EQ(in->cursor_feed(), &own);
    EXPECT_TRUE(in->render_layout) << "the empty ones are filled";
}

TEST(InputVideoParts, WithoutOneOfThePipelinesNothingIsOffered) {
    Launcher video_only;
    video_only.install_video_pipeline();
    offer_video_parts_to_input(video_only);
    EXPECT_EQ(video_only.input_pipeline(), nullptr);

    Launcher input_only;
    input_only.install_input_pipeline();
    offer_video_parts_to_input(input_only);
    LauncherInput* in = input_only.input_pipeline();
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->mux_path || in->video_link_figures || in->cursor_feed || in->render_layout);
    EXPECT_EQ(input_only.cursor_host().cursor_feed(), nullptr);
    CursorRenderLayout layout;
    EXPECT_FALSE(input_only.cursor_host().render_layout(layout));
}

}  // namespace
}  // namespace tw
