#pragma once
// The hardware video decoder: H.264 or HEVC access units in, NV12 pictures in
// a pool of four textures on the renderer's device out. It drives a decoder
// transform (hardware ones first), synchronous or asynchronous.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/ivideo_decoder.h"
#include "platform/gpu/device.h"
#include "platform/mf/mf.h"

namespace tw {

namespace mftdetail {

// Shared by the decoder and its event sink; guarded by its own mutex.
struct EventState {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint32_t need_input = 0;   // NeedInput events not yet consumed
    std::uint32_t have_output = 0;  // HaveOutput events not yet consumed
    std::uint64_t events = 0;       // events received while the pump ran
    std::int32_t hr = 0;            // the error result last reported
    bool error = false;             // an error waits to be reported
    bool stopped = false;           // the pump no longer re-arms
    bool drain_complete = false;
};

// Receives the asynchronous transform's events on a work-queue thread and
// re-arms itself after each one.
class EventSink final : public mf::AsyncCallback, public std::enable_shared_from_this<EventSink> {
public:
    EventSink(std::shared_ptr<mf::EventGenerator> generator, std::shared_ptr<EventState> state)
        : generator_(std::move(generator)), state_(std::move(state)) {}
    mf::Result invoke(mf::AsyncResult& result) override;

private:
    std::shared_ptr<mf::EventGenerator> generator_;
    std::shared_ptr<EventState> state_;
};

}  // namespace mftdetail

class Dxva2Decoder final : public IVideoDecoder {
public:
    // The picture being handed in, the one waiting for the render thread, the
    // one it draws and the one it holds to redraw: the device runs the
    // hand-overs and the draws in the order they were made, so a slot written
    // again is never drawn half old, half new.
    static constexpr int kPoolSize = 4;
    static constexpr std::size_t kRetiredKept = 24;

    Dxva2Decoder() = default;
    ~Dxva2Decoder() override;
    Dxva2Decoder(const Dxva2Decoder&) = delete;
    Dxva2Decoder& operator=(const Dxva2Decoder&) = delete;

    bool initialize(std::uint8_t codec, std::uint32_t width, std::uint32_t height,
                    gpu::Device* shared_device) override;
    DecodedFrame decode(const std::uint8_t* data, std::size_t length, std::uint32_t frame_id, bool keyframe) override;
    void shutdown() override;
    bool supports_codec(std::uint8_t codec) const override { return codec == 0 || codec == 1; }
    std::string name() const override;
    DecoderStats stats() const override;

    // Releases an event sink held by a decoder whose building failed.
    void reset_event_sink(std::shared_ptr<mftdetail::EventSink>& sink);

    // The owner's keyframe request; called on the decode thread with the decoder mutex held.
    std::function<void()> on_idr_request;

    // The decoder mutex; the owner takes it to set sample_duration.
    std::mutex& mutex() { return mutex_; }
    // Textures taken out of the pool that are kept alive (what they hold in memory).
    std::size_t retired_textures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return retired_.size();
    }
    // 100-ns units; set by the owner under mutex() after initialize.
    std::uint64_t sample_duration = 166667;

private:
    bool choose_transform();
    bool activate_first_transform(std::vector<std::shared_ptr<mf::Activation>>& list);
    bool select_nv12_output();
    // The pool at a size, in the pool's format (the transform's surfaces' format).
    bool create_output_pool(std::uint32_t width, std::uint32_t height);
    bool arm_event_pump();
    bool feed(const std::shared_ptr<mf::Sample>& sample, DecodedFrame& result, std::uint64_t t0);
    mf::Result pull_output(DecodedFrame& result, std::uint64_t t0);
    int drain_async_outputs(DecodedFrame& result, bool count_got, std::uint64_t t0);
    int drain_sync_outputs(DecodedFrame& result, std::uint64_t t0);
    bool take_need_input(std::uint32_t ms);
    void check_async_error();
    void note_error();
    // Picks up a failure of device work queued earlier (an upload, a move)
    // and logs it once.
    void pick_up_device_failure();
    void release_all();

    mutable std::mutex mutex_;

    std::shared_ptr<gpu::Device> device_;
    bool own_device_ = false;
    std::shared_ptr<mf::DeviceManager> device_manager_;
    std::uint32_t reset_token_ = 0;
    bool mf_started_ = false;

    std::shared_ptr<mf::Transform> transform_;
    std::atomic<bool> async_{false};
    std::shared_ptr<mf::EventGenerator> event_generator_;
    std::shared_ptr<mftdetail::EventState> event_state_;
    std::shared_ptr<mftdetail::EventSink> event_sink_;

    std::uint32_t output_wait_ms_ = 0;
    std::uint32_t output_misses_ = 0;

    std::shared_ptr<gpu::Texture> pool_[kPoolSize];
    bool pool_held_picture_[kPoolSize] = {};  // a picture was copied into the slot
    int next_slot_ = 0;
    // The pool's format is the transform's textures': NV12 from a hardware
    // decoder, planar 4:2:0 from a software one.
    gpu::Format pool_format_ = gpu::Format::nv12;
    std::deque<std::shared_ptr<gpu::Texture>> retired_;

    std::uint8_t codec_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool initialized_ = false;

    std::uint32_t consecutive_errors_ = 0;
    std::uint64_t decoded_ = 0;
    std::uint64_t superseded_pictures_ = 0;
    std::uint64_t starved_ = 0;
    std::atomic<std::uint64_t> not_fed_{0};
    std::atomic<std::uint64_t> corrupt_{0};
    std::atomic<std::uint64_t> errors_{0};
    std::uint64_t device_failures_ = 0;  // failures of queued device work picked up
    std::uint32_t no_output_run_ = 0;
    std::uint64_t last_idr_request_us_ = 0;
    std::uint32_t call_frame_id_ = 0;  // the frame id of the decode call running
};

// Codec names for the --probe mode: "h264" always, "hevc" when an HEVC
// decoder exists. Builds no decoder.
std::vector<std::string> list_decode_codecs();

}  // namespace tw
