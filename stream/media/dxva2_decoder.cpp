/*
 * Turns compressed H.264 or HEVC frames into GPU textures through a Media Foundation transform.
 * decode wraps a frame in a sample, feed hands it over, and pull_output moves each finished
 * picture into a slot of a small texture pool, whose plain pointer goes back to the caller. An
 * asynchronous transform reports through events: EventSink counts them in a shared EventState, and
 * decode spends those counts. One mutex covers initialize, decode and shutdown, while EventState
 * has its own, because events arrive independently of those calls. Runs of errors or of frames
 * without a picture lead to a request for a new key frame through on_idr_request.
 */
#include "media/dxva2_decoder.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "common/thinned_warnings.h"
#include "platform/clock/clock.h"
#include "platform/gpu/device.h"

namespace tw {

namespace {

// How long decode waits for the picture of the frame just fed. It adds to each frame's latency, so
// decode drops the wait to 0 when it repeatedly brings nothing.
constexpr std::uint32_t kAsyncOutputWaitMs = 8;
// The longest that feed blocks for permission to hand in a frame; after that the frame is given
// up.
constexpr std::uint32_t kNeedInputWaitMs = 50;
// Bounds shutdown, so that a transform which doesn't confirm its drain can't hold it up for
// longer.
constexpr std::uint32_t kDrainWaitMs = 200;
// Limits how many pictures one call takes from a synchronous transform, so the loop ends even if
// it keeps delivering.
constexpr int kSyncPullLimit = 8;
// Counted in frames without a picture. The first request comes at 60 and further ones at multiples
// of 300: 60, 300, 600 and so on.
constexpr std::uint32_t kNoOutputFirstRequest = 60;
constexpr std::uint32_t kNoOutputRepeat = 300;
// Least time between two requests made for missing output.
constexpr std::uint64_t kIdrSpacingUs = 2'000'000;
constexpr std::uint64_t kThinnedEvery = 100;  // thinned warnings: the first five, then every hundredth

std::uint32_t hex(mf::Result r) { return mf::code(r); }
std::uint32_t hex(gpu::Result r) { return gpu::code(r); }

// Any format other than I420 is named NV12; the pool is created with one of these two unless a
// surface brings its own.
const char* format_name(gpu::Format format) { return format == gpu::Format::i420 ? "I420" : "NV12"; }

using Deadline = std::chrono::steady_clock::time_point;
// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait.
Deadline deadline_in(std::uint32_t ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

// ---- event sink --------------------------------------------------------------
namespace mftdetail {

// Handles one finished event request and asks for the next, so that one request at a time is
// outstanding. Counts are changed under the state's mutex, and waiters are woken after it is
// released so that they can take it at once.
mf::Result EventSink::invoke(mf::AsyncResult& result) {
    mf::Event event;
    mf::Result got = generator_->end_get_event(result, event);

    std::unique_lock<std::mutex> lock(state_->mutex);
    if (mf::failed(got)) {
        state_->stopped = true;
        // A shutdown result is the normal end of the generator: it stops the pump without being
        // recorded as an error.
        if (got != mf::Result::shutdown) {
            state_->error = true;
            state_->hr = static_cast<std::int32_t>(got);
        }
        lock.unlock();
        state_->cv.notify_all();
        return mf::Result::ok;
    }
    bool rearm = false;
    // Recorded even when the pump is stopped, because release_all sets stopped first and then
    // waits for this flag.
    if (event.type == mf::EventType::transform_drain_complete) state_->drain_complete = true;
    if (!state_->stopped) {
        // Needs for input and finished pictures are counted rather than flagged: each event allows
        // exactly one call, and several may arrive before decode looks. Two need-input events, for
        // instance, let two frames in without waiting.
        state_->events += 1;
        rearm = true;
        switch (event.type) {
        case mf::EventType::transform_need_input:
            state_->need_input += 1;
            break;
        case mf::EventType::transform_have_output:
            state_->have_output += 1;
            break;
        case mf::EventType::transform_drain_complete:
            state_->drain_complete = true;
            break;
        case mf::EventType::error:
            state_->error = true;
            state_->stopped = true;
            // Keeps the status only if it is a failure code, which is negative as a signed number;
            // otherwise 0 is stored and the error flag alone tells of the problem.
            state_->hr = static_cast<std::int32_t>(event.status) < 0 ? static_cast<std::int32_t>(event.status) : 0;
            rearm = false;
            break;
        default:
            break;
        }
    }
    lock.unlock();
    state_->cv.notify_all();
    // The next request is made with the mutex released, so an event that is delivered at once can
    // enter invoke and lock it. shared_from_this needs the sink to be owned by a shared_ptr, as
    // arm_event_pump creates it.
    if (rearm) {
        mf::Result r = generator_->begin_get_event(shared_from_this());
        if (mf::failed(r)) {
            // If no further request can be made, no event will come, so stopped is set and the
            // waiters are woken instead of running into their timeouts.
            std::lock_guard<std::mutex> relock(state_->mutex);
            state_->stopped = true;
            if (r != mf::Result::shutdown) {
                state_->error = true;
                state_->hr = static_cast<std::int32_t>(r);
            }
            state_->cv.notify_all();
        }
    }
    return mf::Result::ok;
}

}  // namespace mftdetail

// ---- life cycle ----------------------------------------------------------------
Dxva2Decoder::~Dxva2Decoder() {
    // Takes the mutex so that a decode still running finishes first. After an earlier shutdown,
    // release_all finds nothing left and logs nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    release_all();
    device_.reset();
    on_idr_request = nullptr;
}

void Dxva2Decoder::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_all();
}

// Reads an atomic without the mutex, so it doesn't wait for a running decode.
std::string Dxva2Decoder::name() const { return async_.load() ? "D3D11VA-MFT(async)" : "D3D11VA-MFT"; }

// The three counters are atomics read one after the other without the mutex: cheap during a
// decode, but not a snapshot of a single moment.
DecoderStats Dxva2Decoder::stats() const { return DecoderStats{not_fed_.load(), corrupt_.load(), errors_.load()}; }

void Dxva2Decoder::reset_event_sink(std::shared_ptr<mftdetail::EventSink>& sink) {
    sink.reset();
    event_sink_.reset();
}

// Builds everything in order of dependence: Media Foundation, device, device manager, transform,
// pool. initialized_ is set last, so after a failure at any step decode refuses frames. A decoder
// already in use is released first, which makes a change of codec or size possible with the same
// object.
bool Dxva2Decoder::initialize(std::uint8_t codec, std::uint32_t width, std::uint32_t height,
                              gpu::Device* shared_device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) release_all();

