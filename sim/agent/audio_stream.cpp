/*
 * Sends a tone as Opus packets through a media peer at real-time pace, from a worker thread.
 * start() ends any earlier run, resets the counters and launches run(), which turns every packet
 * into datagrams and counts those the peer takes or refuses. Counters and stop flag are atomics;
 * the done flag sits under the mutex so that wait_done() can sleep on it.
 */
#include "audio_stream.h"

#include "media_fec.h"

namespace tw::sim {

AudioStreamSender::~AudioStreamSender() { stop(); }

bool AudioStreamSender::start(MediaPeer& peer, const AudioStreamOptions& options) {
    stop();
    {
        // A throwaway source tests the encoder here, so that a failure reaches the caller and not
        // only the worker.
        OpusToneSource probe(options.tone);
        if (!probe.ok()) return false;
    }
    stop_ = false;
    data_sent_ = 0;
    repairs_sent_ = 0;
    refused_ = 0;
    {
        std::lock_guard lock(mutex_);
        done_ = false;
    }
    // The options are copied, but the peer is held by reference and must outlive the thread.
    thread_ = std::thread([this, &peer, options] { run(peer, options); });
    return true;
}

void AudioStreamSender::run(MediaPeer& peer, AudioStreamOptions options) {
    OpusToneSource source(options.tone);
    AudioParityEncoder parity;
    const auto frame = std::chrono::microseconds(static_cast<std::int64_t>(options.tone.frame_samples) * 1000000 /
                                                 OpusToneSource::sample_rate);
    // Send times count from this one instant, so time spent encoding doesn't add up to drift.
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < options.packets && !stop_; ++i) {
        // Each packet leaves when the agent would have captured its audio.
        std::this_thread::sleep_until(t0 + frame * i);
        const std::uint32_t sequence = options.first_sequence + i;
        const std::vector<std::uint8_t> opus = source.next_packet();
        std::vector<SimMediaPacket> packets;
        if (options.parity) {
            packets = parity.add(sequence, opus);
        } else {
            SimMediaPacket p;
            p.kind = 2;
            p.frame_id = sequence;
            p.packet_index = 0;
            p.packet_count = 1;
            p.payload = opus;
            packets.push_back(std::move(p));
        }
        for (const auto& p : packets) {
            MediaFields f;
            f.kind = p.kind;
            f.frame_id = p.frame_id;
            f.packet_index = p.packet_index;
            f.packet_count = p.packet_count;
            f.flags = p.flags;
            f.repair_symbol_id = p.symbol_id;
            if (!peer.send_media(f, p.payload)) {
                ++refused_;
                continue;
            }
            if (p.audio_repair()) {
                ++repairs_sent_;
            } else {
                ++data_sent_;
            }
        }
    }
    peer.flush();
    // An early stop gets here too, so done means that the run has ended.
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
}

bool AudioStreamSender::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_; });
}

void AudioStreamSender::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace tw::sim
