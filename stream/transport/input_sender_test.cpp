/*
 * Drives the input sender on a manual session clock and checks which datagrams leave, in what
 * order and by which path. The fixture runs an I/O context on two threads for the resend timer,
 * while the test thread sends and the recorder or the simulated receiver collects the results. A
 * send hands over its immediate copies before it returns, so tests read those without waiting;
 * resends need the session clock to move and real time for the timer to fire. Sender, receiver and
 * opener share one fixed key, so the bytes are checked by opening them outside the sender.
 */
#include "transport/input_sender.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/clock/clock.h"
#include "sim/agent/input_receiver.h"
#include "testing/input_test_log.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Datagram = std::vector<std::uint8_t>;

// Gives the bytes 0xA0 to 0xBF in order. All 32 differ, so a key that was shifted, cut short or
// copied in part would not open the datagrams.
std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}

// Records the datagrams a path was given; answers with `accept`.
class PathRecorder {
public:
    explicit PathRecorder(bool accept = true) : accept_(accept) {}
    InputSender::SendPath path() {
        // The returned function holds a bare pointer to the recorder, so the recorder must outlive
        // the sender or be taken off it first.
        return [this](const std::uint8_t* p, std::size_t n) {
            {
                // The inner block drops the lock before the notify, so a woken waiter does not run
                // straight into a mutex that is still held.
                std::lock_guard<std::mutex> lock(mutex_);
                datagrams_.emplace_back(p, p + n);
            }
            cv_.notify_all();
            // A refused datagram has been recorded all the same. size() therefore counts offers,
            // while the sender's counters count what a path accepted.
            return accept_.load();
        };
    }
    std::vector<Datagram> datagrams() {
        // Returns a copy made under the lock, so a test can walk it while the timer threads append
        // to the original.
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_.size();
    }
    // The timeout runs in real time, not on the manual clock. True means at least n datagrams
    // since the recorder was made; a surplus one may still follow, which is why tests that forbid
    // extras sleep and compare the size again.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return datagrams_.size() >= n; });
    }
    void set_accept(bool a) { accept_ = a; }

private:
    // Atomic because a test may change the answer while a timer thread is inside the path
    // function, which reads it outside the mutex.
    std::atomic<bool> accept_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Datagram> datagrams_;
};

// Opens datagrams with the simulator's receiver (not the sender's own code).
std::vector<sim::ReceivedInput> open_all(const std::vector<Datagram>& datagrams) {
    // A new receiver for each call, so the events returned belong only to the datagrams passed in,
    // and callers can match them by index.
    sim::InputReceiver opener(test_key());
    for (const auto& d : datagrams) EXPECT_TRUE(opener.accept(d.data(), d.size())) << "datagram does not open";
    return opener.events();
}

class InputSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock goes in before the sender exists, so the sender does not take a first
        // time from another clock.
        scope_.emplace(clock_);
        ASSERT_TRUE(receiver_.start());
        // With two threads a timer handler can run beside the test thread and beside other
        // handlers, which exercises the sender's locking.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        sender_ = std::make_unique<InputSender>(io_);
        ASSERT_TRUE(sender_->connect("127.0.0.1", receiver_.port()));
        const auto key = test_key();
        sender_->set_key(key.data(), key.size());
        sender_->set_mux_path(mux_.path());
    }
    void TearDown() override {
        // The sender goes first, while the context and the recorder it points to are still alive.
        // Then the guard is released and the context stopped so that run() returns; joining
        // earlier would hang, and destroying an unjoined thread would end the process.
        sender_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Sends the events, then lets 15 ms pass on the session clock and waits
    // until `expected` datagrams went out (the resends come from the timer).
    std::vector<Datagram> run_and_collect(std::size_t expected) {
        // The caller has already sent its events. 20 ms clears the 15 ms delay with a margin. The
        // expected number counts from the start of the test, immediate copies included. A timeout
        // is a non-fatal failure, so callers check the size before they index.
        clock_.advance_ms(20);
        EXPECT_TRUE(mux_.wait_for(expected)) << "only " << mux_.size() << " of " << expected << " datagrams";
        return mux_.datagrams();
    }

    // Members are destroyed in reverse order: the clock outlives the scope that refers to it, and
    // io_ outlives the sender whose socket and timer use it.
    clock::ManualClock clock_{5'000'000'000};
    std::optional<clock::ManualClockScope> scope_;
    asio::io_context io_;
    // Without the guard run() would return as soon as no handler was pending, and later resend
    // timers would have no thread to run on.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    sim::InputReceiver receiver_{test_key()};
    PathRecorder mux_;
    std::unique_ptr<InputSender> sender_;
};

TEST_F(InputSenderTest, EveryEventTypeArrivesAsA56ByteDatagramTheAgentCanOpen) {
    sender_->set_mux_path(nullptr);  // own socket, so the receiver sees the real wire
    const std::uint64_t t = now_us();
    sender_->send_event(make_mouse_move(-7, 12, input_buttons::kLeft, t));
    sender_->send_event(make_mouse_wheel(-240, t + 1));
    sender_->send_event(make_key(true, 0x11, 0x1D, 2, t + 2));
    sender_->send_event(make_pointer_absolute(32768, 65535, input_buttons::kMiddle, t + 3));
    LinkStatsSample stats;
    stats.packet_loss_pct = 1.25f;
    stats.media_rtt_ms = 23.4f;
    stats.decoded_fps = 59.94f;
    stats.jitter_ms = 3.26f;
    stats.frames_given_up = 7;
    stats.awaiting_keyframe = true;
    sender_->send_stats(stats);
    sender_->send_keyframe_request();
    std::uint8_t feedback[kInputDatagramSize];
    // seal() takes the next sequence number like any send, but send_datagram() passes the bytes on
    // once, with no duplicate. That gives this record number 6 and a single arrival.
    ASSERT_TRUE(sender_->seal(make_cursor_feedback(true, 0x01020304, t + 4), feedback));
    sender_->send_datagram(feedback, sizeof feedback);

    // move 1, wheel 2, key 2, pointer 2 (buttons changed), stats 1, keyframe 2, feedback 1
    ASSERT_TRUE(receiver_.wait_for(11, 3s)) << "received " << receiver_.count();
    // The session clock has not moved since the first send, so no third copy can fall due and the
    // count stays at 11.
    const auto got = receiver_.events();
    EXPECT_EQ(receiver_.rejected(), 0u);

    std::vector<std::uint8_t> types;
    for (const auto& r : got) {
        types.push_back(r.type);
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.nonce_sequence, r.sequence) << "nonce carries the record's sequence";
        EXPECT_EQ(r.nonce_time, r.time_us) << "nonce carries the record's time";
        EXPECT_EQ(r.datagram[10], 0);
        EXPECT_EQ(r.datagram[11], 0);
    }
    EXPECT_EQ(types, (std::vector<std::uint8_t>{0, 2, 2, 3, 3, 9, 9, 8, 7, 7, 10}));

    // Indexes follow the copies: 0 move, 1-2 wheel, 3-4 key, 5-6 pointer, 7 statistics, 8-9
    // keyframe request, 10 cursor feedback.
    EXPECT_EQ(got[0].dx, -7);
    EXPECT_EQ(got[0].dy, 12);
    EXPECT_EQ(got[0].buttons, 1);
    EXPECT_EQ(got[0].time_us, t);
    EXPECT_EQ(got[1].wheel, -240);
    EXPECT_EQ(got[3].virtual_key, 0x11);
    EXPECT_EQ(got[3].scan, 0x1D);
    EXPECT_EQ(got[3].key_flags, 2);
    EXPECT_EQ(got[5].x, 32768);
    EXPECT_EQ(got[5].y, 65535);
    EXPECT_EQ(got[5].buttons, 4);
    // The scaled values are rounded to the nearest integer, not cut off: 59.94 fps becomes 599.4
    // and then 599, while 3.26 ms of jitter becomes 32.6 and then 33.
    EXPECT_EQ(got[7].loss_x100, 125);
    EXPECT_EQ(got[7].rtt_ms, 23);
    EXPECT_EQ(got[7].fps_x10, 599);
    EXPECT_EQ(got[7].jitter_x10, 33);
    EXPECT_EQ(got[7].frames_given_up, 7u);
    EXPECT_EQ(got[7].awaiting_keyframe, 1u);
    EXPECT_EQ(got[10].drawing, 1);
    // Four different bytes, so a wrong byte order would show.
    EXPECT_EQ(got[10].requested_shape, 0x01020304u);

    // Sequence numbers: one per sealing, duplicates share theirs.
    std::vector<std::uint16_t> seqs;
    for (const auto& r : got) seqs.push_back(r.sequence);
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6}));
    // Counters count datagrams, not events: seven records make eleven sends.
    EXPECT_EQ(sender_->counters().dedicated, 11u);
    EXPECT_EQ(sender_->counters().sent, 11u);
}

