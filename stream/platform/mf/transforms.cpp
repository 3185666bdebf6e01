// Synchronous transforms, the asynchronous adapter, activation and enumeration.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "platform/mf/av_core.h"
#include "platform/mf/faults.h"
#include "platform/mf/mf.h"
#include "platform/mf/work_queue.h"

namespace tw::mf {

// ---- event queue (the asynchronous transform's event generator) -----------
class EventQueue final : public EventGenerator {
public:
    // Holding the shared queue keeps its one thread alive between events; without this reference
    // the queue could end and be started again for the next event.
    EventQueue() : queue_(default_work_queue()) {}

    // Events wait in events_ until a request is open. Two events queued before any begin_get_event
    // go out one per request, oldest first. After shutdown they are dropped silently.
    void queue_event(EventType type, Result status = Result::ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_) return;
        events_.push_back(Event{type, status});
        dispatch_locked();
    }

    // One request may be open at a time, and one event answers it. If an event already waits, the
    // answer is posted before this returns, but the callback runs as a task on the queue's thread,
    // never inside this call.
    Result begin_get_event(std::shared_ptr<AsyncCallback> callback) override {
        if (!callback) return Result::pointer;
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_) return Result::shutdown;
        if (waiting_) return Result::multiple_begin;
        waiting_ = std::move(callback);
        dispatch_locked();
        return Result::ok;
    }

    // Unpacks what the posted task put into the result. The shutdown answer carries no event, so
    // its status comes back as the error; a result with neither an event nor a failing status
    // gives unexpected.
    Result end_get_event(AsyncResult& result, Event& out) override {
        if (!result.event_) return failed(result.status_) ? result.status_ : Result::unexpected;
        out = *result.event_;
        return Result::ok;
    }

    // Pending and later requests end with Result::shutdown.
    void shutdown() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_) return;
        shut_ = true;
        events_.clear();
        // An open request must still be answered, or its owner would wait for ever. The answer is
        // posted like an event, so the callback does not run with mutex_ held.
        if (waiting_) {
            auto cb = std::move(waiting_);
            queue_->post([cb] {
                AsyncResult r(Result::shutdown, std::nullopt);
                cb->invoke(r);
            });
        }
    }

private:
    // Requires mutex_. Moving the callback out leaves waiting_ null, so the callback may itself
    // call begin_get_event for the next event without getting multiple_begin. The task holds its
    // own copies of callback and event and does not touch this object.
    void dispatch_locked() {
        if (!waiting_ || events_.empty()) return;
        Event e = events_.front();
        events_.pop_front();
        auto cb = std::move(waiting_);
        queue_->post([cb, e] {
            AsyncResult r(Result::ok, e);
            cb->invoke(r);
        });
    }

    std::shared_ptr<WorkQueue> queue_;
    std::mutex mutex_;
    std::deque<Event> events_;
    std::shared_ptr<AsyncCallback> waiting_;
    bool shut_ = false;
};

namespace {

// ---- synchronous transform -------------------------------------------------
class SyncTransform final : public Transform, public CodecApi {
public:
    // All work happens on the calling thread, through core_. shut_ is a plain bool without a lock,
    // so shutdown must not overlap another call.
    SyncTransform(const AVCodec* codec, Subtype subtype, AVBufferRef* hw) : core_(codec, subtype, hw) {}
    ~SyncTransform() override { shutdown(); }