    codec_ = codec;
    width_ = width;
    height_ = height;
    mf::Result hr = mf::startup(mf::StartupMode::full);
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: MFStartup failed (hr=0x{:08x})", hex(hr));
        return false;
    }
    // Remembers that one startup is owed one mf::shutdown, which release_all pays even if a later
    // step here fails.
    mf_started_ = true;

    // Taking a shared_ptr from the raw pointer makes the decoder a co-owner, so the device lives
    // on while pool textures and queued work need it. The device must itself be held by a
    // shared_ptr for this.
    if (shared_device) {
        device_ = shared_device->shared_from_this();
        own_device_ = false;
        spdlog::info("Dxva2Decoder: using shared D3D11 device");
    } else {
        std::shared_ptr<gpu::Device> created;
        gpu::Result gr = gpu::Device::create(nullptr, created);
        if (gpu::failed(gr)) {
            spdlog::error("Dxva2Decoder: D3D11CreateDevice failed (hr=0x{:08x})", hex(gr));
            spdlog::error("Dxva2Decoder: failed to create D3D11 device");
            return false;
        }
        created->set_multithread_protected(true);
        spdlog::info("Dxva2Decoder: created D3D11 device (feature level 0x{:04x})", created->feature_level());
        device_ = std::move(created);
        own_device_ = true;
    }
    // The device is shared with the renderer and the overlay on other threads.
    device_->set_multithread_protected(true);

    device_manager_.reset();
    // Creation yields a token along with the manager, and reset_device accepts the device only
    // with that token.
    hr = mf::create_device_manager(reset_token_, device_manager_);
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: MFCreateDXGIDeviceManager failed (hr=0x{:08x})", hex(hr));
        return false;
    }
    hr = device_manager_->reset_device(device_, reset_token_);
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: IMFDXGIDeviceManager::ResetDevice failed (hr=0x{:08x})", hex(hr));
        return false;
    }

    // Comes after the device manager, which it passes to the transform, and before the pool, whose
    // format depends on the transform chosen.
    if (!choose_transform()) {
        spdlog::error("Dxva2Decoder: failed to create MFT decoder");
        return false;
    }
    // The pool takes the format of the transform's textures, so that a
    // picture goes into it without a conversion and the first picture does
    // not rebuild it (which would wait for the device).
    std::uint32_t planar = 0;
    // The planar layout is chosen only if the attributes exist, the value can be read and it isn't
    // 0. In all other cases the pool starts as NV12, and pull_output changes it if the first
    // surface differs.
    mf::Attributes* transform_attributes = nullptr;
    pool_format_ = mf::succeeded(transform_->get_attributes(transform_attributes)) && transform_attributes &&
                           mf::succeeded(transform_attributes->get_u32(mf::AttrKey::transform_planar_output, planar)) &&
                           planar != 0
                       ? gpu::Format::i420
                       : gpu::Format::nv12;
    // The pool is made at the size the pictures will most likely have (whole
    // 16-pixel blocks: 1920x1088 for a 1080-line stream), so the first picture
    // finds it ready and does not rebuild it while frames queue up.
    const mf::MediaType coded = mf::coded_size(codec_ == 0 ? mf::Subtype::h264 : mf::Subtype::hevc, width_, height_);
    if (!create_output_pool(coded.width, coded.height)) {
        spdlog::error("Dxva2Decoder: failed to create output textures");
        return false;
    }
    // From here on these hold the coded size, 1920x1088 for a 1080-line stream, and decode reports
    // them with its frames. The transform was given the stream's size before this point.
    width_ = coded.width;
    height_ = coded.height;

    initialized_ = true;
    // Starts the per-session counts anew. The counters behind stats aren't among them and run on
    // across a new initialize.
    consecutive_errors_ = 0;
    decoded_ = 0;
    superseded_pictures_ = 0;
    starved_ = 0;
    no_output_run_ = 0;
    spdlog::info("Dxva2Decoder: initialized {}x{} codec={} ({} MFT)", width, height, codec_,
                 async_.load() ? "asynchronous" : "synchronous");
    return true;
}

