// Fuzz target: arbitrary datagrams into Depacketizer and AudioFecBuffer.
// The input is read as a list of operations; most carry a datagram whose
// header fields and payload come from the input and which is sealed with the
// session key (else nearly nothing would get past the authentication).
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock/clock.h"
#include "sim/agent/media_fec.h"
#include "transport/audio_fec_buffer.h"
#include "transport/decryption.h"
#include "transport/depacketizer.h"

namespace {

// The same 32 bytes go to set_key and to seal_media_packet, which is why the datagrams sealed
// below open again. Changing the key in only one of the two places would stop them at
// authentication.
const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Built on the first call and kept for the whole process, so the key is set once and any state the
// object holds carries over from one input to the next. The clock, dp and audio are fresh for each
// input.
tw::Decryption& decryption() {
    static std::unique_ptr<tw::Decryption> d = [] {
        auto made = tw::make_decryption();
        made->set_key(kKey.data(), kKey.size());
        return made;
    }();
    return *d;
}

// The length is drawn before the bytes, and ConsumeBytes returns fewer when the input runs out, so
// the result can be shorter than drawn or empty.
std::vector<std::uint8_t> bytes(FuzzedDataProvider& in, std::size_t max) {
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    tw::clock::ManualClock clock(1'000'000'000);
    // Installed before dp is built and destroyed after it, so dp lives wholly under the manual
    // clock.
    tw::clock::ManualClockScope scope(clock);

    tw::Depacketizer dp(decryption());  // fountain repair runs on whatever arrives
    std::uint64_t delivered_bytes = 0;
    // The sink calls back into dp while dp is handing out a frame, so this re-entrant path is
    // exercised too. The frame's length decides it: a 10-byte frame that is not a key frame is
    // reported as dropped (10 % 7 is 3), a 14-byte one is not.
    dp.frame_sink = [&](std::uint32_t, std::vector<std::uint8_t>&& frame, bool key) {
        delivered_bytes += frame.size();
        if (!key && frame.size() % 7 == 3) dp.note_frame_dropped();
    };
    dp.set_reorder_window(in.ConsumeIntegralInRange<std::uint64_t>(0, 100000));

    tw::AudioFecBuffer audio;
    // Stands in for the codec. The packet's first byte picks the result: 10 gives index 2, so 120
    // samples, and 8 gives index 0, so a failure. The empty check must come first because p[0] is
    // read below it. Only pcm[0] is written, whatever count is returned.
    audio.decode = [](const std::uint8_t* p, std::size_t n, float* pcm, int max) {
        if (n == 0) return -1;
        const int choices[] = {-1, 0, 120, 480, 960, 2880, 700, max};
        pcm[0] = p[0];
        return choices[p[0] % 8];
    };
    // Succeeds only for counts divisible by 3: 960 is returned as it is, while 700 gives 0.
    audio.conceal = [](float* pcm, int samples) {
        pcm[0] = 0;
        return samples % 3 == 0 ? samples : 0;
    };
    audio.play = [](const float* pcm, int samples) { (void)pcm[samples > 0 ? samples - 1 : 0]; };
    audio.enabled = true;
    audio.reset();
    std::vector<tw::ReleasedAudio> released;
    // The audio side has its own time, passed in as an argument and moved only in case 6. Case 3
    // moves the manual clock and leaves this one alone, so the two drift apart freely.
    std::uint64_t audio_now = 5000;
    // Drawn once per input, so cases 1, 2 and 7 aim at the same 41 ids and their packets can
    // collide within one frame. The sum wraps: base 4294967290 plus 10 is id 4.
    std::uint32_t frame_base = in.ConsumeIntegral<std::uint32_t>();

    // Choosing the operation uses up at least one byte, so the loop ends. Draws made after the
    // data is gone return the low end of their range.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: {  // a raw datagram, unsealed
                const auto d = bytes(in, 1300);
                dp.push(d.data(), d.size());
                break;
            }
            case 1:
            case 2: {  // a sealed video datagram with fuzzed header fields
                tw::sim::SimMediaPacket p;
                p.kind = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
                p.frame_id = in.ConsumeBool() ? frame_base + in.ConsumeIntegralInRange<std::uint32_t>(0, 40)
                                              : in.ConsumeIntegral<std::uint32_t>();
                p.packet_count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(0, 12)
                                                  : in.ConsumeIntegral<std::uint16_t>();
                // The range includes packet_count itself, so an index one past the last packet
                // occurs, and a count of 0 always comes with index 0.
                p.packet_index = in.ConsumeIntegralInRange<std::uint16_t>(0, p.packet_count);
                p.flags = in.ConsumeIntegral<std::uint8_t>();
                p.symbol_id = in.ConsumeIntegral<std::uint8_t>();
                p.payload = bytes(in, in.ConsumeBool() ? 1162 : 1300);
                const auto d = tw::sim::seal_media_packet(kKey, p);
                dp.push(d.data(), d.size());
                break;
            }
            case 3: {  // time passes; the run loop polls
                clock.advance_us(in.ConsumeIntegralInRange<std::uint64_t>(0, 300000));
                // The clock has to move first, so that this poll sees the new time.
                dp.poll();
                (void)dp.loss_stats();
                break;
            }
            case 4: {  // an audio data packet
                // Drawn from the same range as the repair packets' fid in case 5, which lets data
                // and repair meet. Numbers may repeat or run backwards.
                const std::uint32_t seq = in.ConsumeIntegralInRange<std::uint32_t>(0, 2000);
                const auto p = bytes(in, 1200);
                audio.push_data(seq, p.data(), p.size(), audio_now, released);
                audio.decode_and_play(released);
                break;
            }
            case 5: {  // an audio repair packet, often with a plausible header
                const std::uint32_t fid = in.ConsumeIntegralInRange<std::uint32_t>(0, 2000);
                const auto index = in.ConsumeIntegralInRange<std::uint16_t>(0, 3);
                const auto count = in.ConsumeIntegralInRange<std::uint16_t>(3, 5);
                std::vector<std::uint8_t> p;
                if (in.ConsumeBool()) {
                    const auto s = in.ConsumeIntegralInRange<std::uint16_t>(0, 1200);
                    // Sixteen header bytes, with two-byte values low byte first: s at 0, four
                    // lengths from 8 to 15. An s of 300 is stored as 44, 1. Bytes 6 and 7 stay
                    // zero.
                    p.assign(16, 0);
                    p[0] = static_cast<std::uint8_t>(s);
                    p[1] = static_cast<std::uint8_t>(s >> 8);
                    p[2] = 4;
                    p[3] = 2;
                    p[4] = static_cast<std::uint8_t>(index);
                    p[5] = 1;
                    for (int i = 0; i < 4; ++i) {
                        // Capped at s, so no length in this header exceeds the size it declares.
                        const auto len = in.ConsumeIntegralInRange<std::uint16_t>(0, s);
                        p[8 + 2 * i] = static_cast<std::uint8_t>(len);
                        p[9 + 2 * i] = static_cast<std::uint8_t>(len >> 8);
                    }
                    // Near the end of the input this yields fewer than s bytes, so the body can be
                    // shorter than the header says.
                    const auto body = in.ConsumeBytes<std::uint8_t>(s);
                    p.insert(p.end(), body.begin(), body.end());
                } else {
                    p = bytes(in, 1200);
                }
                audio.push_repair(fid, index, count, p.data(), p.size(), audio_now, released);
                audio.decode_and_play(released);
                break;
            }
            case 6: {  // the run loop's audio tick
                audio_now += in.ConsumeIntegralInRange<std::uint64_t>(0, 80);
                audio.tick(audio_now, released);
                break;
            }
            case 7: {  // a whole coded frame with losses
                const auto frame = bytes(in, 6000);
                // Braces fix the order of the two draws, so an input always gives the same
                // options.
                tw::sim::VideoFecOptions options{in.ConsumeBool(), in.ConsumeIntegralInRange<std::uint32_t>(0, 4)};
                const auto id = frame_base + in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
                const auto packets = tw::sim::packetize_video_frame(id, frame, in.ConsumeBool(), options);
                const auto drop_mask = in.ConsumeIntegral<std::uint16_t>();
                for (std::size_t i = 0; i < packets.size(); ++i) {
                    // The mask repeats every 16 packets: 0x0005 drops packets 0, 2, 16, 18 and so
                    // on. Zero loses nothing, and all ones loses the whole frame.
                    if ((drop_mask >> (i % 16)) & 1) continue;
                    const auto d = tw::sim::seal_media_packet(kKey, packets[i]);
                    dp.push(d.data(), d.size());
                }
                break;
            }
        }
    }
    // No run can deliver that many bytes, so the result is 0, which libFuzzer takes as a normal
    // end.
    return delivered_bytes == 0xFFFFFFFFFFFFFFFFull;  // keeps the sink's work observable
}