    Result get_attributes(Attributes*& out) override {
        out = &core_.attributes();
        return Result::ok;
    }
    CodecApi* codec_api() override { return this; }
    Result set_value(CodecApiKey key, bool value) override {
        if (key != CodecApiKey::low_latency_mode) return Result::not_impl;
        core_.set_low_latency(value);
        return Result::ok;
    }
    // There are no events here: the owner learns about output from what process_output returns.
    // Clearing out leaves no stale generator behind.
    Result query_event_generator(std::shared_ptr<EventGenerator>& out) override {
        out.reset();
        return Result::no_interface;
    }
    // Drain and flush reach core_ before the call returns, while the asynchronous adapter leaves
    // the drain to its thread. Messages without a case are accepted and ignored.
    Result process_message(Message message, std::shared_ptr<DeviceManager> manager) override {
        if (shut_) return Result::shutdown;
        switch (message) {
        case Message::set_d3d_manager:
            if (take_fault(faults().fail_set_d3d_manager)) return Result::not_impl;
            core_.set_device_manager(std::move(manager));
            return Result::ok;
        case Message::command_drain:
            core_.drain();
            return Result::ok;
        case Message::command_flush:
            core_.flush();
            return Result::ok;
        default:
            return Result::ok;
        }
    }
    Result set_input_type(std::uint32_t stream, const MediaType* type, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        return core_.set_input_type(type);
    }
    Result get_output_available_type(std::uint32_t stream, std::uint32_t index, MediaType& out) override {
        if (stream != 0) return Result::invalid_stream_number;
        return core_.get_output_available_type(index, out);
    }
    Result set_output_type(std::uint32_t stream, const MediaType* type, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        return core_.set_output_type(type);
    }
    Result get_output_current_type(std::uint32_t stream, MediaType& out) override {
        if (stream != 0) return Result::invalid_stream_number;
        return core_.get_output_current_type(out);
    }
    // The order of the checks decides the result: a null sample gives pointer even after shutdown,
    // and an injected fault is consulted only for a call that would otherwise reach core_.
    Result process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        if (!sample) return Result::pointer;
        if (shut_) return Result::shutdown;
        if (take_fault(faults().fail_process_input)) return Result::fail;
        return core_.process_input(*sample);
    }
    Result process_output(std::uint32_t, OutputBuffer& buffer, std::uint32_t& status) override {
        status = 0;
        if (shut_) return Result::shutdown;
        if (take_fault(faults().fail_process_output)) return Result::fail;
        return core_.process_output(buffer);
    }
    // May be called again, as the destructor does after an explicit shutdown; core_ is shut down
    // just once.
    Result shutdown() override {
        if (!shut_) core_.shutdown();
        shut_ = true;
        return Result::ok;
    }

private:
    AvCore core_;
    bool shut_ = false;
};

// ---- asynchronous adapter ---------------------------------------------------
// The codec runs on its own thread; the owner learns through events (delivered
// on the work queue's thread) when it may feed input and when output waits.
class AsyncTransform final : public Transform, public CodecApi {
public:
    // The thread starts in the body, after every member it locks or reads has been constructed.
    // Starting it from the initialiser list would let it run before that is certain.
    AsyncTransform(const AVCodec* codec, Subtype subtype, AVBufferRef* hw)
        : core_(codec, subtype, hw), events_(std::make_shared<EventQueue>()) {
        core_.attributes().set_u32(AttrKey::transform_async, 1);
        thread_ = std::thread([this] { codec_thread(); });
    }
    ~AsyncTransform() override { shutdown(); }

    Result get_attributes(Attributes*& out) override {
        out = &core_.attributes();  // the store has its own lock
        return Result::ok;
    }
    CodecApi* codec_api() override { return this; }
    Result set_value(CodecApiKey key, bool value) override {
        if (key != CodecApiKey::low_latency_mode) return Result::not_impl;
        std::lock_guard<std::mutex> lock(core_mutex_);
        core_.set_low_latency(value);
        return Result::ok;
    }
    Result query_event_generator(std::shared_ptr<EventGenerator>& out) override {
        out = events_;
        return Result::ok;
    }

    Result process_message(Message message, std::shared_ptr<DeviceManager> manager) override {
        if (Result r = check_usable(); failed(r)) return r;
        switch (message) {
        case Message::set_d3d_manager: {
            if (take_fault(faults().fail_set_d3d_manager)) return Result::not_impl;
            std::lock_guard<std::mutex> lock(core_mutex_);
            core_.set_device_manager(std::move(manager));
            return Result::ok;
        }
        // Fills the window of requests up to kInputDepth. On a fresh transform 0 + 0 < 2 sends two
        // NeedInput events; when the second of these messages follows, 2 + 0 is no longer below 2
        // and nothing more is sent. A held-back request ends the loop, which would otherwise spin.
        case Message::notify_begin_streaming:
        case Message::notify_start_of_stream: {
            std::lock_guard<std::mutex> lock(mutex_);
            streaming_ = true;
            while (need_input_ + inputs_.size() < kInputDepth && !draining_ && !owed_input_) ask_for_input_locked();
            return Result::ok;
        }
        // Stops new requests only. NeedInput events already sent stay counted and may still be
        // answered, and queued inputs are still decoded.
        case Message::notify_end_streaming: {
            std::lock_guard<std::mutex> lock(mutex_);
            streaming_ = false;
            return Result::ok;
        }
        // The codec thread does the drain. Setting draining_ here makes process_input refuse input
        // until the drain ends or a flush comes, so later samples do not slip in ahead of it.
        case Message::command_drain: {
            std::lock_guard<std::mutex> lock(mutex_);
            draining_ = true;
            drain_requested_ = true;
            cv_.notify_all();
            return Result::ok;
        }
        // Raising generation_ before core_ is flushed marks the codec thread's pull as stale, so a
        // picture it took out just before the flush is not delivered after it. mutex_ is released
        // before waiting for core_mutex_, which a running decode may hold for a while.
        case Message::command_flush: {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++generation_;
                inputs_.clear();
                outputs_.clear();
                need_input_ = 0;
                owed_input_ = false;
                awaiting_type_ = false;
            }
            {
                std::lock_guard<std::mutex> lock(core_mutex_);
                core_.flush();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // The earlier requests were voided by setting need_input_ to 0, so a streaming
            // transform asks afresh, up to two events.
            draining_ = false;
            while (streaming_ && need_input_ < kInputDepth && !owed_input_) ask_for_input_locked();
            return Result::ok;
        }
        default:
            return Result::ok;
        }
    }

