/*
 * Encodes a short clip once and streams it in a loop, at a fixed frame rate, to whichever client
 * has probed the media endpoint. The option handlers fill the settings; start checks the key,
 * opens the hash file, encodes, binds the endpoint and launches the thread. run then waits for a
 * client and takes each frame through hashing, packetizing with parity, sealing and sending. The
 * clip, key and hash file are set before the thread starts and are not locked, so stop joins it
 * before closing anything.
 */
#include "agent_video.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace tw::sim {

namespace {

// Needs three values of 0 to 255 and refuses a fourth, as in "255,128,0,9". The colour is written
// only after all have parsed.
bool parse_rgb(const std::string& text, Rgb& out) {
    std::stringstream in(text);
    std::string part;
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        if (!std::getline(in, part, ',') || !parse_int(part, 0, 255, v[i])) return false;
    }
    if (std::getline(in, part, ',')) return false;
    out = {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2])};
    return true;
}

}  // namespace

std::string frame_hash_text(const std::vector<std::uint8_t>& bytes) {
    // Bytes {0x65, 0, 0} thus hash like {0x65}. An empty or all-zero frame leaves n at 0 and
    // yields the starting value, cbf29ce484222325.
    std::size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // FNV-1a mixes the byte in before multiplying; the other order would give a different
        // hash. The product wraps modulo 2^64 as intended.
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    // Sixteen hex digits and the terminating zero; %016llx keeps leading zeros, so the text has a
    // fixed width.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

void add_video_options(OptionTable& t, AgentVideoOptions& o, bool fountain) {
    t.add("--video-picture", true,
          "stream a picture on the video port: solid:R,G,B, quadrants, or moving (detail, motion and noise "
          "that cost what a game's frames cost at --video-bitrate)",
          [&o](const std::string& v) {
              if (v == "quadrants") {
                  o.spec.picture.kind = PictureKind::quadrants;
              } else if (v == "moving") {
                  o.spec.picture.kind = PictureKind::moving;
              } else if (v.rfind("solid:", 0) == 0 && parse_rgb(v.substr(6), o.spec.picture.colour)) {
                  o.spec.picture.kind = PictureKind::solid;
              } else {
                  return false;
              }
              o.enabled = true;
              return true;
          });
    t.add("--video-codec", true, "h264 or hevc (default h264)", [&o](const std::string& v) {
        if (v == "h264") o.spec.codec = VideoCodec::h264;
        else if (v == "hevc") o.spec.codec = VideoCodec::hevc;
        else return false;
        return true;
    });
    t.add("--video-size", true, "picture size WxH (default 640x360)", [&o](const std::string& v) {
        // "1280x720" splits at the first x; each side must lie between 16 and 4096, and neither is
        // stored unless both pass.
        const auto x = v.find('x');
        long long w = 0, h = 0;
        if (x == std::string::npos || !parse_int(v.substr(0, x), 16, 4096, w) || !parse_int(v.substr(x + 1), 16, 4096, h))
            return false;
        o.spec.width = static_cast<std::uint32_t>(w);
        o.spec.height = static_cast<std::uint32_t>(h);
        return true;
    });
    t.add("--video-fps", true, "frames per second (1..240; default 60)", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 1, 240, n)) return false;
        o.spec.fps = static_cast<std::uint32_t>(n);
        return true;
    });
    t.add("--video-bitrate", true, "encoder bit rate in kbit/s, the session's --bitrate (1..1000000; default 4000)",
          [&o](const std::string& v) {
              long long n = 0;
              if (!parse_int(v, 1, 1000000, n)) return false;
              o.spec.bitrate_kbps = static_cast<std::uint32_t>(n);
              return true;
          });
    t.add("--video-xor", false, "send one XOR parity packet per group of 8", [&o](const std::string&) {
        o.fec.xor_parity = true;
        return true;
    });
    const char* fountain_help = "fountain repair packets per frame of two or more packets (0..128; default 0)";
    if (fountain) {
        t.add("--video-fountain", true, fountain_help, [&o](const std::string& v) {
            long long n = 0;
            if (!parse_int(v, 0, 128, n)) return false;
            o.fec.fountain_symbols = static_cast<std::uint32_t>(n);
            return true;
        });
    } else {
        t.add_unavailable("--video-fountain", true, fountain_help, fec::kFountainMissing);
    }
    t.add("--video-frame-hashes", true,
          "write \"FRAME_ID HASH LENGTH\" for every frame sent to this file (HASH: 64-bit FNV-1a of the frame "
          "without its trailing zero bytes, hex)",
          [&o](const std::string& v) {
              o.frame_hashes_path = v;
              return !v.empty();
          });
    t.add("--video-loss", true, "percent of video datagrams lost (0..100; default 0)", [&o](const std::string& v) {
        long long n = 0;
        if (!parse_int(v, 0, 100, n)) return false;
        // A whole percentage becomes a fraction: 5 is stored as 0.05.
        o.impairment.loss = static_cast<double>(n) / 100.0;
        return true;
    });
    t.add("--video-seed", true, "seed of the video link's losses (default 1)", [&o](const std::string& v) {
        long long n = 0;
        // The upper limit is the largest 32-bit unsigned value, so the cast below loses nothing.
        if (!parse_int(v, 0, 4294967295LL, n)) return false;
        o.impairment.seed = static_cast<std::uint32_t>(n);
        return true;
    });
    t.add("--video-media-port", true, "UDP port of the video endpoint (0: any free port; default 0)",
          [&o](const std::string& v) {
              long long n = 0;
              if (!parse_int(v, 0, 65535, n)) return false;
              o.port = static_cast<std::uint16_t>(n);
              return true;
          });
    t.add("--video-probes-from", true,
          "answer only probes from this address (the relay's): the engine's direct path is blocked",
          [&o](const std::string& v) {
              o.probes_from = v;
              return !v.empty();
          });
}