// Tries the candidates in the order listed and keeps the first that activates; one that refuses
// only costs a warning. The list is emptied at the end, which drops the other candidates and lets
// choose_transform fill it again.
bool Dxva2Decoder::activate_first_transform(std::vector<std::shared_ptr<mf::Activation>>& list) {
    const std::size_t count = list.size();
    for (std::size_t i = 0; i < count && !transform_; ++i) {
        std::shared_ptr<mf::Transform> t;
        mf::Result hr = list[i]->activate_object(t);
        if (mf::failed(hr) || !t) {
            spdlog::warn("Dxva2Decoder: MFT #{} refused to activate (hr=0x{:08x}) - trying the next one", i, hex(hr));
            continue;
        }
        transform_ = std::move(t);
        mf::Attributes* attrs = nullptr;
        std::string friendly;
        // The name is for the log alone, so a transform without one is still used. Long names are
        // cut to 127 characters.
        if (mf::succeeded(list[i]->get_attributes(attrs)) && attrs &&
            mf::succeeded(attrs->get_string(mf::AttrKey::friendly_name, friendly))) {
            if (friendly.size() > 127) friendly.resize(127);
            spdlog::info("Dxva2Decoder: selected MFT '{}' (#{} of {})", friendly, i, count);
        }
    }
    list.clear();
    return transform_ != nullptr;
}

// Finds a transform and prepares it up to the point where it takes frames. Hardware decoders are
// tried first, then every registered one. The order of the later steps matters: unlock, device
// manager, input type, output type, event pump, start of stream.
bool Dxva2Decoder::choose_transform() {
    transform_.reset();
    // 0 is H.264 and 1 is HEVC; other codecs are refused before anything is enumerated.
    if (codec_ != 0 && codec_ != 1) {
        spdlog::error("Dxva2Decoder: unsupported codec {}", codec_);
        return false;
    }
    const mf::Subtype subtype = codec_ == 0 ? mf::Subtype::h264 : mf::Subtype::hevc;

    std::vector<std::shared_ptr<mf::Activation>> list;
    mf::Result hr = mf::enum_video_decoders(mf::enum_hardware | mf::enum_sort_and_filter, subtype, list);
    // A failed enumeration is treated like an empty one, and both lead to the full list.
    const bool hardware_listed = mf::succeeded(hr) && !list.empty();
    if (!hardware_listed) {
        spdlog::info("Dxva2Decoder: no hardware MFT registered, using the Microsoft decoder with D3D11 acceleration");
        list.clear();
        hr = mf::enum_video_decoders(mf::enum_all | mf::enum_sort_and_filter, subtype, list);
        if (mf::failed(hr)) list.clear();
    }
    if (!list.empty()) {
        spdlog::info("Dxva2Decoder: found {} MFT decoder(s)", list.size());
        activate_first_transform(list);
        // Needed only when hardware decoders were listed but none would start. If none were
        // listed, the full list has just been tried and a second pass would repeat it.
        if (!transform_ && hardware_listed) {
            spdlog::warn("Dxva2Decoder: no hardware MFT activated - falling back to every registered decoder");
            hr = mf::enum_video_decoders(mf::enum_all | mf::enum_sort_and_filter, subtype, list);
            if (mf::succeeded(hr) && !list.empty()) {
                spdlog::info("Dxva2Decoder: found {} MFT decoder(s)", list.size());
                activate_first_transform(list);
            }
        }
    }
    if (!transform_) {
        spdlog::error("Dxva2Decoder: no MFT decoder found for codec {} (is the HEVC Video Extension installed?)", codec_);
        return false;
    }

    async_ = false;
    mf::Attributes* attrs = nullptr;
    if (mf::succeeded(transform_->get_attributes(attrs)) && attrs) {
        std::uint32_t is_async = 0;
        if (mf::succeeded(attrs->get_u32(mf::AttrKey::transform_async, is_async)) && is_async != 0) {
            // An asynchronous transform rejects streaming calls until the client unlocks it, so a
            // failure here ends the setup.
            hr = attrs->set_u32(mf::AttrKey::transform_async_unlock, 1);
            if (mf::failed(hr)) {
                spdlog::error("Dxva2Decoder: MF_TRANSFORM_ASYNC_UNLOCK failed (hr=0x{:08x})", hex(hr));
                return false;
            }
            async_ = true;
        }
        // Low latency is a wish: the results of this call and of the codec API call below are
        // ignored, and a transform that doesn't know the setting is still used.
        attrs->set_u32(mf::AttrKey::low_latency_mode, 1);
    }
    if (mf::CodecApi* api = transform_->codec_api()) api->set_value(mf::CodecApiKey::low_latency_mode, true);

    hr = transform_->process_message(mf::Message::set_d3d_manager, device_manager_);
    if (mf::failed(hr))
        spdlog::warn("Dxva2Decoder: SET_D3D_MANAGER failed (hr=0x{:08x}), falling back to software decode", hex(hr));

    mf::MediaType input{subtype, width_, height_, true};
    // Set before the output type, because a decoder derives the output types it offers from its
    // input.
    hr = transform_->set_input_type(0, &input, 0);
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: SetInputType failed (hr=0x{:08x})", hex(hr));
        return false;
    }
    if (!select_nv12_output()) return false;
    // A transform asks for its first input after the start-of-stream message below, so the pump is
    // already listening by then.
    if (async_.load() && !arm_event_pump()) return false;

    transform_->process_message(mf::Message::notify_begin_streaming);
    transform_->process_message(mf::Message::notify_start_of_stream);
    // A synchronous transform is asked directly for its output, so it has no event to wait for and
    // the wait is 0.
    output_wait_ms_ = async_.load() ? kAsyncOutputWaitMs : 0;
    output_misses_ = 0;
    return true;
}