TEST_F(InputSenderTest, DuplicatesFollowTheEventType) {
    struct Case {
        const char* name;
        InputEvent event;
        std::size_t copies;
    };
    const std::uint64_t t = now_us();
    // Each case starts with no buttons held on the sender's side.
    const std::vector<Case> cases = {
        {"relative move", make_mouse_move(1, 1, 0, t), 1},
        {"buttons press", make_mouse_buttons(input_buttons::kRight, t), 2},
        {"wheel", make_mouse_wheel(120, t), 2},
        {"key down", make_key(true, 0x41, 0x1E, 0, t), 2},
        {"pointer, same buttons", make_pointer_absolute(5, 5, 0, t), 1},
        {"pointer, buttons changed", make_pointer_absolute(5, 5, input_buttons::kLeft, t), 2},
        {"keyframe request kind sent as an event", make_input_event(InputEventType::KeyframeRequest, t), 1},
        {"link statistics kind sent as an event", make_input_event(InputEventType::LinkStats, t), 1},
        {"cursor feedback", make_cursor_feedback(false, 0, t), 1},
    };
    // Cases would otherwise affect each other, because the sender remembers the last buttons.
    // After the right-button press, for example, a pointer event with no buttons would count as a
    // change and go out twice.
    for (const auto& c : cases) {
        sender_->send_event(make_mouse_move(0, 0, 0, t));  // reset the last buttons, clears button slots
        const auto before = mux_.size();
        sender_->send_event(c.event);
        const auto all = mux_.datagrams();
        // The clock stands still, so no resend from an earlier case can slip into the difference.
        ASSERT_EQ(all.size() - before, c.copies) << c.name;
        for (std::size_t i = before + 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[before]) << c.name;
    }
}

TEST_F(InputSenderTest, AButtonReleaseGoesOutAThirdTime15MsLater) {
    sender_->send_event(make_mouse_buttons(input_buttons::kLeft, now_us()));  // press: 2
    sender_->send_event(make_mouse_buttons(0, now_us()));                    // release: 2, +1 later
    EXPECT_EQ(mux_.size(), 4u);
    clock_.advance_ms(14);
    // A key release sent now tells us when the timer has run past 14 ms: its
    // resend is due later than the button's, so the button's comes first.
    clock_.advance_ms(1);
    const auto all = run_and_collect(5);
    // Datagrams 0-1 are the press and 2-3 the release. The resend repeats the stored sealed bytes,
    // so it uses up no new sequence number.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[4], all[2]) << "the third copy is the release datagram itself";
    const auto opened = open_all(all);
    EXPECT_EQ(opened[4].type, 1);
    EXPECT_EQ(opened[4].buttons, 0);
}

