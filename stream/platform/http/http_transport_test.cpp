// The transport against a raw loopback server whose bytes each test writes by
// hand, so what goes on the wire and odd answers (no head, a head cut short, a
// stall, a body cut short) can be checked exactly.
#include "platform/http/http_transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::http {
namespace {

// Loopback requests must never be sent to a proxy named in the environment.
const int kNoProxy = (setenv("no_proxy", "*", 1), setenv("NO_PROXY", "*", 1), 0);

using namespace std::chrono_literals;

// The time-out of tests whose subject is not a time-out: long enough that a
// loaded machine (or ThreadSanitizer) never turns a slow answer into a failure;
// tests that pass do not wait for it.
constexpr int kPatientMs = 20000;

// Reads one request (head and a Content-Length body) from fd; empty when the peer closed first.
std::string read_request(int fd) {
    // Bytes gather in data until the head is complete; need then holds the full length of the
    // request. With the blank line at offset 80 and a 15-byte body, need is 80 + 4 + 15 = 99.
    std::string data;
    char chunk[4096];
    std::size_t need = std::string::npos;
    for (;;) {
        if (need == std::string::npos) {
            const auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                // The header counts only when it starts before the blank line, so the same text
                // inside a body is not taken for a length. Without it the length stays 0 and the
                // request ends with its head. The 16 skips the name, colon and space, and stoul
                // stops at the carriage return.
                const auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
                need = head_end + 4 + length;
            }
        }
        // Everything received is returned, not just need bytes, so this relies on a client that
        // waits for its answer before sending the next request.
        if (need != std::string::npos && data.size() >= need) return data;
        pollfd p{fd, POLLIN, 0};
        // The 5 s limit applies to each wait, not to the whole request. Silence, an error or a
        // close part way through gives the same empty result, and the bytes already gathered are
        // dropped.
        if (poll(&p, 1, 5000) <= 0) return {};
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

// send may take only part of the bytes, so the loop drops what went out and goes on with the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the whole
// test program. On an error the remaining bytes are dropped silently.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A loopback server: each request read is handed to `answer`, which writes
// whatever it likes and says whether the connection stays open for the next one.
class RawServer {
public:
    using Answer = std::function<bool(int fd, const std::string& request, int index)>;

    // The port stays 0 for bind, so the system picks a free one, and getsockname reads it back.
    // The socket listens before the constructor returns, so a client may connect at once and wait
    // in the backlog until run accepts it.
    explicit RawServer(Answer answer) : answer_(std::move(answer)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_fd_, 16), 0);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // The order matters: run is the only code that adds to workers_ and that polls the listening
    // socket, so it must have ended before either is touched. A worker ends when its client
    // closes, when the answer returns false or when read_request gives up. Tests declare the
    // server before their session and connection, so those are destroyed first.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

    // Returns a copy made under the lock, because workers may still be appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waiting in steps of 20 ms lets the loop notice stop_; a plain blocking accept would
            // leave the destructor stuck in join.
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            // Each connection gets its own thread, so an answer that stalls on one does not keep
            // the next from being served.
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        for (;;) {
            const std::string request = read_request(fd);
            if (request.empty()) break;
            // The index counts requests over all connections of the server, not per connection:
            // the first request after a reconnect gets 1, not 0.
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(requests_.size());
                // The request is stored before it is answered, so a test that has received its
                // answer will find it in requests(). The lock is released before answer_ runs,
                // because an answer may block for seconds.
                requests_.push_back(request);
            }
            // Returning false leads to the close below, which is how tests cut an answer short or
            // give none at all.
            if (!answer_(fd, request, index)) break;
        }
        close(fd);
    }

    Answer answer_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The exact length marks where the body ends, so the connection can stay open, which is what true
// asks for. A body of {"a":1} is announced as 7 bytes.
bool answer_ok(int fd, std::string_view body) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    return true;
}

// Each code starts at -1, which marks a step that was not reached: after a failed send, receive
// and read both keep it.
struct Outcome {
    Code send = -1;
    Code receive = -1;
    Code read = -1;
    bool have_status = false;
    int status = 0;
    std::string body;
};