    Result set_input_type(std::uint32_t stream, const MediaType* type, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        if (Result r = check_usable(); failed(r)) return r;
        std::lock_guard<std::mutex> lock(core_mutex_);
        return core_.set_input_type(type);
    }
    // Answers even while the transform is still locked, unlike set_input_type, because
    // check_usable is not called.
    Result get_output_available_type(std::uint32_t stream, std::uint32_t index, MediaType& out) override {
        if (stream != 0) return Result::invalid_stream_number;
        std::lock_guard<std::mutex> lock(core_mutex_);
        return core_.get_output_available_type(index, out);
    }
    Result set_output_type(std::uint32_t stream, const MediaType* type, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        if (Result r = check_usable(); failed(r)) return r;
        bool resume = false;
        Result r;
        {
            std::lock_guard<std::mutex> lock(core_mutex_);
            // Read before the new type is set, and under the same lock, so it tells whether this
            // call answers a stream change. An ordinary first choice of type does not set
            // pull_again_, nor does a null type.
            resume = core_.stream_change_pending();
            r = core_.set_output_type(type);
        }
        if (succeeded(r) && resume && type) {
            // The picture that brought the change comes with the next HaveOutput.
            std::lock_guard<std::mutex> lock(mutex_);
            pull_again_ = true;
            awaiting_type_ = false;
            cv_.notify_all();
        }
        return r;
    }
    Result get_output_current_type(std::uint32_t stream, MediaType& out) override {
        if (stream != 0) return Result::invalid_stream_number;
        std::lock_guard<std::mutex> lock(core_mutex_);
        return core_.get_output_current_type(out);
    }

    // Only queues the sample, so decoding errors arrive later as error events and not as this
    // result. Each accepted sample uses up one request: with two outstanding, two calls succeed
    // and a third gives not_accepting unless another NeedInput was sent meanwhile.
    Result process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample, std::uint32_t) override {
        if (stream != 0) return Result::invalid_stream_number;
        if (!sample) return Result::pointer;
        if (Result r = check_usable(); failed(r)) return r;
        if (take_fault(faults().fail_process_input)) return Result::fail;
        std::lock_guard<std::mutex> lock(mutex_);
        // Input is taken only against a NeedInput the transform sent.
        if (need_input_ == 0 || draining_) return Result::not_accepting;
        --need_input_;
        inputs_.push_back(sample);
        cv_.notify_all();
        return Result::ok;
    }

    // Hands over what the codec thread has queued and does not decode. The buffer's sample is
    // cleared before any check, so a failed call leaves no old picture in it.
    Result process_output(std::uint32_t, OutputBuffer& buffer, std::uint32_t& status) override {
        status = 0;
        buffer.sample.reset();
        if (Result r = check_usable(); failed(r)) return r;
        if (take_fault(faults().fail_process_output)) return Result::fail;
        std::lock_guard<std::mutex> lock(mutex_);
        if (outputs_.empty()) return Result::transform_need_more_input;
        Output out = std::move(outputs_.front());
        outputs_.pop_front();
        if (!out.sample) return Result::transform_stream_change;
        buffer.sample = std::move(out.sample);
        return Result::ok;
    }

    // The order matters. The flags are set under mutex_, which is then released because the codec
    // thread needs it to see stop_ and leave; joining with it held would deadlock. After the join
    // nothing can queue another event or use the codec from that thread, so the event queue and
    // then core_ can be closed. A repeated call returns ok early.
    Result shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shut_) return Result::ok;
            shut_ = true;
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        events_->shutdown();
        std::lock_guard<std::mutex> lock(core_mutex_);
        core_.shutdown();
        return Result::ok;
    }

