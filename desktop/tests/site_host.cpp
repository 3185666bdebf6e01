/*
 * Runs one host of the fake service as the mode says: an HTTPS server on its own thread, a bare
 * listening socket, or nothing. It also reads an X window's rectangle through xdotool. The
 * constructor does the whole start-up and leaves the outcome in ok(), so a test checks that first.
 * The server's handlers and the test share the pages, flags and requests in Impl under one mutex:
 * page() and raise() change later answers, while count() and wait_request() search the log the
 * handlers write.
 */
#include "site_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <map>
#include <sstream>

namespace tw::shell::testing {

struct SiteHost::Impl {
    // Guards pages, flags and requests. Mutable because the const readers lock it too.
    mutable std::mutex mu;
    std::map<std::string, std::string> pages;
    std::set<std::string> flags;
    std::vector<std::string> requests;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Stays -1 outside BlackHole mode, which tells the destructor there is no socket to close.
    int black_hole = -1;
};

SiteHost::SiteHost(const TestCertificate& cert, std::string address, int port, Mode mode)
    : impl_(std::make_shared<Impl>()) {
    if (mode == Mode::Down) {
        ok_ = true;
        return;
    }
    if (mode == Mode::BlackHole) {
        // Bound and listening, never accepting: the kernel completes the TCP
        // handshake and then the peer waits forever for the TLS answer.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The hosts before it on this address listened with SO_REUSEPORT
        // alone (the http library's choice): their closed connections, waiting
        // out TIME_WAIT for a minute, block a bind that does not ask for it too.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // A host that served on this address a moment ago may still hold
        // connections that end with their keep-alive time.
        ok_ = wait_until([&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }) &&
              ::listen(fd, 64) == 0;
        // Stored even when bind or listen failed, so the destructor closes the socket either way.
        impl_->black_hole = fd;
        return;
    }
    impl_->server = std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str());
    auto& s = *impl_->server;
    // Impl owns the server and the server owns its handlers. A shared_ptr captured there would
    // close a cycle and Impl would never be freed.
    std::weak_ptr<Impl> weak = impl_;
    s.set_default_headers({{"Cache-Control", "no-store"}});
    s.set_keep_alive_timeout(1);
    s.Get(R"(/.*)", [weak, mode](const httplib::Request& req, httplib::Response& res) {
        auto impl = weak.lock();
        if (!impl) return;
        std::string line = "GET " + req.path;
        std::string query;
        // The parameters come from a map sorted by key, already decoded, so the logged order can
        // differ from the one sent: "/a?z=1&b=2" is logged as "GET /a?b=2&z=1". A test must pass
        // count() the sorted form.
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        if (!query.empty()) line += "?" + query;
        std::lock_guard lock(impl->mu);
        // Logged before the answer is chosen, so requests that get 500 or 404 count as well.
        impl->requests.push_back(line);
        if (mode == Mode::Error500) {
            res.status = 500;
            res.set_content("<!doctype html><title>error</title><body style='background:#2040c0'>500</body>",
                            "text/html");
            return;
        }
        // The prefix is six characters long, so "/flag/go" looks up "go". This test comes before
        // the page lookup, so a page stored under "/flag/" is not served.
        if (req.path.rfind("/flag/", 0) == 0) {
            res.status = impl->flags.count(req.path.substr(6)) ? 200 : 404;
            res.set_content(res.status == 200 ? "1" : "0", "text/plain");
            return;
        }
        auto it = impl->pages.find(req.path);
        if (it != impl->pages.end()) {
            res.set_content(it->second, "text/html");
            return;
        }
        res.set_content("<!doctype html><title>site</title><body style='background:#2040c0'>site</body>",
                        "text/html");
    });
    s.Post(R"(/.*)", [weak](const httplib::Request& req, httplib::Response& res) {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mu);
            impl->requests.push_back("POST " + req.path + " " + req.body);
        }
        res.set_content("{}", "application/json");
    });
    // Returning here leaves ok_ false and no thread started, hence the joinable() check in the
    // destructor.
    if (!s.is_valid() || !wait_until([&] { return s.bind_to_port(address, port); })) return;
    impl_->thread = std::thread([&s] { s.listen_after_bind(); });
    ok_ = wait_until([&s] { return s.is_running(); });
}

// stop() makes listen_after_bind() return so that the join can end. The join must come before Impl
// is released, as the thread uses the server inside it.
SiteHost::~SiteHost() {
    if (impl_->server) {
        impl_->server->stop();
        if (impl_->thread.joinable()) impl_->thread.join();
    }
    if (impl_->black_hole >= 0) ::close(impl_->black_hole);
}

void SiteHost::page(const std::string& path, const std::string& html) {
    std::lock_guard lock(impl_->mu);
    impl_->pages[path] = html;
}

void SiteHost::raise(const std::string& flag) {
    std::lock_guard lock(impl_->mu);
    impl_->flags.insert(flag);
}

// Returns a copy made under the lock, so callers can walk it while new requests arrive.
std::vector<std::string> SiteHost::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

int SiteHost::count(const std::string& line) const {
    int n = 0;
    for (const auto& r : requests()) n += r == line;
    return n;
}

// Searches the log from the host's start, so a matching request that came before the call
// satisfies it at once.
bool SiteHost::wait_request(const std::string& line, int timeout_ms) const {
    return wait_until([&] { return count(line) > 0; }, timeout_ms);
}

bool window_box(const std::string& display, const std::string& window_id, WindowBox& box) {
    auto out = run_capture({"xdotool", "getwindowgeometry", "--shell", window_id}, {{"DISPLAY", display}});
    if (!out) return false;
    std::istringstream in(*out);
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        // For "WIDTH=800" eq is 5, so the key is "WIDTH" and atoi reads from "800".
        const int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") box.x = v, ++found;
        if (k == "Y") box.y = v, ++found;
        if (k == "WIDTH") box.width = v, ++found;
        if (k == "HEIGHT") box.height = v, ++found;
    }
    // On false, box may already hold some of the values.
    return found == 4 && box.width > 0 && box.height > 0;
}

}  // namespace tw::shell::testing