// One exchange through the steps, the way the service client drives them.
Outcome exchange(Connection& connection, Verb verb, std::string_view path, std::string_view headers,
                 std::string_view body, bool secure = false) {
    Outcome out;
    Code code = 0;
    auto request = Request::open(connection, verb, path, secure, code);
    // EXPECT with a plain return is used because gtest's ASSERT macros work only in functions that
    // return void.
    EXPECT_TRUE(request) << "open failed with " << code;
    if (!request) return out;
    if (!headers.empty()) {
        EXPECT_TRUE(request->add_headers(headers));
    }
    // A failed step ends the exchange at once and leaves the later fields at their defaults. The
    // status is asked for only after a good receive, so have_status is false whenever no complete
    // head arrived.
    out.send = request->send(body);
    if (out.send != kOk) return out;
    out.receive = request->receive_response();
    if (out.receive != kOk) return out;
    out.have_status = request->query_status(out.status);
    // Each round asks how much is ready and reads that amount into the same body. Zero bytes with
    // kOk is the normal end; any other code also ends the loop, but the bytes read before it stay
    // in out.body. out.read therefore holds the code of the last query.
    for (;;) {
        std::size_t available = 0;
        out.read = request->query_data_available(available);
        if (out.read != kOk || available == 0) break;
        std::size_t read = 0;
        request->read_data(out.body, available, read);
    }
    return out;
}

// The time-out belongs to the session, and a later set_timeouts also applies to connections
// already made from it, which the reconnect test depends on. Tests that pass 0 never send
// anything.
std::unique_ptr<Session> session_with_timeout(int ms) {
    Code code = 0;
    auto session = Session::open("Agent/1.0", ProxyMode::None, code);
    EXPECT_EQ(code, kOk);
    session->set_timeouts(ms);
    return session;
}

// This is expected to succeed even when nothing listens on the port, because the network
// connection is only made in the send step.
std::unique_ptr<Connection> connect_to(Session& session, std::uint16_t port) {
    Code code = 0;
    auto connection = Connection::connect(session, "127.0.0.1", port, code);
    EXPECT_EQ(code, kOk);
    return connection;
}

// The whole request is compared byte for byte, so a header that libcurl adds by itself, such as
// Accept, would fail the test. The %2F must arrive still encoded.
TEST(HttpTransport, GetSendsOnlyTheGivenHeadersAndThePathAsIs) {
    RawServer server([](int fd, const std::string&, int) { return answer_ok(fd, "{\"a\":1}"); });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/api/ice/candidate?session_id=s-1%2F", "Authorization: Bearer tok\r\n", "");
    EXPECT_EQ(out.send, kOk);
    EXPECT_EQ(out.receive, kOk);
    EXPECT_TRUE(out.have_status);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"a\":1}");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(server.requests()[0], "GET /api/ice/candidate?session_id=s-1%2F HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\nUser-Agent: Agent/1.0\r\nAuthorization: Bearer tok\r\n\r\n");
}

// The comparison also fixes the order: the given headers come before Content-Length, which is 16
// for this body. The empty answer must end as a clean read with no bytes.
TEST(HttpTransport, PostCarriesBodyWithLengthAndNoOtherHeaders) {
    RawServer server([](int fd, const std::string&, int) {
        write_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        return true;
    });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const std::string body = "{\"ip\":\"1.2.3.4\"}";
    const Outcome out = exchange(*connection, Verb::Post, "/api/x", "Content-Type: application/json\r\n", body);
    EXPECT_EQ(out.status, 201);
    EXPECT_EQ(out.read, kOk);
    EXPECT_EQ(out.body, "");
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\nUser-Agent: Agent/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
}

