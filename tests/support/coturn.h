#pragma once
// Debian's coturn (`turnserver`) on loopback for interoperability tests: the
// service's REST credentials (a shared secret), loopback peers allowed, no
// CLI, no TLS, its database, pid file and log in a temporary folder; started
// and stopped by its pid. Link OpenSSL::Crypto for the REST password.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/turn_test_support.h"
#include "tests/support/need.h"

extern char** environ;

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

// Debian puts it in /usr/bin; looked up on PATH, so a run can hide it.
inline std::string find_turnserver() { return find_program("turnserver"); }

// Empty when libcrypto refuses the HMAC (coturn then refuses the sign-in).
inline std::string rest_password(const std::string& secret, const std::string& user) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &n) == nullptr) {
        return {};
    }
    unsigned char out[64] = {};
    const int len = EVP_EncodeBlock(out, mac, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

// A port on 127.0.0.2 that is free right now, from the kernel.
inline std::uint16_t free_port_on(const std::string& ip) {
    UdpPeer probe(ip);
    return probe.port();
}

class Coturn {
public:
    // REST credentials valid for an hour: user "<expiry>:<name>", password base64(HMAC-SHA1(secret, user)).
    static std::pair<std::string, std::string> credentials(const std::string& secret, const std::string& name) {
        const std::string user = std::to_string(std::time(nullptr) + 3600) + ":" + name;
        return {user, rest_password(secret, user)};
    }
    bool start(const std::string& binary, const std::string& secret) {
        dir_ = std::filesystem::temp_directory_path() / ("tw-coturn-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(std::rand()));
        std::filesystem::create_directories(dir_);
        port_ = free_port_on("127.0.0.2");
        const std::uint16_t relay_low = static_cast<std::uint16_t>(40000 + (::getpid() % 200) * 100);
        std::vector<std::string> args = {binary,
                                         "-n",
                                         "--listening-ip=127.0.0.2",
                                         "--relay-ip=127.0.0.2",
                                         "--listening-port=" + std::to_string(port_),
                                         "--min-port=" + std::to_string(relay_low),
                                         "--max-port=" + std::to_string(relay_low + 99),
                                         "--realm=tarnwhistle.test",
                                         "--use-auth-secret",
                                         "--static-auth-secret=" + secret,
                                         "--allow-loopback-peers",
                                         "--no-cli",
                                         "--no-tls",
                                         "--no-dtls",
                                         "--no-tcp",
                                         "--userdb=" + (dir_ / "turndb").string(),
                                         "--pidfile=" + (dir_ / "turn.pid").string(),
                                         "--log-file=" + (dir_ / "turn.log").string(),
                                         "--no-stdout-log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    // Answers a STUN Binding request once it listens.
    bool wait_ready() {
        UdpPeer probe("127.0.0.1");
        const Bytes binding = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        return wait_for(
            [&] {
                probe.send_to("127.0.0.2", port_, binding);
                Bytes got;
                return probe.receive(got, 100);
            },
            std::chrono::seconds(20));
    }
    ~Coturn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path dir_;
};

}  // namespace tw::test
