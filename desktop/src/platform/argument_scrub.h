#pragma once
// A session link's query carries the session token. Every user on the machine
// can read a process's argument memory (/proc/PID/cmdline, ps), so once the
// shell has copied its arguments it blanks the query of every link of its own
// scheme in that memory.
#include <string_view>

namespace tw::shell {

// Overwrites, in place, everything after "<scheme>://<host>" of each argument
// that the URL reader takes as a link of `scheme` (letter case ignored; blanks
// around it and tabs or line breaks inside it, which the reader drops, included)
// with NUL bytes. Returns how many arguments were changed. Only this process's
// own argv may be passed.
int scrub_link_arguments(int argc, char** argv, std::string_view scheme);

// The same on this process's own argument memory, found through the kernel's
// record of where it lies (/proc/self/stat), so it works after any library has
// rearranged argv. The number of arguments changed, or -1 when the memory could
// not be found.
int scrub_own_link_arguments(std::string_view scheme);

}  // namespace tw::shell