// Walks the offered types until the transform reports no more, and takes the first NV12 type that
// it also accepts; one that it refuses is passed over. Also called in the middle of a stream, when
// pull_output meets a format change.
bool Dxva2Decoder::select_nv12_output() {
    for (std::uint32_t i = 0;; ++i) {
        mf::MediaType type;
        if (mf::failed(transform_->get_output_available_type(0, i, type))) break;
        if (type.subtype == mf::Subtype::nv12 && mf::succeeded(transform_->set_output_type(0, &type, 0))) {
            spdlog::info("Dxva2Decoder: output type set to NV12");
            return true;
        }
    }
    spdlog::error("Dxva2Decoder: could not set NV12 output type");
    return false;
}

// Replaces the whole pool with textures of the given size in pool_format_. Callers set
// pool_format_ first and update width_ and height_ only after success.
bool Dxva2Decoder::create_output_pool(std::uint32_t width, std::uint32_t height) {
    // Retired textures keep a picture alive that the renderer may still be
    // drawing; a slot that never held a picture has nothing to keep alive and
    // is released at once (the pool made at the stream's size is replaced by
    // one at the coded size before its first picture, 18 MB at 1080p).
    for (int i = 0; i < kPoolSize; ++i) {
        if (pool_[i] && pool_held_picture_[i]) retired_.push_back(std::move(pool_[i]));
        pool_[i].reset();
        pool_held_picture_[i] = false;
    }
    while (retired_.size() > kRetiredKept) retired_.pop_front();
    for (int i = 0; i < kPoolSize; ++i) {
        gpu::TextureDesc desc{width, height, pool_format_, gpu::kBindNone};
        // A missing device is reported as a failed creation. A failure part-way leaves the
        // remaining slots null, which pull_output reads as size 0 and answers with a new attempt.
        gpu::Result gr = device_ ? device_->create_texture(desc, pool_[i]) : gpu::Result::invalid_call;
        if (gpu::failed(gr)) {
            spdlog::error("Dxva2Decoder: CreateTexture2D[{}] failed (hr=0x{:08x})", i, hex(gr));
            return false;
        }
    }
    spdlog::debug("Dxva2Decoder: created {} output textures ({}x{} {})", kPoolSize, width, height,
                  format_name(pool_format_));
    return true;
}

// Starts the chain of event requests that EventSink::invoke then keeps going. Needed only for an
// asynchronous transform, whose every input and output call must be announced by an event.
bool Dxva2Decoder::arm_event_pump() {
    std::shared_ptr<mf::EventGenerator> generator;
    mf::Result hr = transform_->query_event_generator(generator);
    if (mf::failed(hr) || !generator) {
        spdlog::error("Dxva2Decoder: asynchronous MFT without IMFMediaEventGenerator (hr=0x{:08x})", hex(hr));
        return false;
    }
    event_generator_ = generator;
    // Each pump gets a state of its own, handed to the sink. An event that arrives late from an
    // earlier pump therefore can't change the counts of this one.
    event_state_ = std::make_shared<mftdetail::EventState>();
    event_sink_.reset();
    event_sink_ = std::make_shared<mftdetail::EventSink>(generator, event_state_);
    hr = event_generator_->begin_get_event(event_sink_);
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: BeginGetEvent failed (hr=0x{:08x})", hex(hr));
        // All three are dropped together, so that a state without a running pump can't be waited
        // on.
        event_sink_.reset();
        event_state_.reset();
        event_generator_.reset();
        return false;
    }
    spdlog::info("Dxva2Decoder: asynchronous MFT event pump armed");
    return true;
}

// ---- asynchronous waits --------------------------------------------------------
bool Dxva2Decoder::take_need_input(std::uint32_t ms) {
    if (!event_state_) return false;
    auto& st = *event_state_;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.cv.wait_until(lock, deadline_in(ms), [&] { return st.need_input > 0 || st.error || st.stopped; });
    if (st.need_input > 0) {
        st.need_input -= 1;
        return true;
    }
    return false;
}

// Brings an error recorded by the event sink into the decoder's own count. The flag is cleared as
// it is read, so one event is counted once. The state's mutex is released before note_error, which
// may run the caller's callback.
void Dxva2Decoder::check_async_error() {
    if (!event_state_) return;
    std::int32_t hr = 0;
    {
        std::lock_guard<std::mutex> lock(event_state_->mutex);
        if (!event_state_->error) return;
        event_state_->error = false;
        hr = event_state_->hr;
    }
    spdlog::error("Dxva2Decoder: asynchronous MFT reported MEError (hr=0x{:08x})", static_cast<std::uint32_t>(hr));
    note_error();
}