AgentVideo::~AgentVideo() { stop(); }

// A failure after the hash file is opened leaves it open for stop or the destructor to close. The
// thread starts last, once everything run reads is in place.
bool AgentVideo::start(const AgentVideoOptions& options, const std::vector<std::uint8_t>& video_key,
                       std::string& error) {
    // key_ holds exactly 32 bytes, so a longer key would make the copy below write past its end.
    if (video_key.size() != 32) {
        error = "a 32-byte video key is needed";
        return false;
    }
    options_ = options;
    std::copy(video_key.begin(), video_key.end(), key_.begin());
    if (!options.frame_hashes_path.empty()) {
        frame_hashes_ = std::fopen(options.frame_hashes_path.c_str(), "w");
        if (!frame_hashes_) {
            error = "cannot write " + options.frame_hashes_path;
            return false;
        }
    }
    // As many frames as the rate, so 60 fps gives a 60-frame clip; at 1 fps the minimum of two
    // applies and the loop lasts two seconds.
    clip_ = VideoSource::encode_clip(options.spec, std::max<std::uint32_t>(options.spec.fps, 2), &error);
    // Also guards run, which takes the frame index modulo the clip size and would divide by zero
    // on an empty clip.
    if (clip_.empty()) return false;
    MediaPeerOptions mo;
    mo.bind_address = options.bind_address;
    mo.port = options.port;
    mo.key = key_;
    mo.impairment = options.impairment;
    if (!peer_.start(mo)) {
        error = "cannot bind the video endpoint";
        return false;
    }
    peer_.accept_probes_only_from(options.probes_from);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Checks for a client every 5 ms and sends nothing before there is one. The address and port only
// receive the lookup's result; sending goes through peer_.
void AgentVideo::run() {
    // Media go where the engine's video probes come from.
    std::string address;
    std::uint16_t port = 0;
    while (!stop_ && !peer_.client(address, port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Whole microseconds, rounded down: 60 fps gives 16666, so 60 frames take 999,960 µs.
    const auto interval = std::chrono::microseconds(1000000 / std::max<std::uint32_t>(options_.spec.fps, 1));
    // Deadlines advance from this start, not from the end of each frame's work, so sending time
    // doesn't add up. After a delay sleep_until returns at once until the schedule is caught up.
    auto next = std::chrono::steady_clock::now();
    std::uint32_t frame_id = 1;
    // The index wraps but the id keeps counting: with 60 frames in the clip, frame 61 carries
    // clip_[0] again.
    for (std::size_t i = 0; !stop_; i = (i + 1) % clip_.size(), ++frame_id) {
        const EncodedFrame& frame = clip_[i];
        if (frame_hashes_) {
            std::fprintf(frame_hashes_, "%u %s %zu\n", frame_id, frame_hash_text(frame.bytes).c_str(),
                         frame.bytes.size());
            // Pushes each line out before the frame's packets are sent, so the file can be read
            // while the stream runs.
            std::fflush(frame_hashes_);
        }
        for (const SimMediaPacket& packet : packetize_video_frame(frame_id, frame.bytes, frame.key, options_.fec)) {
            peer_.send_bytes(seal_media_packet(key_, packet));
        }
        peer_.flush();
        frames_sent_.fetch_add(1);
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

// run uses both the endpoint and the hash file, so the join comes first; it may wait out the
// current frame interval. Clearing the file pointer and testing joinable let the destructor call
// this again after an explicit stop.
void AgentVideo::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    peer_.stop();
    if (frame_hashes_) {
        std::fclose(frame_hashes_);
        frame_hashes_ = nullptr;
    }
}

}  // namespace tw::sim