private:
    // Inputs asked for ahead, as hardware decoders keep a few in hand.
    static constexpr std::size_t kInputDepth = 2;

    struct Output {
        // Each Output is queued together with one HaveOutput event, the null one included, so
        // events and process_output calls stay in step.
        std::shared_ptr<Sample> sample;  // null: the output stream changed
    };

    // Shutdown is reported before the lock state. The owner must store a nonzero
    // transform_async_unlock first; get_attributes skips this check, since otherwise there would
    // be no way to reach the store. Takes mutex_ itself, so it must not be called with mutex_
    // held.
    Result check_usable() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shut_) return Result::shutdown;
        }
        std::uint32_t unlocked = 0;
        if (failed(core_.attributes().get_u32(AttrKey::transform_async_unlock, unlocked)) || unlocked == 0)
            return Result::transform_async_locked;
        return Result::ok;
    }

    static bool need_input_allowed() { return faults().need_input_budget.load() != 0; }

    // Requires mutex_. A negative budget means no limit, a positive one is used up by one per
    // request, and zero holds the request back. With a budget of 1 the first call sends its event
    // and leaves 0; the second sends nothing and sets owed_input_. A failed exchange reloads
    // budget, so losing the last unit to another transform also ends in the zero case.
    void ask_for_input_locked() {
        int budget = faults().need_input_budget.load();
        while (budget > 0 && !faults().need_input_budget.compare_exchange_weak(budget, budget - 1)) {
        }
        if (budget == 0) {
            owed_input_ = true;
            cv_.notify_all();
            return;
        }
        ++need_input_;
        events_->queue_event(EventType::transform_need_input);
    }

    // Requires mutex_. Nothing clears failed_ again, not even a flush, so a new transform is
    // needed after an error.
    void report_error_locked(Result r) {
        failed_ = true;
        events_->queue_event(EventType::error, r);
    }

    // Pulls every picture the codec has; each one is announced by HaveOutput.
    void pull_outputs(std::uint64_t generation) {
        // Runs without either lock held. core_mutex_ is taken for one picture at a time, so the
        // owner's calls can get in between pictures.
        for (;;) {
            OutputBuffer ob;
            Result r;
            {
                std::lock_guard<std::mutex> lock(core_mutex_);
                r = core_.process_output(ob);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (r == Result::transform_need_more_input || r == Result::transform_type_not_set) return;
            // Compared under the lock that a flush holds while raising the number: a picture is
            // either queued before the flush clears outputs_, or dropped here.
            if (generation != generation_) return;  // flushed meanwhile
            if (r == Result::ok) {
                outputs_.push_back(Output{std::move(ob.sample)});
                events_->queue_event(EventType::transform_have_output);
                continue;
            }
            if (r == Result::transform_stream_change) {
                awaiting_type_ = true;
                // The change takes its place in the queue behind pictures already waiting, so the
                // owner collects those of the old format first.
                outputs_.push_back(Output{nullptr});
                events_->queue_event(EventType::transform_have_output);
                return;  // resumes once the owner has set the output type again
            }
            report_error_locked(r);
            return;
        }
    }

    void codec_thread() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A short period so an owed NeedInput goes out once a test lifts its hold.
            cv_.wait_for(lock, std::chrono::milliseconds(5), [this] {
                // A failed transform is not woken by inputs, drains or pulls, which stay in place
                // and would otherwise make this loop spin. When the wait merely times out, the
                // checks below find nothing to do.
                return stop_ || (!failed_ && (!inputs_.empty() || drain_requested_ || pull_again_)) ||
                       (owed_input_ && need_input_allowed());
            });
            if (stop_) return;
            if (owed_input_ && need_input_allowed()) {
                // Cleared first because the loop below tests it. If the budget runs out again
                // midway, ask_for_input_locked sets it anew and the loop ends. It is cleared after
                // a failure too, or the wait would return at once each time.
                owed_input_ = false;
                while (streaming_ && !draining_ && !failed_ && !owed_input_ && need_input_ + inputs_.size() < kInputDepth)
                    ask_for_input_locked();
            }
            if (failed_) continue;
            // Taken under mutex_ together with the work it belongs to; after unlocking, a
            // differing generation_ means a flush came in between.
            const std::uint64_t gen = generation_;
            // Pictures held up by a stream change are pulled before more input is offered.
            if (pull_again_) {
                pull_again_ = false;
                lock.unlock();
                pull_outputs(gen);
                lock.lock();
                continue;
            }
            if (!inputs_.empty()) {
                auto sample = std::move(inputs_.front());
                inputs_.pop_front();
                // The exchange takes the injected error exactly once. The sample just removed is
                // dropped, and the error is reported as if decoding it had failed.
                std::int32_t injected = faults().async_error.exchange(0);
                if (injected != 0) {
                    report_error_locked(static_cast<Result>(injected));
                    continue;
                }
                // As hardware decoders do, the next input is asked for while
                // this one decodes, so the owner never waits a whole decode.
                if (streaming_ && !draining_ && need_input_ + inputs_.size() < kInputDepth) ask_for_input_locked();
                lock.unlock();
                Result r;
                // A full codec refuses input until pictures are taken out, so refusal and pulling
                // alternate. The bound of 64 keeps a codec that goes on refusing from holding the
                // thread for ever; the last result then reaches the check after the loop.
                for (int attempt = 0; attempt < 64; ++attempt) {
                    {
                        std::lock_guard<std::mutex> core_lock(core_mutex_);
                        r = core_.process_input(*sample);
                    }
                    if (r != Result::not_accepting) break;
                    pull_outputs(gen);  // make room, then offer the input again
                    std::unique_lock<std::mutex> check(mutex_);
                    // A picture at a new size holds the codec until the owner
                    // has set the output type again.
                    cv_.wait(check, [&] { return stop_ || failed_ || gen != generation_ || !awaiting_type_; });
                    // Leaves the sample unfinished on shutdown, error or flush. After a flush the
                    // old refusal in r is not reported, because the check below also compares gen.
                    if (stop_ || failed_ || gen != generation_) break;
                    // The owner's new type set this flag while the thread was in the retry loop,
                    // out of reach of the outer branch, so it is served here. mutex_ must be
                    // released first, since pull_outputs locks it.
                    if (pull_again_) {
                        pull_again_ = false;
                        check.unlock();
                        pull_outputs(gen);
                    }
                }
                if (succeeded(r)) pull_outputs(gen);
                lock.lock();
                if (failed(r) && gen == generation_ && !stop_) report_error_locked(r);
                continue;
            }
            // Reached only with inputs_ empty, as the branch above ends in continue; samples
            // accepted before the drain command are therefore offered to the codec first.
            if (drain_requested_) {
                drain_requested_ = false;
                lock.unlock();
                {
                    std::lock_guard<std::mutex> core_lock(core_mutex_);
                    core_.drain();
                }
                pull_outputs(gen);
                lock.lock();
                events_->queue_event(EventType::transform_drain_complete);
                // Input is accepted again from here. Requests left unanswered from before the
                // drain still count: with one outstanding and no input queued, the loop below
                // sends one more.
                draining_ = false;
                while (streaming_ && need_input_ + inputs_.size() < kInputDepth && !failed_ && !owed_input_)
                    ask_for_input_locked();
            }
        }
    }

    AvCore core_;
    // Held for every call into core_ except attributes(). It is never held together with mutex_,
    // which guards the queues, counters and flags below; keep it so, or a lock order has to be
    // settled.
    std::mutex core_mutex_;
    std::shared_ptr<EventQueue> events_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Sample>> inputs_;
    std::deque<Output> outputs_;
    std::uint32_t need_input_ = 0;  // NeedInput events not yet answered
    bool owed_input_ = false;       // a NeedInput held back by an injected fault
    bool streaming_ = false;
    bool draining_ = false;
    bool drain_requested_ = false;
    bool pull_again_ = false;
    bool awaiting_type_ = false;  // a stream change waits for the owner's output type
    bool failed_ = false;  // MEError sent; the transform does nothing more
    bool stop_ = false;
    bool shut_ = false;
    // Raised by each flush.
    std::uint64_t generation_ = 0;
    std::thread thread_;
};

