/*
 * Compares the codec list with what the platform layer reports, steering that layer through its
 * shared fault settings. Those settings outlive a single test, so each test resets them before it
 * starts.
 */
#include <gtest/gtest.h>

#include "media/dxva2_decoder.h"
#include "platform/mf/faults.h"

namespace {

TEST(ListDecodeCodecs, ListsH264AndHevcWhenAnHevcDecoderExists) {
    tw::mf::faults().reset();
    std::vector<std::shared_ptr<tw::mf::Activation>> hevc;
    ASSERT_TRUE(tw::mf::succeeded(tw::mf::enum_video_decoders(tw::mf::enum_all, tw::mf::Subtype::hevc, hevc)));
    std::vector<std::string> expected{"h264"};
    if (!hevc.empty()) expected.push_back("hevc");
    EXPECT_EQ(tw::list_decode_codecs(), expected);
    // libavcodec of this build decodes HEVC in software.
    EXPECT_FALSE(hevc.empty());
}

TEST(ListDecodeCodecs, OnlyH264WithoutAnHevcDecoder) {
    tw::mf::faults().reset();
    // The mask is indexed by the subtype's value, so this sets the HEVC bit alone.
    tw::mf::faults().hidden_subtypes = 1u << static_cast<unsigned>(tw::mf::Subtype::hevc);
    EXPECT_EQ(tw::list_decode_codecs(), (std::vector<std::string>{"h264"}));
    tw::mf::faults().reset();
}

TEST(ListDecodeCodecs, H264IsListedEvenWhenStartupFails) {
    tw::mf::faults().reset();
    tw::mf::faults().fail_startup = 1;
    EXPECT_EQ(tw::list_decode_codecs(), (std::vector<std::string>{"h264"}));
    // The count falls from 1 to 0, which shows that startup was really attempted and failed.
    EXPECT_EQ(tw::mf::faults().fail_startup.load(), 0);
    tw::mf::faults().reset();
}

}  // namespace