// libcurl gives a POST a form Content-Type by default, which must not reach the wire when the
// caller named none.
TEST(HttpTransport, PostWithoutContentTypeSendsNone) {
    RawServer server([](int fd, const std::string&, int) { return answer_ok(fd, ""); });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    // Large enough that libcurl would otherwise ask for "Expect: 100-continue".
    const std::string body(1100 * 1024, 'x');
    const Outcome out = exchange(*connection, Verb::Post, "/p", "", body);
    EXPECT_EQ(out.status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    // The search covers the body too, which cannot match because it consists of x characters only.
    EXPECT_EQ(request.find("Content-Type"), std::string::npos);
    EXPECT_EQ(request.find("Expect"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - body.size()), body);
}

// Each answer carries its request's index, so an answer paired with the wrong request would show
// as a wrong body.
TEST(HttpTransport, ConnectionIsReusedBetweenRequests) {
    RawServer server([](int fd, const std::string&, int index) { return answer_ok(fd, std::to_string(index)); });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    for (int i = 0; i < 4; ++i) {
        // GET and POST alternate, starting with GET, so switching the verb must neither open a new
        // connection nor carry settings over from the request before.
        const Outcome out = exchange(*connection, i % 2 ? Verb::Post : Verb::Get, "/r", "", "b");
        EXPECT_EQ(out.body, std::to_string(i));
    }
    // The count is checked from both ends: sockets the server accepted and connects the client
    // made.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(connection->connects_made(), 1);
}

// The request itself goes out, so send succeeds and the missing answer shows only in the receive
// step.
TEST(HttpTransport, ClosedWithoutAnswerGivesNoStatus) {
    RawServer server([](int, const std::string&, int) { return false; });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/r", "", "");
    EXPECT_EQ(out.send, kOk);
    EXPECT_EQ(out.receive, kCodeNothingCame);
    EXPECT_FALSE(out.have_status);
}

TEST(HttpTransport, SubSecondReceiveTimeoutAndReconnectAfterIt) {
    // These are declared before the server, whose answer refers to them, so they outlive its
    // threads.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    RawServer server([&](int fd, const std::string&, int index) {
        if (index == 0) {
            std::unique_lock lock(m);
            // The worker holds the first request without answering until the test releases it. The
            // predicate covers a release that comes before the wait, and the 10 s cap lets a
            // failing test still end.
            cv.wait_for(lock, 10s, [&] { return release; });
            return false;
        }
        return answer_ok(fd, "second");
    });
    auto session = session_with_timeout(150);
    auto connection = connect_to(*session, server.port());
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome first = exchange(*connection, Verb::Get, "/slow", "", "");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(first.receive, kCodeTimedOut);
    EXPECT_FALSE(first.have_status);
    // The bound is far above 150 ms to allow for a slow machine, yet below the server's 10 s hold,
    // so a pass shows that the client ended the wait and not the server.
    EXPECT_LT(waited, 5s) << "the 150 ms time-out did not end the wait";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The time-out was the first request's subject; the reconnect gets time enough for a loaded machine.
    session->set_timeouts(kPatientMs);
    const Outcome second = exchange(*connection, Verb::Get, "/again", "", "");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second");
    // A second accept shows that the timed-out connection was dropped; on a reused one, a late
    // answer to the first request could be taken for the second's.
    EXPECT_EQ(server.accepted(), 2);
}

// A complete status line is not enough: without the blank line that ends the head, no status may
// be reported. The test asks only that receive fails, not for a certain code.
TEST(HttpTransport, HeadCutShortGivesNoStatus) {
    RawServer server([](int fd, const std::string&, int) {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Le");
        return false;
    });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/r", "", "");
    EXPECT_NE(out.receive, kOk);
    EXPECT_FALSE(out.have_status);
}

// The head promises 100 bytes and 6 arrive. Receive succeeds because the head is whole, the 6
// bytes are handed over, and the next query must fail instead of reporting a normal end, so a
// caller can tell a cut body from a complete one.
TEST(HttpTransport, BodyCutShortKeepsStatusAndBytesThenFails) {
    RawServer server([](int fd, const std::string&, int) {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":");
        return false;
    });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/r", "", "");
    EXPECT_EQ(out.receive, kOk);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"id\":");
    EXPECT_NE(out.read, kOk);
}

TEST(HttpTransport, InterimAnswerIsSkippedAndChunkedBodyJoined) {
    RawServer server([](int fd, const std::string&, int) {
        // The chunks of 4 and 3 bytes must come out as the 7 characters null!!! without their size
        // lines, and the status must be the one after the interim 100. A 404 is still a successful
        // exchange, so read ends with kOk.
        write_all(fd,
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "4\r\nnull\r\n3\r\n!!!\r\n0\r\n\r\n");
        return true;
    });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/r", "", "");
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body, "null!!!");
    EXPECT_EQ(out.read, kOk);
}

TEST(HttpTransport, OversizedBodyFailsInsteadOfGrowingWithoutEnd) {
    // The body is made before the head goes out, so the client never waits on its making.
    const std::size_t size = kMaxBodyBytes + 1024;
    const std::string body(size, 'a');
    // The answer uses size and body by reference, which works because both are declared before the
    // server and so outlive its workers. If the client gives up early, write_all stops at the
    // first failed send.
    RawServer server([&](int fd, const std::string&, int) {
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        write_all(fd, body);
        return false;
    });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    const Outcome out = exchange(*connection, Verb::Get, "/big", "", "");
    // The status shows that the head was accepted although its announced length is already over
    // the limit; the failure comes while the body is read.
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.read, kCodeBodyTooLarge);
    EXPECT_LE(out.body.size(), kMaxBodyBytes);
}

TEST(HttpTransport, RefusedConnectFailsTheSendStep) {
    // A port that was just free: nothing listens there.
    std::uint16_t port = 0;
    {
        // Leaving this scope runs the server's destructor, which closes the listening socket
        // before the port is used below.
        RawServer server([](int, const std::string&, int) { return false; });
        port = server.port();
    }
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, port);
    const Outcome out = exchange(*connection, Verb::Get, "/r", "", "");
    EXPECT_EQ(out.send, 7);  // could not connect
}

