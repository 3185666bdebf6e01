// A client session of the control relay against a scripted channel: the
// write pump (chunks unchanged and in order, retries that neither drop nor
// repeat bytes, 409), the backend reader (delivery, 404/409, ten failures with
// their back-off, carry-over to a replacement client) and a client that
// vanishes while bytes are being sent to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <memory>

#include "connectivity/relay_proxy.h"
#include "testing/relay_test_support.h"

namespace tw {
namespace {

using test::eventually;
using test::LocalClient;
using test::read_data;
using test::read_error;
using test::RelayLogCapture;
using test::ScriptedChannel;

// A relay whose pauses are recorded (and cut short) instead of slept.
struct Fixture {
    RelayLogCapture logs;
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    RelayProxy relay;
    std::mutex pauses_mutex;
    std::vector<std::int32_t> pauses;
    bool ok = false;

    // Pass false to sleep the real pauses, for a test that measures time.
    explicit Fixture(bool record_pauses = true) {
        if (record_pauses) {
            // The hook is called from the relay's threads while the test reads the list, hence the
            // mutex. It returns at once, so seconds of back-off cost no test time.
            relay.set_pause_hook([this](std::int32_t ms) {
                std::lock_guard lock(pauses_mutex);
                pauses.push_back(ms);
            });
        }
        ok = relay.start(channel, "acct", "sess-1");
    }
    std::vector<std::int32_t> recorded_pauses() {
        std::lock_guard lock(pauses_mutex);
        return pauses;
    }
    RelayProxy::Status status() const { return RelayProxy::status_for_port(relay.port()); }
    // Connects, sends the hello line and waits until the relay has logged the admission, so the
    // relay knows the client when it is returned. The lines are counted, not just searched for,
    // because an earlier client has left the same text in the log.
    std::unique_ptr<LocalClient> admit() {
        const std::size_t before = logs.count("RelayProxy: control client connected");
        auto client = std::make_unique<LocalClient>(relay.port());
        client->send(RelayProxy::hello_line_for_port(relay.port()) + "\n");
        eventually([&] { return logs.count("RelayProxy: control client connected") > before; });
        return client;
    }
};

TEST(RelayWritePump, ChunksReachTheServiceUnchangedAndInOrder) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    auto client = f.admit();
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        const std::string line = "{\"seq\":" + std::to_string(i) + ",\"type\":\"ping\"}\n";
        ASSERT_TRUE(client->send(line));
        sent += line;
        // A short gap now and then varies how lines fall into chunks: some arrive alone, others
        // run together. The checks below hold for any split.
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The length is given because the first byte is zero. These bytes show that the relay does not
    // treat its stream as text.
    const std::string binary("\x00\xff\r\n\x7f", 5);
    ASSERT_TRUE(client->send(binary));
    sent += binary;
    ASSERT_TRUE(f.channel->wait_taken(sent.size()));
    EXPECT_EQ(f.channel->taken(), sent);
    std::string joined;
    // taken() shows what the service accepted, attempts() what was sent. If both equal the input,
    // no chunk was tried twice.
    for (const auto& a : f.channel->attempts()) joined += a;
    EXPECT_EQ(joined, sent) << "each byte written exactly once";
}

TEST(RelayWritePump, ARefusedChunkIsSentAgainOnceAndNothingIsLost) {
    Fixture f(false);  // the real 5 x 10 ms pause
    ASSERT_TRUE(f.ok);
    auto client = f.admit();
    f.channel->script_write({false, 503, false, false});
    ASSERT_TRUE(client->send("first line\n"));
    // The counts are running totals: 11 bytes for the first line, and 12 more for the second make
    // 23. Waiting for the first line before sending the second keeps the two in separate chunks.
    ASSERT_TRUE(f.channel->wait_taken(11));
    ASSERT_TRUE(client->send("second line\n"));
    ASSERT_TRUE(f.channel->wait_taken(23));
    EXPECT_EQ(f.channel->taken(), "first line\nsecond line\n");
    const auto attempts = f.channel->attempts();
    // Two attempts for the refused first line and one for the second.
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0], "first line\n");
    EXPECT_EQ(attempts[1], "first line\n");
    const auto times = f.channel->attempt_times();
    // Slightly under the nominal 50 ms, to leave room for timer tolerance.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(45)) << "about 50 ms between the attempts";
    EXPECT_TRUE(f.logs.has("RelayProxy: control_write failed (attempt 1 of 10, client fd ")) << f.logs.dump();
    EXPECT_TRUE(f.logs.has("http=503) — sending the chunk again in 50 ms"));
    EXPECT_FALSE(f.logs.has("dropped"));
    EXPECT_TRUE(f.status().healthy);
}