TEST_F(InputSenderTest, AResendIsNotDueBefore15Ms) {
    sender_->send_event(make_mouse_buttons(input_buttons::kLeft, now_us()));
    sender_->send_event(make_mouse_buttons(0, now_us()));
    // One microsecond short of the delay. Both events were sent at the same clock reading, so the
    // release falls due at exactly 15,000 us.
    clock_.advance_us(14'999);
    // Give the timer real time to fire (it re-arms while nothing is due).
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(mux_.size(), 4u) << "nothing is resent before the 15 ms have passed on the session clock";
    // The limit is inclusive: at 15,000 us the resend must go, with no further clock step.
    clock_.advance_us(1);
    EXPECT_TRUE(mux_.wait_for(5));
}

TEST_F(InputSenderTest, LaterEventsCancelThePendingThirdCopy) {
    struct Case {
        const char* name;
        std::vector<InputEvent> first;  // ends with a release
        InputEvent later;               // within the 15 ms
        bool third_copy_expected;
        bool later_is_resent = false;   // the later event's own release replaces the first
    };
    const std::uint64_t t = now_us();
    // A pending key release is matched by its key together with flag bit 2. Key 0x11 with flags 0
    // and with flags 2 are two keys, so the release stays; flags 2 and 3 differ only in bit 1, so
    // the key down cancels it. Button releases are superseded by events that carry button state,
    // which a wheel event does not.
    const std::vector<Case> cases = {
        {"move cancels button release", {make_mouse_buttons(1, t), make_mouse_buttons(0, t)}, make_mouse_move(3, 0, 0, t),
         false},
        {"buttons cancel button release", {make_mouse_buttons(1, t), make_mouse_buttons(0, t)}, make_mouse_buttons(2, t),
         false},
        {"pointer cancels button release", {make_mouse_buttons(1, t), make_mouse_buttons(0, t)},
         make_pointer_absolute(1, 1, 0, t), false},
        {"wheel keeps button release", {make_mouse_buttons(1, t), make_mouse_buttons(0, t)}, make_mouse_wheel(120, t),
         true},
        {"key down of the same key cancels key up", {make_key(false, 0x41, 0x1E, 0, t)}, make_key(true, 0x41, 0x1E, 0, t),
         false},
        {"key up of the same key replaces key up", {make_key(false, 0x41, 0x1E, 0, t)}, make_key(false, 0x41, 0x1E, 0, t),
         true, true},
        {"another key keeps key up", {make_key(false, 0x41, 0x1E, 0, t)}, make_key(true, 0x42, 0x30, 0, t), true},
        {"E0 bit makes another key", {make_key(false, 0x11, 0x1D, 0, t)}, make_key(true, 0x11, 0x1D, 2, t), true},
        {"flags other than E0 do not", {make_key(false, 0x11, 0x1D, 2, t)}, make_key(true, 0x11, 0x1D, 3, t), false},
        {"button events keep key up", {make_key(false, 0x41, 0x1E, 0, t)}, make_mouse_move(1, 1, 0, t), true},
    };
    for (const auto& c : cases) {
        // A new sender for each case starts with empty resend slots and no remembered buttons, so
        // nothing carries over from the case before.
        auto sender = std::make_unique<InputSender>(io_);
        ASSERT_TRUE(sender->connect("127.0.0.1", receiver_.port()));
        const auto key = test_key();
        sender->set_key(key.data(), key.size());
        PathRecorder rec;
        sender->set_mux_path(rec.path());
        for (const auto& e : c.first) sender->send_event(e);
        // The newest datagram is the second immediate copy of the release, byte for byte what a
        // third copy would be.
        const auto release = rec.datagrams().back();
        clock_.advance_ms(5);
        sender->send_event(c.later);
        const auto later = rec.datagrams().back();
        // A marker release whose resend is due after the first one's: once
        // it is out, the first one's timer moment has certainly passed.
        const auto marker_event = make_key(false, 0x7B, 0x58, 0, now_us());
        // Counted from the first release, that one is due at 15 ms and the marker at 5 + 15 = 20
        // ms. The marker's key is in none of the cases, so it cancels nothing. When the later
        // event is itself a key release, it is also due at 20 ms, and the test expects it ahead of
        // the marker.
        sender->send_event(marker_event);
        const auto marker = rec.datagrams().back();
        // Read after the marker's two immediate copies, so whatever follows this index is a
        // resend.
        const auto before = rec.size();
        // Moves the clock to 35 ms after the first release, past both due times.
        clock_.advance_ms(30);
        const std::size_t expected_resends = c.third_copy_expected ? 2 : 1;
        EXPECT_TRUE(rec.wait_for(before + expected_resends)) << c.name;
        // Nothing else may follow the marker's resend.
        std::this_thread::sleep_for(5ms);
        const auto all = rec.datagrams();
        ASSERT_EQ(all.size(), before + expected_resends) << c.name;
        EXPECT_EQ(all.back(), marker) << c.name;
        if (c.third_copy_expected) {
            EXPECT_EQ(all[before], c.later_is_resent ? later : release) << c.name;
        }
        // The recorder was declared after the sender and would be destroyed before it. Dropping
        // the sender here keeps its path function from outliving the recorder.
        sender.reset();
    }
}

TEST_F(InputSenderTest, ASeventeenthPendingReleaseReplacesTheOneDueFirst) {
    std::vector<Datagram> releases;
    for (std::uint16_t k = 0; k < 17; ++k) {
        sender_->send_event(make_key(false, static_cast<std::uint16_t>(0x41 + k), static_cast<std::uint8_t>(k), 0,
                                     now_us()));
        releases.push_back(mux_.datagrams().back());
        // Steps of 100 us give the releases different due times, so exactly one is due first. The
        // last goes out at 1,600 us, well before the first is due at 15,000 us, so no slot empties
        // while they fill.
        clock_.advance_us(100);
    }
    ASSERT_EQ(mux_.size(), 34u);
    // 17 releases sent twice make 34; the 16 slots add 16 resends, 50 in all.
    const auto all = run_and_collect(34 + 16);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(mux_.size(), 50u);
    // A multiset keeps repeats, so a release resent twice would count as 2. The order of the
    // resends is left open.
    std::multiset<Datagram> resent(all.begin() + 34, all.end());
    EXPECT_EQ(resent.count(releases[0]), 0u) << "the first release lost its slot";
    for (std::size_t k = 1; k < 17; ++k) EXPECT_EQ(resent.count(releases[k]), 1u) << "release " << k;
}

TEST_F(InputSenderTest, WithoutAKeyNothingLeavesAndOneErrorIsLogged) {
    testing::InputLogCapture log;
    InputSender sender(io_);
    ASSERT_TRUE(sender.connect("127.0.0.1", receiver_.port()));
    PathRecorder rec;
    sender.set_mux_path(rec.path());
    // The button state alternates between 0 and 1, so repeated changes are tried and still only
    // the first attempt logs the error.
    for (int i = 0; i < 20; ++i) sender.send_event(make_mouse_buttons(static_cast<std::uint8_t>(i & 1), now_us()));
    sender.send_keyframe_request();
    sender.send_stats(LinkStatsSample{});
    std::uint8_t out[kInputDatagramSize];
    EXPECT_FALSE(sender.seal(make_cursor_feedback(false, 0, now_us()), out));
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_EQ(log->count("InputSender: encryption key not set — dropping input events"), 1);
}

TEST_F(InputSenderTest, KeysOfTheWrongLengthAreRefused) {
    testing::InputLogCapture log;
    InputSender sender(io_);
    ASSERT_TRUE(sender.connect("127.0.0.1", receiver_.port()));
    std::uint8_t key16[16] = {};
    sender.set_key(key16, sizeof key16);
    // A refused key leaves the sender without one, and a valid key can still be set afterwards.
    EXPECT_FALSE(sender.keyed());
    EXPECT_TRUE(log->has("InputSender: invalid key length 16"));
    const auto key = test_key();
    sender.set_key(key.data(), key.size());
    EXPECT_TRUE(sender.keyed());
    EXPECT_TRUE(log->has("InputSender: encryption key set"));
}

TEST_F(InputSenderTest, AfterStopNothingIsSent) {
    testing::InputLogCapture log;
    sender_->send_event(make_mouse_buttons(1, now_us()));
    sender_->send_event(make_mouse_buttons(0, now_us()));  // a pending resend
    sender_->stop();
    // Two copies of the press and two of the release; the pending third copy is not counted, as it
    // never went out.
    EXPECT_TRUE(log->has("InputSender: stopped (4 packets sent: mux=4 dedicated=0 relay=0 failed=0)"));
    sender_->send_event(make_mouse_buttons(1, now_us()));
    sender_->send_keyframe_request();
    sender_->send_stats(LinkStatsSample{});
    clock_.advance_ms(50);
    // Real time for a leftover timer handler to run. That nothing was sent can only be seen by
    // waiting.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(mux_.size(), 4u) << "no event, keyframe request, statistics or resend after stop";
    EXPECT_FALSE(sender_->running());
}

TEST_F(InputSenderTest, PathsAreTriedRelayThenMuxThenOwnSocket) {
    PathRecorder relay(false);
    mux_.set_accept(true);
    sender_->set_relay_path(relay.path());
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    EXPECT_EQ(relay.size(), 1u);
    EXPECT_EQ(mux_.size(), 1u);
    auto c = sender_->counters();
    EXPECT_EQ(c.mux, 1u);
    EXPECT_EQ(c.relay, 0u);

    relay.set_accept(true);
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    EXPECT_EQ(relay.size(), 2u);
    EXPECT_EQ(mux_.size(), 1u) << "the relay took it";
    EXPECT_EQ(sender_->counters().relay, 1u);

    // The relay recorder is local to this test, while the fixture's sender lives until TearDown,
    // so its path must be cleared before the recorder goes.
    sender_->set_relay_path(nullptr);
    sender_->set_mux_path(nullptr);
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    ASSERT_TRUE(receiver_.wait_for(1, 3s));
    c = sender_->counters();
    EXPECT_EQ(c.dedicated, 1u);
    // One datagram by each path. The relay's refusal at the start is not a failure, because the
    // next path took that datagram.
    EXPECT_EQ(c.sent, 3u);
    EXPECT_EQ(sender_->path_totals(), "mux=1 dedicated=1 relay=1 failed=0");
}

TEST_F(InputSenderTest, LinkStatisticsAreConvertedWithTheirLimits) {
    struct Case {
        const char* name;
        LinkStatsSample sample;
        std::uint16_t loss, rtt, fps, jitter;
    };
    // NaN compares false with any limit, so a plain range check can let it through, and converting
    // it to an integer is undefined in C++. The expected result is 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Scaling comes with a limit: 150 % loss would be 15000 and is held at 10000, and 7000 fps
    // would be 70000 and is held at 65535, the most 16 bits can carry. Negative values become 0.
    const std::vector<Case> cases = {
        {"plain", {2.0f, 31.6f, 60.0f, 1.24f, 0, false}, 200, 32, 600, 12},
        {"loss above 100 %", {150.0f, 10.0f, 30.0f, 0.0f, 0, false}, 10000, 10, 300, 0},
        {"negative jitter", {0.0f, 0.0f, 0.0f, -3.0f, 0, false}, 0, 0, 0, 0},
        {"huge round trip", {0.0f, 70000.0f, 0.0f, 0.0f, 0, false}, 0, 65535, 0, 0},
        {"not a number", {nan, nan, nan, nan, 0, false}, 0, 0, 0, 0},
        {"fps at the top", {0.0f, 0.0f, 7000.0f, 7000.0f, 0, false}, 0, 0, 65535, 65535},
    };
    for (const auto& c : cases) {
        const auto before = mux_.size();
        sender_->send_stats(c.sample);
        ASSERT_EQ(mux_.size(), before + 1) << c.name << ": sent once";
        const auto r = open_all({mux_.datagrams().back()}).at(0);
        EXPECT_EQ(r.type, 8) << c.name;
        EXPECT_EQ(r.loss_x100, c.loss) << c.name;
        EXPECT_EQ(r.rtt_ms, c.rtt) << c.name;
        EXPECT_EQ(r.fps_x10, c.fps) << c.name;
        EXPECT_EQ(r.jitter_x10, c.jitter) << c.name;
    }
    LinkStatsSample s;
    // This count is carried in its full 32 bits, without the 16-bit limit of the rates.
    s.frames_given_up = 0xFFFFFFFFu;
    s.awaiting_keyframe = true;
    sender_->send_stats(s);
    const auto r = open_all({mux_.datagrams().back()}).at(0);
    EXPECT_EQ(r.frames_given_up, 0xFFFFFFFFu);
    EXPECT_EQ(r.awaiting_keyframe, 1u);
}

TEST_F(InputSenderTest, AKeyframeRequestIsTwoIdenticalDatagrams) {
    sender_->send_keyframe_request();
    const auto all = mux_.datagrams();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], all[1]);
    const auto opened = open_all(all);
    EXPECT_EQ(opened[0].type, 7);
    EXPECT_EQ(opened[0].sequence, opened[1].sequence);
    // Holds because the clock has not moved since the request was stamped.
    EXPECT_EQ(opened[0].time_us, now_us());
}