// The refusals must come from the text alone, with no server running. In a URL, what stands before
// an @ is user information and a slash starts the path, so such a host would send the request
// somewhere other than the text suggests; a line break could add a header.
TEST(HttpTransport, HostTextsThatCouldRedirectTheRequestAreRefused) {
    auto session = session_with_timeout(0);
    for (const char* host : {"", "evil.example@127.0.0.1", "127.0.0.1/x", "127.0.0.1\\x", "127.0.0.1 x",
                             "127.0.0.1\r\nX: y", "a\tb"}) {
        // A fresh code in each round keeps an earlier refusal from passing for this one.
        Code code = 0;
        EXPECT_EQ(Connection::connect(*session, host, 80, code), nullptr) << host;
        EXPECT_EQ(code, kCodeBadTarget) << host;
    }
    // The bracketed IPv6 form must stay allowed even though it contains colons.
    for (const char* host : {"127.0.0.1", "api.example.com", "[::1]", "localhost"}) {
        Code code = 0;
        EXPECT_NE(Connection::connect(*session, host, 80, code), nullptr) << host;
    }
}

// A path must start with a slash, so the empty one and api are refused as well. A blank would end
// the target early in the request line, and a line break would start a new header.
TEST(HttpTransport, PathsWithBlanksOrControlsAreRefused) {
    auto session = session_with_timeout(0);
    auto connection = connect_to(*session, 80);
    for (const char* path : {"", "api", "/a b", "/a\r\nX: y", "/a\t"}) {
        Code code = 0;
        EXPECT_EQ(Request::open(*connection, Verb::Get, path, false, code), nullptr) << path;
        EXPECT_EQ(code, kCodeBadTarget) << path;
    }
}

TEST(HttpTransport, HeaderLinesWithEmbeddedLineBreaksAreRefused) {
    RawServer server([](int fd, const std::string&, int) { return answer_ok(fd, ""); });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    Code code = 0;
    auto request = Request::open(*connection, Verb::Get, "/r", false, code);
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->add_headers("Authorization: Bearer a\nX-Injected: 1\r\n"));
    // A refused header spoils the whole request: send fails too, so a caller that ignores the
    // result of add_headers cannot send the request without its authorization.
    EXPECT_EQ(request->send(""), kCodeBadArgument);
    request.reset();
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, SingleHeaderWithLineBreakIsRefused) {
    RawServer server([](int fd, const std::string&, int) { return answer_ok(fd, ""); });
    auto session = session_with_timeout(kPatientMs);
    auto connection = connect_to(*session, server.port());
    // The last value is built with an explicit length; from the bare literal the string would stop
    // at the zero byte and hold only a harmless a.
    for (const std::string& value : {std::string("Bearer a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        Code code = 0;
        // The request of the round before is destroyed by now, which this needs because a
        // connection allows one open request at a time.
        auto request = Request::open(*connection, Verb::Get, "/r", false, code);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->add_header("Authorization", value));
        EXPECT_EQ(request->send(""), kCodeBadArgument);
    }
    Code code = 0;
    auto request = Request::open(*connection, Verb::Get, "/r", false, code);
    // A colon ends a header's name, so one inside the name would move the rest into the value.
    EXPECT_FALSE(request->add_header("Bad:Name", "v"));
    request.reset();
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, NoSecondRequestWhileOneIsOpen) {
    auto session = session_with_timeout(0);
    auto connection = connect_to(*session, 80);
    Code code = 0;
    auto first = Request::open(*connection, Verb::Get, "/a", false, code);
    ASSERT_TRUE(first);
    EXPECT_EQ(Request::open(*connection, Verb::Get, "/b", false, code), nullptr);
    EXPECT_EQ(code, kCodeBadArgument);
    // Destroying the first request is what frees the connection for the next one.
    first.reset();
    EXPECT_NE(Request::open(*connection, Verb::Get, "/b", false, code), nullptr);
}

// The checks behind the refusals are called directly here: a query string is fine in a path, while
// a blank is refused there too.
TEST(HttpTransport, HostAndPathChecks) {
    EXPECT_TRUE(host_text_acceptable("a.b"));
    EXPECT_FALSE(host_text_acceptable("a@b"));
    EXPECT_TRUE(path_acceptable("/api/ice?session_id=x"));
    EXPECT_FALSE(path_acceptable("/api/ice?session_id=x y"));
}

}  // namespace
}  // namespace tw::http
