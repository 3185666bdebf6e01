// TurnClient against a TURN server nobody here wrote: Debian's coturn on
// loopback, with credentials of the service's REST form (a shared secret,
// user "<expiry>:<name>", password base64(HMAC-SHA1(secret, user))).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "connectivity/turn_client.h"
#include "connectivity/turn_test_support.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string find_turnserver() {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/turnserver";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

std::string rest_password(const std::string& secret, const std::string& user) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
         user.size(), mac, &n);
    unsigned char out[64] = {};
    const int len = EVP_EncodeBlock(out, mac, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

// A port on 127.0.0.2 that is free right now, from the kernel.
std::uint16_t free_port_on(const std::string& ip) {
    tw::test::UdpPeer probe(ip);
    return probe.port();
}

class Coturn {
public:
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
        tw::test::UdpPeer probe("127.0.0.1");
        const Bytes binding = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        return tw::test::wait_for(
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

TEST(TurnCoturn, AllocatePermissionChannelRoundTripAndRefresh) {
    const std::string binary = find_turnserver();
    if (binary.empty()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    const std::string secret = "tw-test-secret";
    Coturn server;
    ASSERT_TRUE(server.start(binary, secret));
    ASSERT_TRUE(server.wait_ready()) << "coturn did not answer on 127.0.0.2:" << server.port();

    tw::TurnClient::Config config;
    config.urls = {"stun:127.0.0.2", "turn:127.0.0.2:" + std::to_string(server.port()) + "?transport=udp"};
    config.username = std::to_string(std::time(nullptr) + 3600) + ":player";
    config.password = rest_password(secret, config.username);
    config.ttl_sec = 3600;
    config.timeout_ms = 200;
    tw::TurnClient client;
    std::string error;
    ASSERT_TRUE(client.allocate(config, error)) << error;
    EXPECT_EQ(client.relayed_ip(), "127.0.0.2");
    EXPECT_GT(client.granted_lifetime_sec(), 0u);

    tw::test::UdpPeer peer("127.0.0.3");
    ASSERT_TRUE(client.create_permission(peer.ip(), error)) << error;
    ASSERT_TRUE(client.bind_channel(peer.ip(), peer.port(), error)) << error;
    const Bytes payload = {'p', 'i', 'n', 'g', 0, 1, 2};
    ASSERT_TRUE(client.send(peer.ip(), peer.port(), payload.data(), payload.size()));
    Bytes got;
    std::string from;
    std::uint16_t from_port = 0;
    ASSERT_TRUE(peer.receive(got, 5000, &from, &from_port));
    EXPECT_EQ(got, payload);
    EXPECT_EQ(from, "127.0.0.2");
    EXPECT_EQ(from_port, client.relayed_port());
    ASSERT_TRUE(peer.send_to(client.relayed_ip(), client.relayed_port(), {'p', 'o', 'n', 'g'}));
    std::string ip;
    std::uint16_t port = 0;
    Bytes back;
    ASSERT_TRUE(tw::test::wait_for([&] {
        back = client.receive(ip, port);
        return !ip.empty();
    }));
    EXPECT_EQ(back, (Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(ip, "127.0.0.3");
    EXPECT_EQ(port, peer.port());
    ASSERT_TRUE(client.refresh(error)) << error;
    EXPECT_GT(client.granted_lifetime_sec(), 0u);

    // A wrong secret is refused after the challenge.
    tw::TurnClient other;
    config.password = rest_password("another secret", config.username);
    EXPECT_FALSE(other.allocate(config, error));
    EXPECT_NE(error.find("error 401"), std::string::npos) << error;
}

}  // namespace
