// The session's sound path: the Opus decoder and the player, the audio
// socket with its own STUN mapping, punch request and probing, and the
// receive path that opens every audio datagram (direct or relayed) and plays
// it, either on arrival with gap bridging or through the parity groups.
#include "session/launcher.h"
#include "session/launcher_audio.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/thinned_warnings.h"
#include "platform/clock/clock.h"
#include "session/client_punch.h"
#include "session/port_set.h"
#include "transport/media_header.h"

namespace tw {

namespace {

// Installing only stores hooks in stages; the parts are built when start_audio_pipeline runs, with
// the socket started last because its sink feeds all the others. A datagram goes from the sink
// through audio_datagram_handler_ to receive_audio, which opens it and passes the plaintext to the
// gap bridge or, when parity_active is set, to the parity buffer. Both paths end in the player's
// push. The receive path and the periodic audio_turn hook share the bridge, the arrival statistics
// and the parity buffer, so both take the audio mutex.
constexpr int kSampleRate = 48000;
constexpr int kAudioStunTimeoutMs = 250;
constexpr int kAudioProbeIntervalMs = 50;
// Flag bit 5 marks a parity repair datagram.
constexpr std::uint8_t kAudioRepairFlag = 0x20;
// The largest ciphertext of an audio datagram: a 1146-byte parity plaintext
// (the biggest payload) with its 16-byte header and 16-byte tag.
constexpr std::size_t kMaxAudioCiphertext = 1178;
constexpr std::uint64_t kStatsCheckIntervalUs = 1'000'000;
// One microsecond short of 10 s, because the test is "greater than": a check exactly 10,000,000 us
// after the interval began still prints, where a limit of 10,000,000 would put the line off to the
// next check, a second later.
constexpr std::uint64_t kStatsLineIntervalUs = 9'999'999;

// Warnings about datagrams that fail to open: the first five, then every 200th.
constexpr std::uint64_t kThinnedEvery = 200;

}  // namespace

// Replaces any earlier audio state and opens nothing. A null output makes the start build the
// player on the default device. The hooks capture this, so they are good only while this Launcher
// lives.
void Launcher::install_audio_pipeline(std::shared_ptr<audio::DeviceEnumerator> output) {
    audio_ = std::make_shared<LauncherAudio>();
    audio_->output = std::move(output);

    stages.start_audio_pipeline = [this](const ConnectionParams& params) { return start_audio_pipeline(params); };
    stages.stop_audio_socket = [this] {
        if (audio_->socket) audio_->socket->stop();
    };
    // Stops the player and the decoder without holding the audio mutex, so datagram delivery and
    // audio_turn have to have ended before it runs.
    stages.stop_audio_devices = [this] {
        LauncherAudio& a = *audio_;
        if (a.fec && a.parity_active) {
            std::unique_lock lock(a.mutex);
            const AudioFecBuffer& f = *a.fec;
            // Copied under the mutex so that formatting and logging happen after it is released.
            // The order is tied to the format string: recovered={}/{} takes c[2] and c[3], and
            // guards={}+{} takes c[11] and c[12], so a counter inserted in the middle shifts every
            // later value.
            const std::array<std::uint64_t, 13> c{f.repair_symbols, f.groups_opened,      f.packets_rebuilt,
                                                  f.repair_attempts, f.repair_failed,     f.placeholders_played,
                                                  f.decode_failures, f.late_packets,      f.late_after_conceal,
                                                  f.duplicates,      f.resyncs,           f.guard_rejects,
                                                  f.bad_packets};
            lock.unlock();
            spdlog::info(
                "Launcher: P6 audio parity — repairs={} (decrypt fails {}), symbols={}, blocks={}, recovered={}/{} "
                "attempts, failed={}, placeholders={} (decode fallbacks {}), late={} (after conceal {}), dup={}, "
                "resync={}, guards={}+{}",
                audio_counters_.repairs.load(), audio_counters_.repair_decrypt_failures.load(), c[0], c[1], c[2],
                c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12]);
        }
        if (a.player) a.player->stop();
        if (a.decoder) a.decoder->shutdown();
    };
    // Takes the time in microseconds and belongs on one thread, since last_stats_check_us is read
    // and written without a lock.
    stages.audio_turn = [this](std::uint64_t now) {
        log_audio_stats(now);
        tick_audio_parity(now);
    };
    stages.set_audio_muted = [this](bool muted) { set_player_muted(muted); };
}