TEST_F(InputSenderTest, TheSequenceWrapsFrom65535To0) {
    std::uint8_t scratch[kInputDatagramSize];
    // Sealing uses up the numbers 0 to 65534 without sending anything, so the recorder stays empty
    // and the next two events get 65535 and 0.
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(sender_->seal(make_mouse_move(0, 0, 0, 0), scratch));
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    sender_->send_event(make_mouse_move(2, 0, 0, now_us()));
    const auto opened = open_all(mux_.datagrams());
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].sequence, 65535);
    EXPECT_EQ(opened[1].sequence, 0);
}

TEST_F(InputSenderTest, PathReportEveryTenSeconds) {
    testing::InputLogCapture log;
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));  // starts the report period
    clock_.advance_us(9'999'999);
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    EXPECT_EQ(log->count("InputSender: paths last 10 s"), 0);
    // Completes exactly 10,000,000 us since the first send. The clock step itself logs nothing;
    // the report comes with the next send.
    clock_.advance_us(1);
    sender_->set_mux_path(nullptr);
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    // The datagram that triggers the report is already in it: two by the shared socket before, and
    // this one by the own socket.
    EXPECT_TRUE(log->has("InputSender: paths last 10 s mux=2 dedicated=1 relay=0 failed=0 "
                         "(total mux=2 dedicated=1 relay=0 failed=0)"));
    clock_.advance_ms(10'000);
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    // The period figures start again after a report while the totals run on: one dedicated send in
    // this period, two overall.
    EXPECT_TRUE(log->has("InputSender: paths last 10 s mux=0 dedicated=1 relay=0 failed=0 "
                         "(total mux=2 dedicated=2 relay=0 failed=0)"));
}

