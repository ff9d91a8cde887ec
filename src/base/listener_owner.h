// Who listens on a loopback port. A file that names a port and a process (the MCP service
// descriptor) outlives a crash, and the port may be taken by anyone afterwards: before a secret
// meant for that process is sent there, the process must be shown to hold the listening socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::listener_owner {

// Nothing when process `pid` is alive, runs as this user, and holds every socket that listens
// for connections to 127.0.0.1:`port`; otherwise why not, as a sentence ("process 42 is not
// running"). Linux: the listening sockets' inodes from /proc/net/tcp and /proc/net/tcp6 are
// looked for as "socket:[inode]" among /proc/<pid>/fd. Call it after connecting, so that the
// connection made is to the listener that was checked.
std::optional<std::string> why_not_listener(std::uint32_t pid, std::uint16_t port);

}  // namespace kestrova::listener_owner