// Device work is queued and may fail after the call that queued it has returned. Such a failure is
// therefore collected with a later picture, counted apart from the decoder's errors and logged at
// a thinned rate.
void Dxva2Decoder::pick_up_device_failure() {
    const gpu::Result earlier = device_ ? device_->take_queued_failure() : gpu::Result::ok;
    if (gpu::succeeded(earlier)) return;
    device_failures_ += 1;
    if (thinned(device_failures_, kThinnedEvery))
        spdlog::warn("Dxva2Decoder: queued device work failed (hr=0x{:08x}, {} so far)", hex(earlier),
                     device_failures_);
}

// Asks for a key frame at the third error in a row and then counts from 0, so a lasting fault
// leads to one request per three errors. A delivered picture also sets the run back to 0. The
// callback runs while decode holds mutex_, so it must not call decode, initialize or shutdown on
// this object.
void Dxva2Decoder::note_error() {
    consecutive_errors_ += 1;
    errors_.fetch_add(1);
    if (consecutive_errors_ > 2 && on_idr_request) {
        spdlog::warn("Dxva2Decoder: {} consecutive errors, requesting IDR", consecutive_errors_);
        on_idr_request();
        consecutive_errors_ = 0;
    }
}

// ---- decoding --------------------------------------------------------------------
DecodedFrame Dxva2Decoder::decode(const std::uint8_t* data, std::size_t length, std::uint32_t frame_id,
                                  bool keyframe) {
    // Held for the whole call, waits included, so initialize and shutdown wait until the frame is
    // done. The result starts without a texture, and each early return below hands it back that
    // way.
    std::lock_guard<std::mutex> lock(mutex_);
    DecodedFrame result;
    result.frame_id = frame_id;
    result.key = keyframe;
    result.width = width_;
    result.height = height_;
    if (!initialized_ || !transform_) {
        spdlog::warn("Dxva2Decoder: not initialized");
        return result;
    }

    const std::uint64_t t0 = now_us();
    // Kept for pull_output, which compares the ids of all pictures of this call with it.
    call_frame_id_ = frame_id;
    std::shared_ptr<mf::Sample> sample;
    std::shared_ptr<mf::MemoryBuffer> buffer;
    // Empty input or a failed allocation returns without a picture and isn't counted as a frame
    // not fed.
    if (!data || length == 0 || mf::failed(mf::create_sample(sample)) ||
        mf::failed(mf::create_memory_buffer(length, buffer)))
        return result;
    std::uint8_t* dst = nullptr;
    std::size_t max_len = 0, cur_len = 0;
    if (mf::failed(buffer->lock(dst, max_len, cur_len))) return result;
    std::memcpy(dst, data, length);
    buffer->unlock();
    // A new buffer has a current length of 0 whatever its capacity, so without this the transform
    // would see no data.
    if (mf::failed(buffer->set_current_length(length)) || mf::failed(sample->add_buffer(buffer))) return result;
    // The frame id travels through the transform as the sample's time, id times sample_duration.
    // pull_output divides it out again, as a picture may belong to an earlier frame than the one
    // just fed.
    sample->set_time(static_cast<std::int64_t>(frame_id) * static_cast<std::int64_t>(sample_duration));
    sample->set_duration(static_cast<std::int64_t>(sample_duration));
    if (keyframe) sample->attributes().set_u32(mf::AttrKey::sample_clean_point, 1);

    // Feeding may have to take finished pictures out to make room, so the result can carry a
    // picture even when this frame was not accepted.
    if (!feed(sample, result, t0)) {
        const std::uint64_t n = not_fed_.fetch_add(1) + 1;
        if (thinned(n, kThinnedEvery))
            spdlog::warn(
                "Dxva2Decoder: frame {}{} was NOT fed to the decoder ({} so far) - the P-frames after it reference a "
                "picture the decoder lacks",
                frame_id, keyframe ? " (key)" : "", n);
        return result;
    }

    int got = 0;
    if (async_.load()) {
        // First takes what has already been announced, so a picture that is ready costs no
        // waiting.
        got = drain_async_outputs(result, true, t0);
        if (got == 0 && output_wait_ms_ > 0) {
            bool have = false;
            {
                // The state exists whenever async_ is true on an initialized decoder, because
                // choose_transform fails if the pump can't be armed.
                auto& st = *event_state_;
                std::unique_lock<std::mutex> state_lock(st.mutex);
                st.cv.wait_until(state_lock, deadline_in(output_wait_ms_),
                                 [&] { return st.have_output > 0 || st.error || st.stopped; });
                have = st.have_output > 0;
            }
            if (have) got = drain_async_outputs(result, true, t0);
        }
        const std::uint32_t old_wait = output_wait_ms_;
        std::uint32_t new_wait;
        std::uint32_t new_misses;
        // Three calls in a row without a picture switch the wait off: misses 1 and 2 keep 8 ms,
        // miss 3 sets 0. Such a transform needs the next frame to release the last one, so waiting
        // would only add delay. One picture taken here brings the 8 ms back and clears the misses.
        if (got > 0) {
            new_wait = kAsyncOutputWaitMs;
            new_misses = 0;
        } else {
            new_misses = output_misses_ + 1;
            new_wait = new_misses < 3 ? kAsyncOutputWaitMs : 0;
        }
        // Logged at the change from waiting to not waiting, not on each frame after it.
        if (old_wait != 0 && new_wait == 0)
            spdlog::info(
                "Dxva2Decoder: the transform delivers pictures one call later - no longer waiting {} ms per frame",
                old_wait);
        output_wait_ms_ = new_wait;
        output_misses_ = new_misses;
        // Looked at after the outputs, so pictures announced before an error are still taken.
        check_async_error();
    } else {
        got = drain_sync_outputs(result, t0);
    }
    (void)got;

    if (result.texture) {
        no_output_run_ = 0;
    } else {
        // Counts calls without a picture, whatever the reason in the transform, as long as the
        // frame was fed.
        no_output_run_ += 1;
        const bool due = no_output_run_ == kNoOutputFirstRequest ||
                         (no_output_run_ > kNoOutputFirstRequest && no_output_run_ % kNoOutputRepeat == 0);
        const std::uint64_t now = now_us();
        // A request that falls due within 2 s of the last one is skipped rather than postponed:
        // the next chance comes at the next multiple of 300. Requests made by note_error don't
        // move this time.
        if (due && now - last_idr_request_us_ >= kIdrSpacingUs) {
            last_idr_request_us_ = now;
            if (no_output_run_ == kNoOutputFirstRequest) {
                spdlog::warn("Dxva2Decoder: {} consecutive frames with no output, requesting IDR", no_output_run_);
            } else {
                spdlog::warn("Dxva2Decoder: still no output after {} frames, requesting IDR again", no_output_run_);
            }
            if (on_idr_request) on_idr_request();
        }
    }
    return result;
}