TEST(RelayWritePump, AChunkThatKeepsFailingClosesTheClientInsteadOfLeavingAGap) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    auto client = f.admit();
    // One refusal for each attempt the relay allows; an eleventh write would have been accepted
    // and would show in the counts below.
    for (int i = 0; i < 10; ++i) f.channel->script_write({false, 502, false, false});
    ASSERT_TRUE(client->send("{\"type\":\"stats\"}\n"));
    EXPECT_TRUE(client->wait_closed()) << "the engine must see its control connection end";
    EXPECT_EQ(f.channel->attempts().size(), 10u);
    // Nine pauses for ten attempts, as the last failure closes the client without waiting. The 50
    // is the quick first retry, and the back-off then doubles from 250 until it stays at 2000.
    EXPECT_EQ(f.recorded_pauses(), (std::vector<std::int32_t>{50, 250, 500, 1000, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_TRUE(f.logs.wait_for("RelayProxy: control_write failed after 10 attempt(s) (client fd "));
    EXPECT_TRUE(f.logs.has("http=502) — closing the control client rather than drop bytes"));
    EXPECT_EQ(f.channel->taken(), "");
    // The relay itself stays up for the engine's next connection.
    EXPECT_TRUE(f.status().healthy);
    EXPECT_FALSE(f.status().aborted);
    // Giving up on a chunk ends one client only, so a new one is admitted and its 6 bytes get
    // through.
    auto next = f.admit();
    ASSERT_TRUE(next->send("again\n"));
    EXPECT_TRUE(f.channel->wait_taken(6));
}

TEST(RelayWritePump, AWriteWithoutAnswerIsNeverSentTwice) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    auto client = f.admit();
    f.channel->script_write({false, 0, true, true});  // the service took it, the answer got lost
    ASSERT_TRUE(client->send("{\"type\":\"request_idr\"}\n"));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(f.channel->attempts().size(), 1u);
    EXPECT_EQ(f.channel->taken(), "{\"type\":\"request_idr\"}\n") << "exactly once";
    EXPECT_TRUE(f.logs.wait_for("RelayProxy: control_write got no answer (client fd "));
    // No pause means that no retry was even planned: the missing answer ends the client on the
    // first attempt.
    EXPECT_TRUE(f.recorded_pauses().empty());
    EXPECT_TRUE(f.status().healthy);
}

TEST(RelayWritePump, A409AbortsTheWholeRelay) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    const std::uint16_t port = f.relay.port();
    // This client sends nothing after its hello line, so its closing can only come from the abort
    // that the other client's 409 sets off.
    auto other = f.admit();
    auto client = f.admit();
    f.channel->script_write({false, 409, false, false});
    ASSERT_TRUE(client->send("x\n"));
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(other->wait_closed()) << "every client is shut down";
    EXPECT_TRUE(f.logs.has(3, "RelayProxy: control write rejected with 409 — session is no longer active; aborting relay"));
    const RelayProxy::Status s = f.status();
    // The status can still be looked up by port after the abort, which is how the reason stays
    // readable.
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.healthy);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.session_ended);
    EXPECT_EQ(s.http_status, 409);
    // A refused write hands back only a number; a session status text comes from the read path
    // alone.
    EXPECT_EQ(s.session_status, "");
    EXPECT_EQ(f.channel->attempts().size(), 1u);
    EXPECT_TRUE(f.logs.wait_for("RelayProxy: accept loop stopped"));
    // The threads wind down after the abort has been signalled, so the count is polled instead of
    // checked once.
    EXPECT_TRUE(eventually([&] { return f.status().active_threads == 0; }));
    LocalClient late(port);
    EXPECT_FALSE(late.connected()) << "the listener is closed after an abort";
}

