/*
 * Checks the ring buffer and its format and duration helpers from a single thread, which plays
 * both the writer and the device. write_frames fills values that count upwards, with the right
 * sample negated, so a lost, repeated or swapped sample shows in the drained output. The rings
 * hold only 4 or 8 stereo frames, few enough to trace the positions by hand.
 */
#include "platform/audio/endpoint_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::audio {
namespace {

// Writes `frames` stereo frames whose left sample is first, first+1, ... and right is the negative.
AudioResult write_frames(EndpointBuffer& buffer, std::uint32_t frames, float first, std::uint32_t flags = 0) {
    float* data = nullptr;
    // A refusal is handed back before data is touched, as it is still null then.
    if (auto r = buffer.get_buffer(frames, &data); !succeeded(r)) return r;
    for (std::uint32_t f = 0; f < frames; ++f) {
        data[2 * f] = first + static_cast<float>(f);
        data[2 * f + 1] = -(first + static_cast<float>(f));
    }
    return buffer.release_buffer(frames, flags);
}

TEST(EndpointBuffer, DrainsWhatWasWrittenInOrderAcrossTheWrap) {
    EndpointBuffer buffer;
    buffer.configure(8, 2);
    ASSERT_EQ(write_frames(buffer, 6, 1.0f), AudioResult::ok);
    EXPECT_EQ(buffer.padding(), 6u);

    std::vector<float> out(8);
    EXPECT_EQ(buffer.drain(out.data(), 4), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4}));
    EXPECT_EQ(buffer.padding(), 2u);

    // Six more frames wrap around the end of the ring.
    ASSERT_EQ(write_frames(buffer, 6, 7.0f), AudioResult::ok);
    // Read position 4 plus padding 2 puts the new frames in slots 6, 7, 0, 1, 2 and 3, which fills
    // the ring exactly.
    EXPECT_EQ(buffer.padding(), 8u);
    std::vector<float> all(16);
    EXPECT_EQ(buffer.drain(all.data(), 8), 8u);
    EXPECT_EQ(all, (std::vector<float>{5, -5, 6, -6, 7, -7, 8, -8, 9, -9, 10, -10, 11, -11, 12, -12}));
    EXPECT_EQ(buffer.padding(), 0u);
}

TEST(EndpointBuffer, ADryDeviceGetsSilenceForTheMissingFrames) {
    EndpointBuffer buffer;
    buffer.configure(8, 2);
    ASSERT_EQ(write_frames(buffer, 2, 1.0f), AudioResult::ok);
    // The 9s show that drain itself wrote the zeros and did not just leave the tail alone.
    std::vector<float> out(8, 9.0f);
    EXPECT_EQ(buffer.drain(out.data(), 4), 2u);
    EXPECT_EQ(out, (std::vector<float>{1, -1, 2, -2, 0, 0, 0, 0}));
}

TEST(EndpointBuffer, RefusesMoreThanTheFreeRoomAndOutOfOrderCalls) {
    EndpointBuffer buffer;
    float* data = nullptr;
    EXPECT_EQ(buffer.get_buffer(1, &data), AudioResult::not_initialized);
    buffer.configure(8, 2);
    ASSERT_EQ(write_frames(buffer, 5, 1.0f), AudioResult::ok);
    // With 5 of 8 frames taken, 3 are free. The refused call leaves nothing pending, which is why
    // the release after it is out of order.
    EXPECT_EQ(buffer.get_buffer(4, &data), AudioResult::buffer_too_large);
    EXPECT_EQ(buffer.release_buffer(1, 0), AudioResult::out_of_order);
    ASSERT_EQ(buffer.get_buffer(3, &data), AudioResult::ok);
    EXPECT_EQ(buffer.get_buffer(1, &data), AudioResult::out_of_order);
    // A release that is too large keeps the buffer pending, so the smaller one below still
    // succeeds and brings the padding to 5 + 2 = 7.
    EXPECT_EQ(buffer.release_buffer(4, 0), AudioResult::invalid_size);
    // Releasing fewer frames than asked for is allowed.
    EXPECT_EQ(buffer.release_buffer(2, 0), AudioResult::ok);
    EXPECT_EQ(buffer.padding(), 7u);
}

TEST(EndpointBuffer, SilentFlagAndClear) {
    EndpointBuffer buffer;
    buffer.configure(4, 2);
    // The helper still writes 5 and 6 into the staging area, so the zeros read back come from the
    // flag.
    ASSERT_EQ(write_frames(buffer, 2, 5.0f, buffer_flags::silent), AudioResult::ok);
    std::vector<float> out(4, 9.0f);
    EXPECT_EQ(buffer.drain(out.data(), 2), 2u);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0}));

    ASSERT_EQ(write_frames(buffer, 3, 1.0f), AudioResult::ok);
    buffer.clear();
    EXPECT_EQ(buffer.padding(), 0u);
    EXPECT_EQ(buffer.drain(out.data(), 2), 0u);
}

TEST(EndpointBuffer, FormatAndDurationRules) {
    WaveFormat ok;
    EXPECT_EQ(check_format(ok), AudioResult::ok);
    WaveFormat pcm16 = ok;
    // The format tag stays float, so the sample width alone causes the refusal.
    pcm16.bits_per_sample = 16;
    EXPECT_EQ(check_format(pcm16), AudioResult::unsupported_format);
    WaveFormat bad_align = ok;
    bad_align.block_align = 4;
    EXPECT_EQ(check_format(bad_align), AudioResult::unsupported_format);
    WaveFormat bad_rate = ok;
    bad_rate.avg_bytes_per_sec = 1;
    EXPECT_EQ(check_format(bad_rate), AudioResult::unsupported_format);

    // 100000 units are a hundredth of a second, exactly 480 frames, so rounding up adds nothing.
    EXPECT_EQ(frames_for_duration(100000, 48000), 480u);  // 10 ms
    EXPECT_EQ(frames_for_duration(0, 48000), 480u);       // the default period
    EXPECT_EQ(frames_for_duration(30000, 44100), 133u);   // 3 ms, rounded up
}

}  // namespace
}  // namespace tw::audio