// Takes one picture for each announced output. The last one stays in the result, as showing older
// ones would only add delay; those it replaces are counted as superseded. The returned number
// counts pictures only if count_got is set.
int Dxva2Decoder::drain_async_outputs(DecodedFrame& result, bool count_got, std::uint64_t t0) {
    int got = 0;
    auto& st = *event_state_;
    std::unique_lock<std::mutex> state_lock(st.mutex);
    while (st.have_output > 0) {
        // The announcement is spent before the pull and the mutex released during it, so the event
        // sink can go on counting and its new outputs are seen by the same loop.
        st.have_output -= 1;
        state_lock.unlock();
        const bool had = result.texture != nullptr;
        mf::Result hr = pull_output(result, t0);
        if (mf::failed(hr)) return got;
        if (result.texture) {
            if (count_got) got += 1;
            if (had) superseded_pictures_ += 1;
        }
        state_lock.lock();
    }
    return got;
}

// A synchronous transform gives no notice, so it is asked until it wants more input, fails or
// yields no picture. As in the asynchronous case, the newest picture stays in the result.
int Dxva2Decoder::drain_sync_outputs(DecodedFrame& result, std::uint64_t t0) {
    int got = 0;
    for (int i = 0; i < kSyncPullLimit; ++i) {
        const bool had = result.texture != nullptr;
        mf::Result hr = pull_output(result, t0);
        if (mf::failed(hr) || !result.texture) break;
        got += 1;
        if (had) superseded_pictures_ += 1;
    }
    return got;
}

// Hands one sample to the transform, making room first if necessary. Returns false if the frame
// was lost, which decode then counts. Pictures taken out on the way are left in result.
bool Dxva2Decoder::feed(const std::shared_ptr<mf::Sample>& sample, DecodedFrame& result, std::uint64_t t0) {
    mf::Result hr;
    if (async_.load()) {
        // An asynchronous transform accepts a frame only against a need-input event. If none is
        // counted, finished pictures are taken out first, since a transform with full outputs may
        // not ask for more; only then is it worth waiting up to 50 ms.
        if (!take_need_input(0)) {
            drain_async_outputs(result, false, t0);
            if (!take_need_input(kNeedInputWaitMs)) {
                starved_ += 1;
                if (thinned(starved_, kThinnedEvery))
                    spdlog::warn("Dxva2Decoder: no METransformNeedInput within {} ms (starved {} time(s)) - frame {} not fed",
                                 kNeedInputWaitMs, starved_, result.frame_id);
                check_async_error();
                note_error();
                return false;
            }
        }
        hr = transform_->process_input(0, sample, 0);
    } else {
        hr = transform_->process_input(0, sample, 0);
        // A synchronous transform refuses input while output is pending. Draining clears that, and
        // the same sample is offered once more; a second refusal is treated as an error below.
        if (hr == mf::Result::not_accepting) {
            drain_sync_outputs(result, t0);
            hr = transform_->process_input(0, sample, 0);
        }
    }
    if (mf::failed(hr)) {
        spdlog::error("Dxva2Decoder: ProcessInput failed (hr=0x{:08x})", hex(hr));
        note_error();
        return false;
    }
    return true;
}