TEST(RelayBackendReader, BytesFromTheServiceReachTheClientUnchanged) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    auto client = f.admit();
    // The second part needs its length because it starts with a zero byte; joined, the two cover
    // text and binary in one delivery.
    const std::string bytes = std::string("{\"type\":\"session_ready\"}\n") + std::string("\x00\x01\xfe", 3);
    f.channel->push_data(bytes);
    EXPECT_EQ(client->receive(bytes.size()), bytes);
    EXPECT_EQ(f.channel->last_timeout(), 1) << "the relay's long poll asks with 1";
}

TEST(RelayBackendReader, A404Or409EndsTheSession) {
    struct Case {
        std::int32_t status;
        const char* text;
        const char* session_status;
        const char* line;
    };
    // The last case has no session status, so its log line must leave out the ", status=" part
    // altogether.
    const Case cases[] = {
        {404, "unknown session", "missing",
         "RelayProxy: control read rejected with 404 (unknown session, status=missing) — session is no longer "
         "active; aborting relay"},
        {409, "session over", "completed",
         "RelayProxy: control read rejected with 409 (session over, status=completed) — session is no longer "
         "active; aborting relay"},
        {409, "HTTP 409", "",
         "RelayProxy: control read rejected with 409 (HTTP 409) — session is no longer active; aborting relay"},
    };
    for (const auto& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.ok);
        // Scripted before the client is admitted, so that its reader's first poll already gets the
        // refusal.
        f.channel->script_read(read_error(c.status, c.text, c.session_status));
        auto client = f.admit();
        EXPECT_TRUE(client->wait_closed()) << c.line;
        EXPECT_TRUE(f.logs.has(3, c.line)) << f.logs.dump();
        const RelayProxy::Status s = f.status();
        EXPECT_TRUE(s.found);
        EXPECT_FALSE(s.healthy);
        EXPECT_TRUE(s.aborted);
        EXPECT_TRUE(s.session_ended);
        EXPECT_EQ(s.http_status, c.status);
        EXPECT_EQ(s.session_status, c.session_status);
        EXPECT_TRUE(eventually([&] { return f.status().active_threads == 0; }));
    }
}