TEST_F(InputSenderTest, RetargetMovesTheOwnSocketAndAFailureKeepsThePeer) {
    testing::InputLogCapture log;
    sender_->set_mux_path(nullptr);
    sim::InputReceiver second(test_key());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(sender_->retarget("127.0.0.1", second.port()));
    EXPECT_TRUE(log->has("InputSender: retargeted to 127.0.0.1:" + std::to_string(second.port())));
    sender_->send_event(make_mouse_move(1, 0, 0, now_us()));
    ASSERT_TRUE(second.wait_for(1, 3s));

    // An empty host fails to resolve, which exercises the failure branch without a name server.
    EXPECT_FALSE(sender_->retarget("", 1));
    EXPECT_TRUE(log->has("InputSender: retarget to :1 failed: empty host"));
    sender_->send_event(make_mouse_move(2, 0, 0, now_us()));
    ASSERT_TRUE(second.wait_for(2, 3s)) << "the old peer stays after a failed retarget";
    EXPECT_EQ(receiver_.count(), 0u);
}

TEST_F(InputSenderTest, AFailedResolveLeavesTheSenderStopped) {
    testing::InputLogCapture log;
    InputSender sender(io_);
    EXPECT_FALSE(sender.connect("", 5000));
    EXPECT_FALSE(sender.running());
    EXPECT_TRUE(log->has("InputSender: resolve :5000 failed: empty host"));
}