// ---- enumeration and activation --------------------------------------------
struct Entry {
    // One of libavcodec's static descriptors; it is not owned and not freed.
    const AVCodec* codec;
    Subtype subtype;
    bool vaapi;
    bool async;
    std::string friendly_name;
};

// Keeps what is needed to build one decoder, so decoders can be listed and their attributes read
// without opening a codec. Each activation builds a separate transform.
class AvActivation final : public Activation {
public:
    explicit AvActivation(Entry entry) : entry_(std::move(entry)) {
        // Reads entry_, since the parameter has been moved from.
        attributes_.set_string(AttrKey::friendly_name, entry_.friendly_name);
        attributes_.set_u32(AttrKey::transform_async, entry_.async ? 1 : 0);
    }
    Result get_attributes(Attributes*& out) override {
        out = &attributes_;
        return Result::ok;
    }
    Result activate_object(std::shared_ptr<Transform>& out) override {
        out.reset();
        if (take_fault(faults().refuse_activations)) return Result::fail;
        AVBufferRef* hw = nullptr;
        // hw stays null for a software entry. A device that cannot be opened fails the activation;
        // there is no fallback to software here, so the caller has to try another entry.
        if (entry_.vaapi && av_hwdevice_ctx_create(&hw, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
            return Result::fail;
        if (entry_.async) {
            out = std::make_shared<AsyncTransform>(entry_.codec, entry_.subtype, hw);
        } else {
            out = std::make_shared<SyncTransform>(entry_.codec, entry_.subtype, hw);
        }
        // Gives up this function's own reference on the device, for either kind of transform.
        if (hw) av_buffer_unref(&hw);
        return Result::ok;
    }

private:
    Entry entry_;
    Attributes attributes_;
};

// Whether a VAAPI render node answers; asked once per process.
bool vaapi_available() {
    // The static is initialised once, even with several threads calling, and keeps its answer: a
    // device that appears later is not noticed until the process restarts.
    static const bool available = [] {
        AVBufferRef* hw = nullptr;
        if (av_hwdevice_ctx_create(&hw, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return false;
        av_buffer_unref(&hw);
        return true;
    }();
    return available;
}

// Walks the codec's hardware configurations until libavcodec returns null. Only one usable through
// a device context counts, because activation supplies a device of that kind.
bool has_vaapi_config(const AVCodec* codec) {
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, i);
        if (!cfg) return false;
        if (cfg->device_type == AV_HWDEVICE_TYPE_VAAPI && (cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            return true;
    }
}

}  // namespace

// An empty list with ok is a normal answer, for an unknown subtype, a hidden one or flags that
// match nothing; callers must check out as well as the result.
Result enum_video_decoders(std::uint32_t flags, Subtype input, std::vector<std::shared_ptr<Activation>>& out) {
    out.clear();
    AVCodecID id;
    const char* label;
    if (input == Subtype::h264) {
        id = AV_CODEC_ID_H264;
        label = "H.264";
    } else if (input == Subtype::hevc) {
        id = AV_CODEC_ID_HEVC;
        label = "HEVC";
    } else {
        return Result::ok;  // no decoder takes it
    }
    // One bit per subtype, placed by its enum value: a value of 2 would be hidden by the mask 4.
    if (faults().hidden_subtypes.load() & (1u << static_cast<unsigned>(input))) return Result::ok;
    // Without any kind named, synchronous transforms are meant.
    if ((flags & enum_all) == 0) flags |= enum_sync;

    std::vector<Entry> hardware, software;
    // Software decoders are listed under one kind only. If this is true they need enum_async, and
    // a request for enum_sync alone does not find them.
    const bool soft_async = software_async();
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (!av_codec_is_decoder(c) || c->id != id) continue;
        // Wrappers of vendor hardware (cuvid, qsv, v4l2) are not used here.
        if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) continue;
        // The device is probed last, so it is opened only when hardware was asked for and this
        // codec could use it. The same codec may also be listed as software below.
        if ((flags & enum_hardware) && has_vaapi_config(c) && vaapi_available())
            hardware.push_back(Entry{c, input, true, true, std::string(label) + " decoder (VAAPI, libavcodec " + c->name + ")"});
        const bool wanted = soft_async ? (flags & enum_async) : (flags & enum_sync);
        if (wanted) software.push_back(Entry{c, input, false, soft_async, std::string(label) + " decoder (libavcodec " + c->name + ")"});
    }
    // VAAPI entries come first, so a caller that tries the list in order meets hardware before
    // software.
    for (auto& e : hardware) out.push_back(std::make_shared<AvActivation>(std::move(e)));
    for (auto& e : software) out.push_back(std::make_shared<AvActivation>(std::move(e)));
    return Result::ok;
}

}  // namespace tw::mf
