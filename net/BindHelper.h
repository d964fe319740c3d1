#pragma once

#include <chrono>
#include <string>
#include <vector>

// Asks kestro-bind, the package's port helper, for a UDP socket on port 260
// when this process may not bind the port itself (bindhelper/BindProtocol.h
// says what passes between the two). The helper is the one file of the
// package with cap_net_bind_service, so no process that loads Qt or reads
// the environment ever holds a capability.
//
// The helper is run only from fixed places, never searched for through PATH
// or named by the environment, and only when nobody but root or this user
// can have put it there. It starts with an empty environment and no
// descriptor of ours but the channel, and is always reaped.
namespace BindHelper {

// What the helper gave: a descriptor bound to 0.0.0.0 port 260 (a UDP
// socket, close-on-exec, the caller's to close), or the errno its bind failed
// with. Neither when no helper could be asked: none found or trusted, it did
// not start, said nothing understood, or did not answer in time.
struct Answer {
    int fd = -1;
    int bindErrno = 0;
};

// Far more than the helper needs (one socket, one bind, one message), short
// enough that a hung helper cannot keep the window from opening for long.
inline constexpr std::chrono::milliseconds kTimeout{5000};

// Runs the helper at the absolute `path` and waits at most `timeout` for its
// answer. Does not check the path (see trusted()).
Answer ask(const std::string& path, std::chrono::milliseconds timeout = kTimeout);

// Asks the trusted helpers of locations() in turn until one hands over a
// socket or reports a failure other than a refused permission; the last
// answer.
Answer askForPort();

// Where the helper is looked for, in order: beside the running program
// (a build folder's bindhelper/kestro-bind), then where the package installs it.
std::vector<std::string> locations();
// Tests only: look in `paths` instead (empty: the built-in places again).
void setLocationsForTesting(std::vector<std::string> paths);

// True when `path` is a regular executable file that only root or this user
// can have put there: it and every folder above it are owned by root or the
// effective user and writable by nobody else (a sticky folder excepted,
// where others cannot rename or remove what is not theirs).
bool trusted(const std::string& path);

} // namespace BindHelper
