/*
 * Exercises the decoder transforms with short encoded clips of one colour, checking times, sizes,
 * pixels and result codes. A fixture sets up the GPU device, its manager and the layer; tests then
 * activate a transform, set the input type, pick an NV12 output type and feed samples. Synchronous
 * tests pull pictures with process_output until it asks for more input. Asynchronous ones wait for
 * events that a callback object collects from a work-queue thread. Injected faults and the
 * software-async switch are process-wide, so the fixture resets both around each test.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "testing/gl_test_env.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/gpu/device.h"
#include "platform/mf/faults.h"
#include "platform/mf/mf.h"
#include "sim/agent/video_source.h"

namespace {

using namespace tw::mf;
using tw::sim::VideoCodec;
using tw::sim::VideoSource;
using tw::sim::VideoSpec;

// Times here count units of 100 ns, so 166667 is about 16.67 ms, one frame at 60 frames per
// second.
constexpr std::int64_t kDuration = 166667;

// Wraps one encoded frame as a transform takes it: a single memory buffer with a time, a duration
// and, for a keyframe, the clean-point mark. The buffer keeps its used length apart from its
// capacity, so copying the bytes is not enough: set_current_length has to tell how many of them
// count.
std::shared_ptr<Sample> make_sample(const std::vector<std::uint8_t>& bytes, std::int64_t time, bool key) {
    std::shared_ptr<Sample> s;
    create_sample(s);
    std::shared_ptr<MemoryBuffer> b;
    create_memory_buffer(bytes.size(), b);
    std::uint8_t* p = nullptr;
    std::size_t max = 0, cur = 0;
    b->lock(p, max, cur);
    std::memcpy(p, bytes.data(), bytes.size());
    b->unlock();
    b->set_current_length(bytes.size());
    s->add_buffer(b);
    s->set_time(time);
    s->set_duration(kDuration);
    if (key) s->attributes().set_u32(AttrKey::sample_clean_point, 1);
    return s;
}

// Encodes n frames of a w x h picture. The default colour is the one the kRed constants describe,
// so tests that check pixels leave it alone. A wrong frame count is reported with EXPECT, because
// ASSERT cannot be used in a function that returns a value.
std::vector<tw::sim::EncodedFrame> clip(VideoCodec codec, std::uint32_t w, std::uint32_t h, std::uint32_t n,
                                        tw::sim::Rgb colour = {200, 40, 40}) {
    VideoSpec spec;
    spec.codec = codec;
    spec.width = w;
    spec.height = h;
    spec.picture.colour = colour;
    std::string error;
    auto frames = VideoSource::encode_clip(spec, n, &error);
    EXPECT_EQ(frames.size(), n) << error;
    return frames;
}

class TransformTest : public ::testing::Test {
protected:
    // Faults and the async switch are cleared first, so that nothing left over can disturb the
    // set-up; setting the switch also overrides a TW_MF_ASYNC environment variable. The manager
    // gets the device with the token it was created with, and it must hold the device before
    // configure passes it to a transform.
    void SetUp() override {
        faults().reset();
        set_software_async(false);
        ASSERT_TRUE(tw::gpu::test::keep_gl_loaded()) << SDL_GetError();
        ASSERT_EQ(tw::gpu::Device::create(nullptr, device_), tw::gpu::Result::ok);
        ASSERT_EQ(create_device_manager(token_, manager_), Result::ok);
        ASSERT_EQ(manager_->reset_device(device_, token_), Result::ok);
        ASSERT_EQ(startup(StartupMode::full), Result::ok);
    }
    // The test body's own transforms and samples have gone out of scope by now. The one shutdown
    // pays for the one startup in SetUp, since startups are counted. The manager goes before the
    // device because it shares ownership of it.
    void TearDown() override {
        shutdown();
        manager_.reset();
        device_.reset();
        faults().reset();
        set_software_async(false);
    }

    // Takes the first entry of a list sorted with hardware decoders first, so the same tests run
    // on VAAPI where a render node answers and on the software decoder elsewhere. Returns null
    // when nothing is listed or the activation fails, so callers check the pointer before they use
    // it.
    std::shared_ptr<Transform> activate(Subtype subtype) {
        std::vector<std::shared_ptr<Activation>> list;
        EXPECT_EQ(enum_video_decoders(enum_all | enum_sort_and_filter, subtype, list), Result::ok);
        EXPECT_FALSE(list.empty());
        std::shared_ptr<Transform> t;
        if (!list.empty()) {
            EXPECT_EQ(list[0]->activate_object(t), Result::ok);
        }
        return t;
    }

    // Input type, then the first NV12 output type on offer.
    void configure(Transform& t, Subtype subtype, std::uint32_t w, std::uint32_t h) {
        // Passing the manager is what makes the pictures land in device textures; the test that
        // wants them in memory leaves out this helper. A failed ASSERT here returns from the
        // helper only, and the calling test runs on.
        ASSERT_EQ(t.process_message(Message::set_d3d_manager, manager_), Result::ok);
        MediaType in{subtype, w, h, true};
        ASSERT_EQ(t.set_input_type(0, &in, 0), Result::ok);
        select_nv12(t);
    }
    // Walks the offered types by index. The loop has no bound of its own: it ends at the first
    // NV12 type, or when the transform runs out of types and the failing result trips the ASSERT.
    // The type is handed back as offered, size included, so calling this again after a stream
    // change takes over the new size.
    static void select_nv12(Transform& t) {
        for (std::uint32_t i = 0;; ++i) {
            MediaType type;
            Result r = t.get_output_available_type(0, i, type);
            ASSERT_TRUE(succeeded(r)) << "no NV12 type on offer";
            if (type.subtype == Subtype::nv12) {
                ASSERT_EQ(t.set_output_type(0, &type, 0), Result::ok);
                return;
            }
        }
    }

    // The Y, Cb and Cr of the texture's centre.
    std::array<int, 3> centre(const std::shared_ptr<Sample>& s, std::uint32_t* w = nullptr, std::uint32_t* h = nullptr,
                              tw::gpu::Format* format = nullptr) {
        std::shared_ptr<Buffer> b;
        EXPECT_EQ(s->get_buffer(0, b), Result::ok);
        EXPECT_NE(b->texture_buffer(), nullptr) << "the picture should be in a device texture";
        // EXPECT does not stop the function, so this return keeps the null pointer from being used
        // below. The zeros are far from the expected colour, so the caller's pixel checks fail
        // too.
        if (!b->texture_buffer()) return {0, 0, 0};
        std::shared_ptr<tw::gpu::Texture> tex;
        EXPECT_EQ(b->texture_buffer()->get_resource(tex), Result::ok);
        const auto& d = tex->desc();
        if (w) *w = d.width;
        if (h) *h = d.height;
        if (format) *format = d.format;
        std::vector<std::uint8_t> px;
        device_->read_texture(*tex, px);
        // The pixels are read as tightly packed rows, a full-size Y plane followed by chroma at
        // half size each way. For 320 x 192 the centre is (160, 96) and the chroma starts at byte
        // 61440. Planar: Cb lies at 48 * 160 + 80 = 7760 in the chroma, and Cr one plane of 15360
        // bytes further on.
        const std::size_t cx = d.width / 2, cy = d.height / 2;
        const std::uint8_t* c = px.data() + std::size_t(d.width) * d.height;
        if (d.format == tw::gpu::Format::i420) {
            // The software decoder's planes as they are: Cb, then Cr.
            const std::size_t at = (cy / 2) * (d.width / 2) + cx / 2;
            return {px[cy * d.width + cx], c[at], c[std::size_t(d.width / 2) * (d.height / 2) + at]};
        }
        // NV12 interleaves Cb and Cr, so a chroma row is as wide as a luma row. Halving and
        // doubling cx rounds it down to an even offset, where a Cb byte lies with its Cr right
        // after. For 320 x 192 that is 48 * 320 + 160 = 15520 for Cb and 15521 for Cr.
        return {px[cy * d.width + cx], c[(cy / 2) * d.width + (cx / 2) * 2], c[(cy / 2) * d.width + (cx / 2) * 2 + 1]};
    }

    std::shared_ptr<tw::gpu::Device> device_;
    std::shared_ptr<DeviceManager> manager_;
    std::uint32_t token_ = 0;
};

// Red (200, 40, 40) in BT.601 limited range.
constexpr int kRedY = 91, kRedCb = 104, kRedCr = 198;

TEST_F(TransformTest, EnumerationPassesAndActivation) {
    std::vector<std::shared_ptr<Activation>> list;
    // No VAAPI render node on a machine without a GPU: the hardware pass is empty.
    ASSERT_EQ(enum_video_decoders(enum_hardware | enum_sort_and_filter, Subtype::h264, list), Result::ok);
    // An empty list passes; where hardware entries do exist, each has to carry VAAPI in its name,
    // which the decoding test relies on to tell the two kinds apart.
    for (auto& a : list) {
        Attributes* attrs = nullptr;
        std::string name;
        a->get_attributes(attrs);
        attrs->get_string(AttrKey::friendly_name, name);
        EXPECT_NE(name.find("VAAPI"), std::string::npos) << name;
    }
    ASSERT_EQ(enum_video_decoders(enum_all | enum_sort_and_filter, Subtype::h264, list), Result::ok);
    ASSERT_FALSE(list.empty());
    Attributes* attrs = nullptr;
    ASSERT_EQ(list.back()->get_attributes(attrs), Result::ok);
    std::string name;
    ASSERT_EQ(attrs->get_string(AttrKey::friendly_name, name), Result::ok);
    EXPECT_NE(name.find("H.264"), std::string::npos) << name;

    // Asynchronous-only enumeration finds the software decoder only in the adapter's mode.
    ASSERT_EQ(enum_video_decoders(enum_async, Subtype::h264, list), Result::ok);
    // The count before the switch is the baseline, so the check does not assume that no
    // asynchronous entry exists without the adapter.
    const std::size_t async_before = list.size();
    set_software_async(true);
    ASSERT_EQ(enum_video_decoders(enum_async, Subtype::h264, list), Result::ok);
    EXPECT_GT(list.size(), async_before);
    ASSERT_EQ(enum_video_decoders(enum_all, Subtype::nv12, list), Result::ok);
    EXPECT_TRUE(list.empty()) << "nothing decodes NV12";

    // A refused activation leaves the entry usable for the next attempt.
    ASSERT_EQ(enum_video_decoders(enum_all, Subtype::hevc, list), Result::ok);
    ASSERT_FALSE(list.empty());
    // One unit is spent by the first attempt, which must leave the pointer null. The second
    // attempt on the same entry finds the counter at 0 and succeeds.
    faults().refuse_activations = 1;
    std::shared_ptr<Transform> t;
    EXPECT_EQ(list[0]->activate_object(t), Result::fail);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(list[0]->activate_object(t), Result::ok);
    EXPECT_NE(t, nullptr);
}

// Walks the type negotiation in order: no output types before an input type, a refused input type
// that does not spoil the next attempt, then the offered list. Decoding must still be refused
// while the output type is missing.
TEST_F(TransformTest, TypesOfferNv12AndRefuseOthers) {
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    MediaType type;
    EXPECT_EQ(t->get_output_available_type(0, 0, type), Result::transform_type_not_set);
    MediaType wrong{Subtype::hevc, 64, 64, true};
    EXPECT_EQ(t->set_input_type(0, &wrong, 0), Result::invalid_media_type);
    MediaType in{Subtype::h264, 640, 360, true};
    ASSERT_EQ(t->set_input_type(0, &in, 0), Result::ok);
    std::vector<Subtype> offered;
    for (std::uint32_t i = 0; succeeded(t->get_output_available_type(0, i, type)); ++i) {
        offered.push_back(type.subtype);
        EXPECT_EQ(type.width, 640u);
        EXPECT_EQ(type.height, 360u);
    }
    EXPECT_EQ(t->get_output_available_type(0, 99, type), Result::no_more_types);
    ASSERT_NE(std::find(offered.begin(), offered.end(), Subtype::nv12), offered.end());
    // I420 is refused as an output type even though a software decoder may fill planar textures:
    // the negotiated type stays NV12, and the texture's own format tells the real layout.
    MediaType i420{Subtype::i420, 640, 360, true};
    EXPECT_EQ(t->set_output_type(0, &i420, 0), Result::invalid_media_type);
    // Nothing is decoded before both types are set.
    auto frames = clip(VideoCodec::h264, 640, 360, 1);
    EXPECT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::transform_type_not_set);
    EXPECT_EQ(t->set_input_type(1, &in, 0), Result::invalid_stream_number);
}

// Coded sizes are whole 16-pixel blocks: 180 lines need 11.25 blocks, so they become 12 * 16 =
// 192, while 240 is exactly 15 blocks. The width of 320 is 20 blocks and stays as it is.
struct SyncCase {
    VideoCodec codec;
    Subtype subtype;
    std::uint32_t width, height;
    std::uint32_t coded_height;  // the height of the decoded surfaces
};

// TransformTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SyncDecode : public TransformTest, public ::testing::WithParamInterface<SyncCase> {};

// Feeds four frames and empties the transform after each one, so a picture that comes late, twice
// or not at all shows up in the time check or the final count. It also covers the change of size
// that the first picture brings when the coded height differs from the configured one.
TEST_P(SyncDecode, PicturesLandInDeviceTexturesAtTheCodedSizeWithTheirTimes) {
    const SyncCase c = GetParam();
    auto t = activate(c.subtype);
    ASSERT_TRUE(t);
    std::shared_ptr<EventGenerator> gen;
    EXPECT_EQ(t->query_event_generator(gen), Result::no_interface);
    configure(*t, c.subtype, c.width, c.height);
    auto frames = clip(c.codec, c.width, c.height, 4);
    // A hardware decoder's pictures come as NV12; a software decoder's planes
    // go into the device as they are, planar.
    std::vector<std::shared_ptr<Activation>> list;
    // activate does not tell which entry it used, so the same enumeration is repeated and its
    // first entry's name decides which texture format to expect.
    ASSERT_EQ(enum_video_decoders(enum_all | enum_sort_and_filter, c.subtype, list), Result::ok);
    ASSERT_FALSE(list.empty());
    Attributes* attributes = nullptr;
    std::string name;
    ASSERT_EQ(list[0]->get_attributes(attributes), Result::ok);
    ASSERT_EQ(attributes->get_string(AttrKey::friendly_name, name), Result::ok);
    const tw::gpu::Format want_format =
        name.find("VAAPI") != std::string::npos ? tw::gpu::Format::nv12 : tw::gpu::Format::i420;

    int pictures = 0, changes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Times start at 10 frame durations, so the first is 1666670 and not 0. A time that was
        // lost and replaced by zero cannot pass for a right one.
        ASSERT_EQ(t->process_input(0, make_sample(frames[i].bytes, std::int64_t(i + 10) * kDuration, i == 0), 0),
                  Result::ok);
        for (;;) {
            OutputBuffer out;
            std::uint32_t status = 0;
            Result r = t->process_output(0, out, status);
            if (r == Result::transform_need_more_input) break;
            // A stream change carries no picture and voids the output type: until a type is chosen
            // again, process_output answers transform_type_not_set. The picture that caused the
            // change is not lost; the next round of this loop fetches it without new input, which
            // is why the total still comes to four.
            if (r == Result::transform_stream_change) {
                ++changes;
                EXPECT_EQ(out.sample, nullptr);
                OutputBuffer again;
                EXPECT_EQ(t->process_output(0, again, status), Result::transform_type_not_set);
                select_nv12(*t);
                continue;
            }
            ASSERT_EQ(r, Result::ok);
            std::int64_t time = 0;
            ASSERT_EQ(out.sample->get_time(time), Result::ok);
            EXPECT_EQ(time, std::int64_t(pictures + 10) * kDuration) << "the sample time survives decoding";
            std::uint32_t w = 0, h = 0;
            // Starts as a format that is neither of the two expected ones, so the comparison fails
            // if centre returns early without writing it.
            tw::gpu::Format format = tw::gpu::Format::bgra8;
            auto ycc = centre(out.sample, &w, &h, &format);
            EXPECT_EQ(format, want_format) << name;
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.coded_height);
            // The expected values follow from luma 0.299 * 200 + 0.587 * 40 + 0.114 * 40 = 87.84.
            // Scaled to limited range, Y = 16 + 87.84 * 219 / 255 = 91.4; likewise Cb = 128 - 23.7
            // = 104.3 and Cr = 128 + 70.3 = 198.3. The tolerance of 3 leaves room for lossy coding
            // and rounding.
            EXPECT_NEAR(ycc[0], kRedY, 3);
            EXPECT_NEAR(ycc[1], kRedCb, 3);
            EXPECT_NEAR(ycc[2], kRedCr, 3);
            ++pictures;
        }
    }
    EXPECT_EQ(pictures, 4) << "low delay: one picture per frame, at once";
    EXPECT_EQ(changes, c.coded_height != c.height ? 1 : 0);
    MediaType current;
    ASSERT_EQ(t->get_output_current_type(0, current), Result::ok);
    EXPECT_EQ(current.height, c.coded_height);
    // The size the decoder's owner makes its pool and surfaces at before the first picture.
    const MediaType predicted = coded_size(c.subtype, c.width, c.height);
    EXPECT_EQ(predicted.width, c.width);
    EXPECT_EQ(predicted.height, c.coded_height);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SyncDecode,
                         ::testing::Values(SyncCase{VideoCodec::h264, Subtype::h264, 320, 240, 240},
                                           SyncCase{VideoCodec::h264, Subtype::h264, 320, 180, 192},
                                           SyncCase{VideoCodec::hevc, Subtype::hevc, 320, 240, 240},
                                           SyncCase{VideoCodec::hevc, Subtype::hevc, 320, 180, 192}));

// Uses 160 x 96, which is 10 by 6 whole blocks, so no stream change comes between the pictures.
// One would end the pull loop below early, as that loop runs only while the result is ok.
TEST_F(TransformTest, NotAcceptingWhilePicturesWaitAndDrainFlushShutdown) {
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    configure(*t, Subtype::h264, 160, 96);
    auto frames = clip(VideoCodec::h264, 160, 96, 6);
    // Feeding without pulling fills the codec: EAGAIN is not-accepting.
    std::size_t fed = 0;
    Result r = Result::ok;
    // When the loop breaks, fed counts the accepted frames only; the refused one is not in the
    // codec and must not be expected from the drain.
    for (; fed < frames.size(); ++fed) {
        r = t->process_input(0, make_sample(frames[fed].bytes, fed * kDuration, fed == 0), 0);
        if (r != Result::ok) break;
    }
    EXPECT_EQ(r, Result::not_accepting);
    EXPECT_LT(fed, frames.size());
    // Drain hands out every picture of what was fed, then needs input.
    ASSERT_EQ(t->process_message(Message::command_drain), Result::ok);
    int pictures = 0;
    OutputBuffer out;
    std::uint32_t status = 0;
    Result pr;
    while ((pr = t->process_output(0, out, status)) == Result::ok) ++pictures;
    EXPECT_EQ(pr, Result::transform_need_more_input);
    // Equal counts show that a refused input neither drops a waiting picture nor adds one of its
    // own.
    EXPECT_EQ(pictures, static_cast<int>(fed));
    // After the drain it takes input again; after a flush nothing is left.
    ASSERT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::ok);
    ASSERT_EQ(t->process_message(Message::command_flush), Result::ok);
    EXPECT_EQ(t->process_output(0, out, status), Result::transform_need_more_input);
    ASSERT_EQ(t->shutdown(), Result::ok);
    EXPECT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::shutdown);
    EXPECT_EQ(t->process_output(0, out, status), Result::shutdown);
}

TEST_F(TransformTest, WithoutDeviceManagerPicturesAreInMemory) {
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    // The types are set by hand because configure would pass the device manager.
    MediaType in{Subtype::h264, 160, 96, true};
    ASSERT_EQ(t->set_input_type(0, &in, 0), Result::ok);
    select_nv12(*t);
    auto frames = clip(VideoCodec::h264, 160, 96, 1);
    ASSERT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::ok);
    OutputBuffer out;
    std::uint32_t status = 0;
    ASSERT_EQ(t->process_output(0, out, status), Result::ok);
    std::shared_ptr<Buffer> b;
    ASSERT_EQ(out.sample->get_buffer(0, b), Result::ok);
    EXPECT_EQ(b->texture_buffer(), nullptr);
    // One NV12 picture without row padding: 160 * 96 = 15360 bytes of Y and half as many of
    // chroma, 23040 in all.
    EXPECT_EQ(b->current_length(), 160u * 96 * 3 / 2);
}

TEST_F(TransformTest, InjectedOutputDelayAndFailures) {
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    configure(*t, Subtype::h264, 160, 96);
    auto frames = clip(VideoCodec::h264, 160, 96, 3);
    // Unlike the counted faults, the delay is a level that stays in force: with 1, a picture comes
    // out once the next one has been decoded. Frame 0 therefore yields nothing, and frame 1
    // releases the picture with time 0.
    faults().output_delay = 1;
    OutputBuffer out;
    std::uint32_t status = 0;
    ASSERT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::ok);
    EXPECT_EQ(t->process_output(0, out, status), Result::transform_need_more_input) << "kept back";
    ASSERT_EQ(t->process_input(0, make_sample(frames[1].bytes, kDuration, false), 0), Result::ok);
    ASSERT_EQ(t->process_output(0, out, status), Result::ok);
    // Preset to -1 because 0 is the expected time; a get_time that wrote nothing would otherwise
    // pass.
    std::int64_t time = -1;
    out.sample->get_time(time);
    EXPECT_EQ(time, 0) << "the picture of the frame before";
    // The second picture is still held back, so without the fault this call would ask for more
    // input. Getting fail instead shows that the fault comes first.
    faults().fail_process_output = 1;
    EXPECT_EQ(t->process_output(0, out, status), Result::fail);
    faults().fail_process_input = 1;
    EXPECT_EQ(t->process_input(0, make_sample(frames[2].bytes, 2 * kDuration, false), 0), Result::fail);
}

// ---- the asynchronous adapter ----------------------------------------------
class Pump : public AsyncCallback, public std::enable_shared_from_this<Pump> {
public:
    // Has to be owned by a shared_ptr, as invoke passes shared_from_this on. Creating it requests
    // nothing: the test makes the first begin_get_event call, and each event that is not an error
    // then leads to the next request.
    explicit Pump(std::shared_ptr<EventGenerator> gen) : gen_(std::move(gen)) {}
    // Runs on a work-queue thread while the test thread waits in take or wait_end, so the shared
    // state is touched under mutex_. A failed request, such as one ended by shutdown, is kept in
    // end_ and not queued as an event.
    Result invoke(AsyncResult& result) override {
        Event e;
        Result r = gen_->end_get_event(result, e);
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed(r)) {
            end_ = r;
        } else {
            events_.push_back(e);
            // The next request is made after the event is queued and with the lock still held. So
            // events keep their order, and by the time take hands one out the request after it has
            // been made. An error event ends the chain: nothing further is requested.
            if (e.type != EventType::error) gen_->begin_get_event(shared_from_this());
        }
        cv_.notify_all();
        return Result::ok;
    }
    // Waits (bounded) for an event of the given type and takes it.
    bool take(EventType type, int ms = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (it->type == type) {
                    last_ = *it;
                    events_.erase(it);
                    return true;
                }
            }
            return false;
        });
    }
    // Returns the failure that ended the requests, or ok when none came in time, so a timeout
    // cannot be mistaken for the shutdown result.
    Result wait_end(int ms = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return end_ != Result::ok; });
        return end_;
    }
    // The event the latest successful take removed, for tests that need its status as well as its
    // type.
    Event last_{};

private:
    std::shared_ptr<EventGenerator> gen_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    Result end_ = Result::ok;
};

// Follows the asynchronous model from unlocking to shutdown: each input waits for a NeedInput and
// each process_output call for a HaveOutput, where the synchronous tests poll instead.
TEST_F(TransformTest, AsyncAdapterRunsOnEvents) {
    set_software_async(true);
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    Attributes* attrs = nullptr;
    ASSERT_EQ(t->get_attributes(attrs), Result::ok);
    std::uint32_t is_async = 0;
    ASSERT_EQ(attrs->get_u32(AttrKey::transform_async, is_async), Result::ok);
    EXPECT_EQ(is_async, 1u);
    MediaType in{Subtype::h264, 320, 180, true};
    EXPECT_EQ(t->set_input_type(0, &in, 0), Result::transform_async_locked) << "locked until the owner unlocks";
    ASSERT_EQ(attrs->set_u32(AttrKey::transform_async_unlock, 1), Result::ok);
    configure(*t, Subtype::h264, 320, 180);

    std::shared_ptr<EventGenerator> gen;
    ASSERT_EQ(t->query_event_generator(gen), Result::ok);
    auto pump = std::make_shared<Pump>(gen);
    ASSERT_EQ(gen->begin_get_event(pump), Result::ok);
    // The first request is still open, as streaming has not begun and no event has answered it; a
    // second one is refused, not queued.
    EXPECT_EQ(gen->begin_get_event(pump), Result::multiple_begin);
    auto frames = clip(VideoCodec::h264, 320, 180, 3);
    EXPECT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::not_accepting)
        << "no input before NeedInput";
    ASSERT_EQ(t->process_message(Message::notify_begin_streaming), Result::ok);
    ASSERT_EQ(t->process_message(Message::notify_start_of_stream), Result::ok);

    int pictures = 0, changes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(pump->take(EventType::transform_need_input)) << "frame " << i;
        ASSERT_EQ(t->process_input(0, make_sample(frames[i].bytes, std::int64_t(i) * kDuration, i == 0), 0), Result::ok);
        // 180 lines are coded as 192: the first picture brings a stream change.
        for (int k = 0; k < (i == 0 ? 2 : 1); ++k) {
            ASSERT_TRUE(pump->take(EventType::transform_have_output)) << "frame " << i;
            OutputBuffer out;
            std::uint32_t status = 0;
            Result r = t->process_output(0, out, status);
            if (r == Result::transform_stream_change) {
                ++changes;
                select_nv12(*t);
                continue;
            }
            ASSERT_EQ(r, Result::ok);
            std::uint32_t w = 0, h = 0;
            auto ycc = centre(out.sample, &w, &h);
            EXPECT_EQ(h, 192u);
            EXPECT_NEAR(ycc[0], kRedY, 3);
            ++pictures;
        }
    }
    EXPECT_EQ(pictures, 3);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(t->process_message(Message::command_drain), Result::ok);
    EXPECT_TRUE(pump->take(EventType::transform_drain_complete));
    ASSERT_EQ(t->shutdown(), Result::ok);
    // The pending event request ends with the distinct shutdown result.
    EXPECT_EQ(pump->wait_end(), Result::shutdown);
    // After shutdown a new request is refused at once with the same result, so a late caller is
    // not left waiting for a callback.
    EXPECT_EQ(gen->begin_get_event(pump), Result::shutdown);
    OutputBuffer out;
    std::uint32_t status = 0;
    EXPECT_EQ(t->process_output(0, out, status), Result::shutdown);
}

TEST_F(TransformTest, AsyncAdapterReportsErrorsAsMEError) {
    set_software_async(true);
    auto t = activate(Subtype::h264);
    ASSERT_TRUE(t);
    Attributes* attrs = nullptr;
    t->get_attributes(attrs);
    attrs->set_u32(AttrKey::transform_async_unlock, 1);
    configure(*t, Subtype::h264, 160, 96);
    std::shared_ptr<EventGenerator> gen;
    ASSERT_EQ(t->query_event_generator(gen), Result::ok);
    auto pump = std::make_shared<Pump>(gen);
    ASSERT_EQ(gen->begin_get_event(pump), Result::ok);
    // Has to be set before the start-of-stream message, because the NeedInput that follows spends
    // the budget.
    faults().need_input_budget = 1;  // one request only, so any later one would show
    ASSERT_EQ(t->process_message(Message::notify_start_of_stream), Result::ok);
    auto frames = clip(VideoCodec::h264, 160, 96, 1);
    ASSERT_TRUE(pump->take(EventType::transform_need_input));
    faults().async_error = static_cast<std::int32_t>(0x8004'1234u);
    // The input itself is accepted. The injected failure comes later as an error event, so a
    // caller that looks only at this return value would miss it.
    ASSERT_EQ(t->process_input(0, make_sample(frames[0].bytes, 0, true), 0), Result::ok);
    ASSERT_TRUE(pump->take(EventType::error));
    // The code is not one of the named Result values, yet it arrives unchanged: Result has a fixed
    // 32-bit underlying type and can carry any such number. Both sides are compared as unsigned
    // because the top bit makes the stored value negative.
    EXPECT_EQ(static_cast<std::uint32_t>(pump->last_.status), 0x8004'1234u);
    faults().need_input_budget = -1;
    EXPECT_FALSE(pump->take(EventType::transform_need_input, 100)) << "nothing more after MEError";
}

}  // namespace