// Fetches one output and, if it is a picture, moves it into a pool slot and fills result. A
// failure code ends the caller's loop; ok without a new texture means that nothing usable came
// this time. Wanting more input is the normal end and isn't counted as an error.
mf::Result Dxva2Decoder::pull_output(DecodedFrame& result, std::uint64_t t0) {
    const std::uint32_t call_frame_id = call_frame_id_;
    mf::OutputBuffer out;
    std::uint32_t status = 0;
    mf::Result hr = transform_->process_output(0, out, status);
    if (hr == mf::Result::transform_need_more_input) return hr;

    bool second_call = false;
    // The transform reports a new format instead of a picture, typically at the start, when it has
    // read the real coded size. The output type must be chosen again before it delivers anything.
    if (hr == mf::Result::transform_stream_change) {
        spdlog::info("Dxva2Decoder: output stream change, re-negotiating");
        out.sample.reset();
        select_nv12_output();
        mf::MediaType current;
        if (mf::succeeded(transform_->get_output_current_type(0, current)) && current.width != 0 &&
            current.height != 0) {
            // An empty slot counts as size 0x0 and so differs from any real size, which leads to a
            // new pool.
            const std::uint32_t old_w = pool_[0] ? pool_[0]->desc().width : 0;
            const std::uint32_t old_h = pool_[0] ? pool_[0]->desc().height : 0;
            if (current.width != old_w || current.height != old_h) {
                spdlog::info("Dxva2Decoder: pool resize {}x{} -> {}x{} (coded size)", old_w, old_h, current.width,
                             current.height);
                if (create_output_pool(current.width, current.height)) {
                    width_ = current.width;
                    height_ = current.height;
                }
            }
        }
        // The asynchronous transform announces the picture with its next HaveOutput.
        if (async_.load()) return mf::Result::ok;
        // A synchronous transform still holds the picture that brought the new format, so it is
        // asked again at once.
        hr = transform_->process_output(0, out, status);
        second_call = true;
    }
    // After a format change the second call may find that more input is needed, which is as normal
    // as in the first call and must not count towards a key frame request.
    if (mf::failed(hr) && !(second_call && hr == mf::Result::transform_need_more_input)) {
        spdlog::error("Dxva2Decoder: ProcessOutput failed (hr=0x{:08x})", hex(hr));
        consecutive_errors_ += 1;
        errors_.fetch_add(1);
        if (consecutive_errors_ > 2 && on_idr_request) {
            spdlog::warn("Dxva2Decoder: {} consecutive errors, requesting IDR", consecutive_errors_);
            on_idr_request();
            consecutive_errors_ = 0;
        }
        return hr;
    }
    if (hr == mf::Result::transform_need_more_input || !out.sample) {
        spdlog::debug("Dxva2Decoder: ProcessOutput needs more input (no frame produced)");
        // A call that succeeded without a sample is turned into a failure, so that the draining
        // loops stop.
        return mf::failed(hr) ? hr : mf::Result::fail;
    }

    std::shared_ptr<mf::Buffer> buffer;
    if (mf::failed(out.sample->get_buffer(0, buffer)) || !buffer || !buffer->texture_buffer()) {
        spdlog::warn("Dxva2Decoder: MFT returned software buffer, frame skipped");
        return mf::Result::ok;
    }
    std::shared_ptr<gpu::Texture> source;
    mf::Result rr = buffer->texture_buffer()->get_resource(source);
    if (mf::failed(rr) || !source) {
        spdlog::error("Dxva2Decoder: GetResource failed (hr=0x{:08x})", hex(rr));
        return mf::Result::ok;
    }
    const std::uint32_t subresource = buffer->texture_buffer()->subresource_index();
    (void)subresource;  // our surfaces are single textures (index 0)

    // Slots are used in turn, passing over those with a second owner. If slot 1 is next but held
    // by the renderer, slot 2 is taken and the turn moves on to the one after it. The search ends
    // after one round, so if all slots are held, the last one tried is used.
    int slot = next_slot_;
    // The renderer holds its last drawn picture to redraw it: that one is not written over.
    for (int tried = 1; tried < kPoolSize && pool_[slot] && pool_[slot].use_count() > 1; ++tried)
        slot = (slot + 1) % kPoolSize;
    next_slot_ = (slot + 1) % kPoolSize;
    const auto& sd = source->desc();
    // A null slot left by a failed pool creation reads as 0x0 and is repaired by the size branch
    // below.
    const std::uint32_t slot_w = pool_[slot] ? pool_[slot]->desc().width : 0;
    const std::uint32_t slot_h = pool_[slot] ? pool_[slot]->desc().height : 0;
    if (sd.width != slot_w || sd.height != slot_h) {
        spdlog::warn("Dxva2Decoder: src {}x{} != pool {}x{}, recreating pool", sd.width, sd.height, slot_w, slot_h);
        // The format is taken over together with the size, so one rebuild settles both. The chosen
        // slot index stays valid, because the new pool has the same number of slots.
        pool_format_ = sd.format;
        if (!create_output_pool(sd.width, sd.height)) return mf::Result::fail;
        width_ = sd.width;
        height_ = sd.height;
    } else if (sd.format != pool_format_) {
        // The transform's surfaces are of the other 4:2:0 layout (known once
        // its first picture comes): the pool takes it, and the picture goes
        // on without a conversion. A pool that held no picture yet holds no
        // storage either.
        spdlog::debug("Dxva2Decoder: pool format {} -> {}", format_name(pool_format_), format_name(sd.format));
        pool_format_ = sd.format;
        if (!create_output_pool(sd.width, sd.height)) return mf::Result::fail;
    }
    if (!pool_[slot]) {
        spdlog::error("Dxva2Decoder: pool slot {} is null after recreate", slot);
        return mf::Result::fail;
    }
    // Queued behind the surface's upload and before any later draw of the
    // slot; the decode thread does not wait for the device. The transform
    // writes its surface anew before it reads it again: the slot takes the
    // surface's picture without a copy (the bytes still on their way to the
    // surface go straight into the slot).
    // Only a refused move (nothing queued) falls back to a copy; a move that
    // was queued has run or will run, and a copy behind it would read the
    // storage the slot gave away.
    const gpu::Result moved = device_->queue_move_contents(pool_[slot], source);
    if (gpu::failed(moved)) {
        const gpu::Result copied = device_->queue_copy_region(pool_[slot], 0, 0, source, nullptr);
        if (gpu::failed(copied)) {
            spdlog::error("Dxva2Decoder: picture not handed into pool slot {} (move hr=0x{:08x}, copy hr=0x{:08x})",
                          slot, hex(moved), hex(copied));
            pick_up_device_failure();
            note_error();
            return mf::Result::fail;
        }
    }
    // Collects failures of work queued for earlier pictures as well; the picture just queued is
    // returned in any case.
    pick_up_device_failure();
    // Tells create_output_pool to retire this texture instead of releasing it, since a caller may
    // still be using the plain pointer.
    pool_held_picture_[slot] = true;

    std::int64_t t = 0;
    if (mf::succeeded(out.sample->get_time(t)) && t >= 0 && sample_duration > 0) {
        // Adding half a duration rounds to the nearest frame, as a transform may shift times
        // slightly. With a duration of 166667, frame 300 goes in as 50000100; if it comes back as
        // 50000000, plain division would give 299 and this gives 300.
        const std::uint64_t n = (static_cast<std::uint64_t>(t) + sample_duration / 2) / sample_duration;
        // Against the id given to this call, so a second picture of the same
        // call is not held to the id of the first.
        const std::int32_t diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) - call_frame_id);
        // Accepts an id from 64 frames back up to the current one; otherwise the id already in the
        // result stays. The signed difference also holds when ids wrap round: picture 4294967295
        // seen during call 2 gives -3.
        if (diff >= -64 && diff <= 0) result.frame_id = static_cast<std::uint32_t>(n);
    }
    std::uint32_t corrupt = 0;
    if (mf::succeeded(out.sample->attributes().get_u32(mf::AttrKey::sample_frame_corruption, corrupt)) && corrupt) {
        // A flagged picture is counted and passed on like any other; it doesn't count as an error.
        const std::uint64_t n = corrupt_.fetch_add(1) + 1;
        if (thinned(n, kThinnedEvery))
            spdlog::warn(
                "Dxva2Decoder: the decoder flagged the picture of frame {} as CORRUPT ({} so far) - it is shown as it is",
                result.frame_id, n);
    }
    // A plain pointer: the pool keeps ownership. Whoever needs the picture beyond the next calls
    // must take a reference, which also keeps the slot from being reused.
    result.texture = pool_[slot].get();
    // These are the coded sizes, so 1088 rows for a 1080-line stream. The caller has to know the
    // display size to leave out the padding.
    result.width = width_;
    result.height = height_;
    result.decoded_at_us = now_us();
    decoded_ += 1;
    consecutive_errors_ = 0;
    spdlog::trace("Dxva2Decoder: decoded frame {} ({}us, key={})", result.frame_id, result.decoded_at_us - t0,
                  result.key);
    return mf::Result::ok;
}