TEST_F(InputSenderTest, ConcurrentCallersGetUniqueSequenceNumbers) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Adding the thread number shifts the pattern, so different kinds of call meet at
                // the same moment.
                switch ((i + t) % 3) {
                    case 0: sender_->send_event(make_mouse_move(1, 1, 0, now_us())); break;
                    case 1: sender_->send_stats(LinkStatsSample{}); break;
                    default: {
                        std::vector<InputEvent> batch{make_mouse_buttons(1, now_us()), make_mouse_buttons(0, now_us())};
                        sender_->send_events(batch);
                    }
                }
                // Each thread does this six times, at 0, 50 and so on up to 250, which moves the
                // shared clock 24 ms in total. Resends can therefore fall due while the callers
                // are still sending.
                if (i % 50 == 0) clock_.advance_ms(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    clock_.advance_ms(100);
    std::this_thread::sleep_for(30ms);  // let the last resends go out
    const auto opened = open_all(mux_.datagrams());
    std::map<std::uint16_t, std::set<Datagram>> by_sequence;
    const auto all = mux_.datagrams();
    // Identical copies collapse in the set, so a second entry means two different records got the
    // same number. The raw list is read after the opened one and so is at least as long.
    for (std::size_t i = 0; i < opened.size(); ++i) by_sequence[opened[i].sequence].insert(all[i]);
    for (const auto& [seq, distinct] : by_sequence)
        EXPECT_EQ(distinct.size(), 1u) << "sequence " << seq << " was used for two different datagrams";
    // Each thread sealed kPerThread records plus one extra per button batch.
    std::size_t seals = 0;
    // Each thread makes 100 of each kind of call, and a batch seals two records: 400 per thread,
    // 1,600 in all. That is far below 65,536, so the sequence cannot wrap and reuse a number.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) seals += ((i + t) % 3 == 2) ? 2 : 1;
    EXPECT_EQ(by_sequence.size(), seals);
}

}  // namespace
}  // namespace tw