TEST(RelayBackendReader, TenFailedReadsInARowCloseTheChannelWithGrowingPauses) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    for (int i = 0; i < 10; ++i) f.channel->script_read(read_error(502, "HTTP 502"));
    auto client = f.admit();
    EXPECT_TRUE(client->wait_closed());
    // Ten failures but nine pauses, because the tenth aborts the relay at once. Unlike the write
    // pump there is no quick first retry, so the row starts at 250.
    EXPECT_EQ(f.recorded_pauses(), (std::vector<std::int32_t>{250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_TRUE(f.logs.has(2, "RelayProxy: control read failed (http=502 HTTP 502) — 1/10 consecutive"));
    EXPECT_TRUE(f.logs.has(2, "RelayProxy: control read failed (http=502 HTTP 502) — 10/10 consecutive"));
    EXPECT_TRUE(f.logs.has(3, "RelayProxy: 10 consecutive control-read errors — closing the control channel"));
    const RelayProxy::Status s = f.status();
    EXPECT_TRUE(s.aborted);
    // Failed reads abort the relay without calling the session over, and the stored status stays 0
    // because only a 404 or 409 is kept there.
    EXPECT_FALSE(s.session_ended);
    EXPECT_FALSE(s.healthy);
    EXPECT_EQ(s.http_status, 0);
}

// Three failures, an empty answer, nine failures, then data. That is 12 failures in all, more than
// the limit of 10, but never 10 in a row, so the relay has to survive.
TEST(RelayBackendReader, OneGoodReadRestartsTheCountAndTheBackoff) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    for (int i = 0; i < 3; ++i) f.channel->script_read(read_error(0, "WinHttpReceiveResponse failed (28)"));
    RelayChannel::ReadResult empty;
    empty.kind = RelayChannel::ReadResult::kEmpty;
    empty.http_status = 204;
    f.channel->script_read(empty);
    for (int i = 0; i < 9; ++i) f.channel->script_read(read_error(500, "HTTP 500"));
    f.channel->script_read(read_data("after\n"));
    auto client = f.admit();
    EXPECT_EQ(client->receive(6), "after\n");
    // The first three pauses belong to the first run. The empty answer takes the back-off to 250
    // again, and the nine failures after it give the other nine values.
    EXPECT_EQ(f.recorded_pauses(),
              (std::vector<std::int32_t>{250, 500, 1000, 250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000}));
    EXPECT_TRUE(f.logs.has("— 9/10 consecutive"));
    EXPECT_FALSE(f.logs.has("— 10/10 consecutive"));
    EXPECT_TRUE(f.status().healthy);
}

TEST(RelayBackendReader, BytesReadForAReplacedClientGoToTheNewOneFirst) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    // The held read keeps the first client's reader inside its poll, and so inside read_mutex,
    // while the second client is admitted.
    f.channel->script_read(read_data("carried\n"), /*hold=*/true);
    auto first = f.admit();
    ASSERT_TRUE(f.channel->wait_held_read());
    auto second = f.admit();  // now the current client; its reader waits for the read in flight
    f.channel->push_data("newer\n");
    f.channel->release_read();
    // On release the first reader finds itself replaced and stores its 8 bytes as carry-over. The
    // second reader takes those before it polls for the 6 newer ones, which gives 14 bytes in the
    // order the service sent them.
    EXPECT_EQ(second->receive(14), "carried\nnewer\n");
    EXPECT_EQ(first->receive(1, std::chrono::milliseconds(100)), "") << "nothing for the replaced client";
    // The older client's pump still carries its bytes.
    ASSERT_TRUE(first->send("old\n"));
    // The pump checks the relay and its generation, not who the current client is, so being
    // replaced stops only the delivery to the older client.
    EXPECT_TRUE(f.channel->wait_taken(4));
}

TEST(RelayBackendReader, AClientThatVanishesMidSendDoesNotEndTheProcess) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    // After the relay set up its socket layer: a send on a dead connection
    // would now end the process unless it is made without the signal.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction previous {};
    // The signal setting holds for the whole process, so the old one is saved here and put back at
    // the end for the tests that follow.
    sigaction(SIGPIPE, &dfl, &previous);

    auto client = f.admit();
    // 4 MiB is meant to be more than the socket buffers hold, so that the relay is still sending
    // when the client goes away.
    const std::string big(4 << 20, 'z');
    f.channel->push_data(big);
    // Reset the connection while the relay is pushing megabytes into it.
    linger hard{1, 0};
    ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Having some bytes in hand shows that the delivery has begun. With a linger time of 0, the
    // close that follows resets the connection instead of ending it in the orderly way.
    client->receive(1000);
    client->close();
    EXPECT_TRUE(eventually([&] { return !f.status().has_client; }));
    EXPECT_TRUE(f.logs.wait_for("RelayProxy: control client disconnected (fd="));
    // Still alive and still serving.
    auto next = f.admit();
    f.channel->push_data("hello again\n");
    EXPECT_EQ(next->receive(12).substr(0, 12), "hello again\n");
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(RelayThreads, EveryThreadIsCountedAndGoneSoonAfterAStop) {
    Fixture f;
    ASSERT_TRUE(f.ok);
    auto a = f.admit();
    auto b = f.admit();
    // Connects but sends no hello line, so the stop must also end a connection that was never
    // admitted.
    LocalClient pending(f.relay.port());
    EXPECT_TRUE(eventually([&] { return f.status().active_threads == 4; })) << f.status().active_threads;
    f.relay.stop();
    // One second is a tight limit on purpose: a thread that slept on without noticing the stop
    // would miss it.
    EXPECT_TRUE(eventually([&] { return f.status().active_threads == 0; }, std::chrono::seconds(1)))
        << f.status().active_threads;
}

}  // namespace
}  // namespace tw