// ---- shutdown ------------------------------------------------------------------------
void Dxva2Decoder::release_all() {
    const bool was_initialized = initialized_;
    if (async_.load()) {
        if (event_state_) {
            {
                std::lock_guard<std::mutex> lock(event_state_->mutex);
                // Stops the event sink from counting and asking for more events. The drain event
                // is still recorded, and the wait below relies on that.
                event_state_->stopped = true;
            }
            if (transform_) {
                transform_->process_message(mf::Message::command_drain);
                auto& st = *event_state_;
                // Locked after the drain message has been sent, so the sink can enter and report.
                // The condition leaves out stopped, which was set just above and would end the
                // wait at once.
                std::unique_lock<std::mutex> lock(st.mutex);
                st.cv.wait_until(lock, deadline_in(kDrainWaitMs), [&] { return st.drain_complete || st.error; });
            }
        }
        event_sink_.reset();
        event_generator_.reset();
        event_state_.reset();
    }
    // The transform goes before the device manager, the pool and the device, as it may still be
    // using them.
    if (transform_) {
        transform_->process_message(mf::Message::notify_end_of_stream);
        transform_->process_message(mf::Message::command_flush);
        transform_->shutdown();
        transform_.reset();
    }
    device_manager_.reset();
    for (auto& slot : pool_) slot.reset();
    for (bool& held : pool_held_picture_) held = false;
    retired_.clear();
    device_.reset();
    // Comes after the Media Foundation objects above have been let go, and runs once per
    // successful startup thanks to the flag.
    if (mf_started_) {
        mf::shutdown();
        mf_started_ = false;
    }
    initialized_ = false;
    async_ = false;
    // Uses the value saved on entry, so a second shutdown or the release of a half-built decoder
    // writes no summary.
    if (was_initialized)
        spdlog::info("Dxva2Decoder: shutdown (decoded {} frames, {} superseded, {} input-starved)", decoded_,
                     superseded_pictures_, starved_);
}

}  // namespace tw