// Returns false at the first of decoder, player or socket that fails, leaving what was already
// built in audio_. An empty key or a failed STUN query does not fail the start.
bool Launcher::start_audio_pipeline(const ConnectionParams& params) {
    if (!audio_) audio_ = std::make_shared<LauncherAudio>();
    LauncherAudio& a = *audio_;
    spdlog::debug("Launcher: start_audio_pipeline");

    if (a.decoder) a.decoder->shutdown();
    a.decoder = std::make_unique<OpusAudioDecoder>();
    if (!a.decoder->initialize()) {
        spdlog::error("Launcher: OpusAudioDecoder::initialize failed");
        return false;
    }

    // Destroys the old player before the new one is constructed; assignment alone would have both
    // alive for a moment.
    a.player.reset();
    a.player = a.output ? std::make_unique<WasapiPlayer>(a.output) : std::make_unique<WasapiPlayer>();
    if (!a.player->initialize()) {
        spdlog::error("Launcher: WasapiPlayer::initialize failed");
        return false;
    }
    a.player->start();
    spdlog::debug("Launcher: WASAPI player started");

    a.decryption = make_decryption();
    if (audio_key_.empty()) {
        spdlog::warn("Launcher: audio key is EMPTY — all audio will fail decryption");
    } else {
        a.decryption->set_key(audio_key_.data(), audio_key_.size());
        spdlog::info("Launcher: audio decryption key set ({} bytes)", audio_key_.size());
    }

    // The buffer's callbacks run under the audio mutex, like every other use of it.
    a.fec = std::make_unique<AudioFecBuffer>();
    a.fec->channels = 2;
    // A plain pointer, because the state owns the buffer that owns these callbacks: a shared_ptr
    // captured here would form a cycle and keep the state from ever being freed.
    LauncherAudio* state = &a;
    a.fec->conceal = [state](float* pcm, int samples) {
        return state->decoder ? state->decoder->conceal(pcm, samples) : -1;
    };
    a.fec->decode = [state](const std::uint8_t* packet, std::size_t length, float* pcm, int max_samples) {
        return state->decoder ? state->decoder->decode(packet, length, pcm, max_samples) : -1;
    };
    a.fec->play = [state](const float* pcm, int samples) {
        if (state->player) state->player->push(pcm, samples);
    };
    a.fec->reset();

    a.parity_active = params.audio_parity;
    a.fec->enabled = a.parity_active;
    a.fec->reset();
    spdlog::info("Launcher: P6 audio parity {}",
                 a.parity_active ? "enabled (4 data + 2 repairs per 40 ms block, PLC placeholders; the agent must "
                                   "run with --audio-parity)"
                                 : "off (legacy one-frame-per-packet path)");

    const PortSet ports = make_port_set(params);
    a.socket = UdpReceiver::open(io_, ports.audio);
    if (!a.socket) return false;  // the receiver logged the failed step
    spdlog::debug("Launcher: audio UDP receiver on port {}", ports.audio);

    a.socket->set_probe_token(audio_key_.data(), audio_key_.size());
    if (params.candidate_nat.base != 0) a.socket->set_peer_nat_profile(params.candidate_nat);

    std::string public_address;
    std::uint16_t public_port = 0;
    NatProfile measured;
    // Asked through the audio socket itself, since a NAT maps each local port separately and an
    // address learned on another socket would not lead here. On failure only the punch request is
    // skipped.
    if (stun_nat_profile(*a.socket, stun_servers, public_address, public_port, measured, kAudioStunTimeoutMs) &&
        !public_address.empty() && public_port != 0) {
        send_control(client_punch_message(public_address, 0, public_port, nat_profile_json(measured)));
        spdlog::info("Launcher: audio STUN srflx is {}:{} (nat={}) — requesting bidirectional punch", public_address,
                     public_port, nat_kind_name(measured.kind));
    }

    // Only a candidate labelled direct is used for audio.
    const std::string& probe_host =
        (params.candidate_is_direct == 1 && !params.candidate_ip.empty()) ? params.candidate_ip : params.host;

    if (direct_answered_) {
        spdlog::info("Launcher: video direction=direct — triggering audio burst probing (2s, 20ms cadence)");
        a.socket->burst_probe();
    }
    a.socket->start_probe_loop(probe_host, ports.agent_audio, kAudioProbeIntervalMs);

    // The handler and the sink are set before start(), so the first datagram delivered already has
    // a way to receive_audio. The relayed flag is an argument because relayed datagrams share this
    // handler with those from the socket.
    audio_datagram_handler_ = [this](const std::uint8_t* data, std::size_t length, bool relayed) {
        receive_audio(data, length, relayed);
    };
    a.socket->set_media_sink([this](const std::uint8_t* data, std::size_t length,
                                    const asio::ip::udp::endpoint& sender) { on_audio_datagram(data, length, sender); });
    a.socket->start();

    spdlog::info("Launcher: audio pipeline started");
    // Set last and with release order, so a thread that reads true with acquire order also sees
    // everything built above.
    audio_counters_.running.store(true, std::memory_order_release);
    return true;
}

