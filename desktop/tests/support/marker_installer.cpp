// A stand-in installer for the updater's tests. It writes what it found about
// its own start to the file named by TW_UPDATE_MARKER: whether it leads its own
// session, which file descriptors it was given, its arguments, and, when
// TW_UPDATE_MARKER_WAIT_PARENT is set, that it was still running after the
// process that started it had ended.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* marker = std::getenv("TW_UPDATE_MARKER");
    if (!marker) return 2;
    const pid_t parent = getppid();
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == own) continue;
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(d);
    }
    std::string report = "session=" + std::string(getsid(0) == getpid() ? "own" : "inherited") + "\n";
    report += "fds=" + fds + "\n";
    report += "args=" + std::to_string(argc - 1) + (argc > 1 ? std::string(" ") + argv[1] : std::string()) + "\n";
    if (std::getenv("TW_UPDATE_MARKER_WAIT_PARENT")) {
        // Bounded: a starter that never ends leaves the mark out.
        bool gone = false;
        for (int i = 0; i < 3000 && !gone; ++i) {
            gone = kill(parent, 0) != 0 && errno == ESRCH;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        report += gone ? "after-exit\n" : "starter-still-running\n";
    }
    const std::string tmp = std::string(marker) + ".tmp";
    {
        std::ofstream out(tmp);
        out << report;
    }
    return std::rename(tmp.c_str(), marker) == 0 ? 0 : 3;
}
