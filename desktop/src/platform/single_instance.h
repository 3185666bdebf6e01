#pragma once
// One shell per user. The first launch takes a lock file and listens on a Unix
// socket in a private folder of the user's runtime folder; a later launch finds
// the lock taken, hands its argument list and working folder to the first one
// over the socket and ends. No session bus is involved.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::shell {

// What a second launch hands over: its whole argument list (program path first)
// and its working folder.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

// The hand-over's bytes: a 4-byte big-endian length, then a JSON object
// {"args":[...],"cwd":"..."}. Decoding is strict: anything else is no message.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(const std::string& frame);
// Upper bound of one frame's JSON body; a longer announcement is dropped.
inline constexpr std::size_t kMaxSecondLaunchBytes = 1 << 20;

// The private folder that holds the lock and the socket:
// $XDG_RUNTIME_DIR/<identifier>, created with mode 0700. Without a usable
// runtime folder, <identifier>/instance in the user's cache folder
// ($XDG_CACHE_HOME, default ~/.cache), where no other user can make it first.
// The folder must be a real directory (no link), owned by this user and closed
// to everyone else; otherwise nothing, and `error` says why.
std::optional<std::filesystem::path> single_instance_dir(const std::string& identifier, std::string& error);

class InstanceListener;

// The outcome of claiming the single instance.
struct InstanceClaim {
    enum class Kind {
        Primary,     // this process is the only shell; `listener` is set
        HandedOver,  // another shell runs and took our arguments: end with 0
        Failed,      // neither: `error` says why
    };
    Kind kind = Kind::Failed;
    std::unique_ptr<InstanceListener> listener;
    std::string error;
};

// Takes the lock in `dir` or hands `launch` to the process that holds it. A
// primary that has the lock but not yet its socket is waited for, at most
// `patience`.
InstanceClaim claim_single_instance(const std::filesystem::path& dir, const SecondLaunch& launch,
                                    std::chrono::milliseconds patience = std::chrono::seconds(10));

// The primary's side: accepts second launches on its own thread and calls the
// handler there, once per well-formed hand-over from a peer of the same user.
// Peers are read side by side, each with a few seconds for its whole hand-over.
// The handler must not block for long; the shell posts to its main loop.
class InstanceListener {
public:
    using Handler = std::function<void(SecondLaunch)>;
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Starts the accept thread; the handler is set before any launch is read.
    void start(Handler handler);
    // Stops and joins the thread and removes the socket, but keeps the lock: a
    // shell that is ending still counts as the running one, so a new launch
    // waits for it instead of starting beside it.
    void stop_accepting();
    // stop_accepting, then gives up the lock (the listener's end).
    void stop();

    // Hand-overs refused (other user, malformed, too large, not whole within
    // the time each peer has for its hand-over).
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    friend InstanceClaim claim_single_instance(const std::filesystem::path&, const SecondLaunch&,
                                               std::chrono::milliseconds);
    InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    // Reads every connected peer at once, each against its own deadline.
    void run();
    static bool same_user(int fd);
    // Hands a whole frame to the handler and acknowledges it; false when it is no hand-over.
    bool take(int fd, const std::string& frame);

    int lock_fd_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    Handler handler_;
    std::thread thread_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tw::shell