void Launcher::on_audio_datagram(const std::uint8_t* data, std::size_t length, const asio::ip::udp::endpoint&) {
    if (audio_datagram_handler_) audio_datagram_handler_(data, length, false);
}

// Checks run from cheap to costly, and decryption works on a stack buffer before the mutex is
// taken, so a datagram that does not open never holds up the other users of the lock. Until
// decryption succeeds only counters change, never playback or sequence state.
void Launcher::receive_audio(const std::uint8_t* data, std::size_t length, bool relayed) {
    AudioPathCounters& n = audio_counters_;
    // Counted before any check, so runts and datagrams that fail to open are included.
    n.datagrams.fetch_add(1, std::memory_order_relaxed);
    if (data == nullptr || length < kMediaMinDatagram) {
        spdlog::debug("Audio: runt packet ({} bytes)", length);
        return;
    }
    // The subtraction is unsigned and relies on the length check above: a datagram shorter than
    // the header would wrap to a huge size.
    const std::size_t c = length - kMediaHeaderSize;
    // The same limit sizes plain below. At 1178 bytes, less the 16-byte tag, at most 1162 bytes of
    // plaintext come out.
    if (c > kMaxAudioCiphertext) return;
    LauncherAudio* a = audio_.get();
    if (a == nullptr || !a->decryption) return;

    MediaHeader h;
    parse_media_header(data, length, h);
    std::array<std::uint8_t, kMaxAudioCiphertext> plain;
    std::size_t plain_length = 0;

    // Repairs leave through this branch and so stay out of the arrival statistics and the relayed
    // switch. With parity off the flag is not looked at and the datagram meets the single-packet
    // check below.
    if ((h.flags & kAudioRepairFlag) != 0 && a->parity_active) {
        n.repairs.fetch_add(1, std::memory_order_relaxed);
        if (!a->decryption->decrypt(data, data + kMediaHeaderSize, c, plain.data(), plain.size(), &plain_length)) {
            // fetch_add returns the old value, so the added one makes k count this failure: 1 for
            // the first.
            const std::uint64_t k = n.repair_decrypt_failures.fetch_add(1, std::memory_order_relaxed) + 1;
            if (thinned(k, kThinnedEvery)) {
                spdlog::warn("Audio parity: repair decrypt failed (total={}, fid={}, idx={})", k, h.frame_id,
                             h.packet_index);
            }
            return;
        }
        std::lock_guard lock(a->mutex);
        if (a->fec_ready()) {
            std::vector<ReleasedAudio> released;
            // The parity buffer keeps time in milliseconds, here as in tick_audio_parity:
            // 2,500,000 us is passed as 2500.
            a->fec->push_repair(h.frame_id, h.packet_index, h.packet_count, plain.data(), plain_length,
                                now_us() / 1000, released);
            a->fec->decode_and_play(released);
        }
        return;
    }

    if (h.packet_index != 0 || h.packet_count != 1) {
        spdlog::debug("Audio: unexpected multi-packet audio frame {} ({}/{})", h.frame_id, h.packet_index,
                      h.packet_count);
        return;
    }
    if (!a->decryption->decrypt(data, data + kMediaHeaderSize, c, plain.data(), plain.size(), &plain_length)) {
        const std::uint64_t k = n.decrypt_failures.fetch_add(1, std::memory_order_relaxed) + 1;
        if (thinned(k, kThinnedEvery))
            spdlog::warn("Audio decrypt failed (total={}, fid={}, len={})", k, h.frame_id, c);
        return;
    }

    const std::uint32_t relayed_now = relayed ? 1 : 0;
    // exchange returns the previous value, so the player is told only when the path changes:
    // direct, direct, relayed gives one call, on the third packet. It comes after decryption so
    // that a datagram that does not open cannot flip it.
    if (n.relayed.exchange(relayed_now, std::memory_order_acq_rel) != relayed_now && a->player) {
        a->player->set_relayed(relayed);
    }

    const std::uint32_t seq = h.frame_id;
    std::lock_guard lock(a->mutex);
    const int fs = a->bridge.frame_samples();
    // The frame's length in microseconds: 480 samples * 1000000 / 48000 = 10000. The cast keeps
    // the product in 64 bits.
    a->arrival.update(seq, static_cast<std::uint64_t>(fs) * 1000000 / kSampleRate, now_us(), relayed);

    if (a->parity_active) {
        if (a->fec_ready()) {
            std::vector<ReleasedAudio> released;
            a->fec->push_data(seq, plain.data(), plain_length, now_us() / 1000, released);
            a->fec->decode_and_play(released);
        }
        return;
    }

    if (!a->decoder) return;
    WasapiPlayer* player = a->player.get();
    const AudioGapBridge::Outcome outcome =
        a->bridge.on_packet(seq, plain.data(), plain_length, *a->decoder, [player](const float* pcm, int frames) {
            if (player) player->push(pcm, frames);
        });
    if (outcome.late) {
        n.late.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (outcome.concealed > 0) n.concealed.fetch_add(outcome.concealed, std::memory_order_relaxed);
    if (outcome.decoded_frames > 0) {
        // Adds one per decoded packet, whatever decoded_frames holds, so the total can be compared
        // with the number of packets received.
        n.frames_decoded.fetch_add(1, std::memory_order_relaxed);
        if (player) a->arrival.sample_queue(player->stats().queued_ms);
    }
}

void Launcher::log_audio_stats(std::uint64_t now) {
    if (!audio_) return;
    LauncherAudio& a = *audio_;
    if (now - a.last_stats_check_us < kStatsCheckIntervalUs) return;
    a.last_stats_check_us = now;
    if (!a.player) return;

    const PlayoutStats playout = a.player->stats();
    AudioCounterTotals totals;
    // receive_audio raises these two on the path without parity; the parity buffer keeps its own
    // counts, which are logged when the devices stop.
    totals.late = audio_counters_.late.load(std::memory_order_relaxed);
    totals.concealed = audio_counters_.concealed.load(std::memory_order_relaxed);
    totals.cap_drops = a.player->cap_drops.load(std::memory_order_relaxed);
    totals.underruns = a.player->underruns.load(std::memory_order_relaxed);

    std::string text;
    {
        std::lock_guard lock(a.mutex);
        // Unsigned times again: with now at 5 and start at 7 the difference would wrap and look
        // like a finished interval, hence the now > start test. The text is built under the lock
        // and logged after it.
        const std::uint64_t start = a.arrival.interval_start_us();
        // The interval may have been opened by a packet stamped after `now` was read.
        if (start != 0 && now > start && now - start > kStatsLineIntervalUs) {
            const AudioArrivalSnapshot s =
                a.arrival.snapshot(now, totals, playout.target_ms, playout.cap_ms, playout.relayed);
            text = format_audio_stats(s, playout.relayed);
        }
    }
    if (!text.empty()) spdlog::info("Launcher: Audio 10s: {}", text);
}

void Launcher::tick_audio_parity(std::uint64_t now) {
    if (!audio_) return;
    LauncherAudio& a = *audio_;
    // Without parity nothing waits on time: the gap bridge acts only when a packet arrives.
    if (!a.fec || !a.parity_active) return;
    std::lock_guard lock(a.mutex);
    if (!a.fec_ready()) return;
    std::vector<ReleasedAudio> released;
    a.fec->tick(now / 1000, released);
}

// Has no effect while there is no player, and nothing here carries the setting over to a player
// built by a later start.
void Launcher::set_player_muted(bool muted) {
    if (audio_ && audio_->player) audio_->player->muted.store(muted, std::memory_order_relaxed);
}

}  // namespace tw
