#pragma once
// The folder through which a test drives the scripted fake engine
// (tests/fake_engine): the scripts it follows, the files it waits for, and the
// dumps it leaves of what it was given. Also a bounded wait for a condition.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::test {

// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class FakeEngineFolder {
public:
    // The folder the fake engine reads its scripts from: set TW_FAKE_ENGINE_DIR to it.
    const std::filesystem::path& path() const { return dir_.path(); }

    void stream_script(const std::string& text) const { write("stream.script", text); }
    void probe_script(const std::string& text) const { write("probe.script", text); }
    // Creates the file an "await NAME" line waits for.
    void release(const std::string& name) const { write(name, ""); }
    bool has(const std::string& name) const { return std::filesystem::exists(path() / name); }

    // The pids of the runs that wrote a dump, in order.
    std::vector<std::string> runs() const {
        std::vector<std::string> pids;
        std::istringstream in(read_whole_file(path() / "runs"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) pids.push_back(line);
        return pids;
    }
    // The dump of one run (an empty object when it is not there).
    nlohmann::json dump(const std::string& pid) const {
        auto text = read_whole_file(path() / ("dump-" + pid + ".json"));
        return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
    }
    // Waits for the first run's dump.
    nlohmann::json first_dump() const {
        if (!wait_until([&] { return !runs().empty(); })) return nlohmann::json::object();
        return dump(runs().front());
    }

private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path() / (name + ".tmp")) << text;
        std::filesystem::rename(path() / (name + ".tmp"), path() / name);
    }
    TempFolder dir_;
};

}  // namespace tw::test
