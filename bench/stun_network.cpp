/*
 * Moves the process into namespaces of its own, then stages case by case whether the STUN servers
 * can be reached. enter_private_network stores the server list that StunAnswers::start reads, so
 * it has to come first. The hosts text and the bound endpoints both take a server's address from
 * listen_address, which keeps them in agreement.
 */
#include "stun_network.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "testing/loopback_test_support.h"

namespace tw::bench {
namespace {

// The private hosts file, before it is bind-mounted over /etc/hosts.
const std::string& hosts_path() {
    static const std::string path = "/tmp/tw-bench-hosts-" + std::to_string(::getpid());
    return path;
}

std::vector<StunServer>& server_list() {
    static std::vector<StunServer> servers;
    return servers;
}

bool is_ipv4_literal(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Where server `index` listens: its own literal, or a loopback address of its name's.
std::string listen_address(const StunServer& server, std::size_t index) {
    return is_ipv4_literal(server.host) ? server.host : "127.0.0." + std::to_string(2 + index);
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Flushing brings out write errors that buffering would hide. It also sends a short text in
    // one write, as the kernel requires for uid_map and gid_map.
    return static_cast<bool>(out.flush());
}

std::string hosts_text(bool with_names) {
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    const auto& servers = server_list();
    for (std::size_t i = 0; with_names && i < servers.size(); ++i) {
        if (!is_ipv4_literal(servers[i].host)) text += listen_address(servers[i], i) + " " + servers[i].host + "\n";
    }
    return text;
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool enter_private_network(const std::vector<StunServer>& servers, std::string& error) {
    // Read before unshare: until the new user namespace has its maps, both calls return the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        error = system_error("unshare (user, network and mount namespaces)");
        return false;
    }
    // An unprivileged process may write gid_map only once setgroups is denied. For uid 1000 the
    // map is "0 1000 1": id 0 inside, id 1000 outside, a range of one.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        error = "cannot map this user to root in the new user namespace";
        return false;
    }
    // Cuts mount propagation for the whole tree, so the bind mount below stays in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = system_error("making the mounts private");
        return false;
    }
    server_list() = servers;
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (is_ipv4_literal(servers[i].host)) addresses.push_back(servers[i].host);
    }
    if (!tw::testing::loopback::configure_loopback(addresses, error)) return false;
    if (!write_file(hosts_path(), hosts_text(false))) {
        error = "cannot write " + hosts_path();
        return false;
    }
    if (::mount(hosts_path().c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        error = system_error("bind-mounting a private /etc/hosts");
        return false;
    }
    ::unlink(hosts_path().c_str());  // the mount keeps it; nothing is left behind
    return true;
}

bool StunAnswers::start(StunReach reach, std::chrono::milliseconds round_trip, std::string& error) {
    // A previous case may still hold the same addresses and ports, so it ends before they are
    // bound again.
    sim_.stop();
    const auto& servers = server_list();
    sim::StunSimOptions o;
    for (std::size_t i = 0; i < servers.size(); ++i)
        o.endpoints.push_back({listen_address(servers[i], i), servers[i].port});
    o.answer_delay = round_trip;
    o.mapping = sim::NatMapping::EndpointIndependent;
    if (!sim_.start(o)) {
        error = "cannot bind the STUN responders";
        return false;
    }
    // Silent responders stay bound, so requests to literal addresses are still counted; named
    // servers drop out through the hosts text below.
    if (reach == StunReach::unanswered) {
        for (int i = 0; i < sim_.servers(); ++i) sim_.set_fault(i, sim::StunFault::Silent);
    }
    // /etc/hosts is the private file mounted there: rewritten in place.
    if (!write_file("/etc/hosts", hosts_text(reach == StunReach::answered))) {
        error = "cannot rewrite the private /etc/hosts";
        return false;
    }
    return true;
}

}  // namespace tw::bench
