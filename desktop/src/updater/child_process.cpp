/*
 * Starts a program through posix_spawn with an adjusted copy of this process's environment, and
 * waits for it by pid. The caller owns the pid from start_child and has to pass it to wait_child,
 * or reap it otherwise, lest it stay a zombie.
 */
#include "updater/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tw::shell {

pid_t start_child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options,
                  int& error) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Whole names are compared: an extra "PATH=/x" drops the inherited "PATH=/bin" but leaves
        // "PATH_INFO=y" alone.
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : options.extra_env) {
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());

    std::vector<char*> argv;
    // These pointers borrow from program and args, which outlive the spawn call; the cast only
    // satisfies its signature.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Taken once env is complete, since a later insertion could move the strings and leave these
    // pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Nothing but the standard streams reaches the child, whatever the shell
    // forgot to mark close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, as does a blocked one, so both are reset here
    // for the child.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set stored above would have no effect.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc = options.search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                                       : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        error = rc;
        return -1;
    }
    error = 0;
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        // A signal handler may interrupt the wait, which is then resumed; other errors, such as a
        // pid that is not our child, end it.
        if (errno != EINTR) return -1;
    }
    // Exit code 3 gives 3, while a child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tw::shell
