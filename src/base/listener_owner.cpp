#include "base/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace kestrova::listener_owner {
namespace {

constexpr std::string_view kListenState = "0A";

// The whole text must be one hexadecimal number: "1F90" gives 8080, while an empty text, a
// trailing character or a value beyond 32 bits gives nothing.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as it lies in memory (network order) read as
// a host integer, so a word compares equal to htonl() of the value meant.
bool reaches_ipv4_loopback(std::string_view address) {
  if (address.size() == 8) {
    auto word = hex_word(address);
    return word && (*word == htonl(INADDR_LOOPBACK) || *word == htonl(INADDR_ANY));
  }
  if (address.size() != 32) return false;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto word = hex_word(address.substr(i * 8, 8));
    if (!word) return false;
    words[i] = *word;
  }
  const bool any = words == std::array<std::uint32_t, 4>{0, 0, 0, 0};
  const bool mapped_loopback = words == std::array<std::uint32_t, 4>{0, 0, htonl(0xffff), htonl(INADDR_LOOPBACK)};
  return any || mapped_loopback;
}

// Inodes of the sockets in `table` (a /proc/net/tcp file) listening on `port` at an address that
// takes connections to 127.0.0.1.
void add_listeners(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto local_port = hex_word(std::string_view(local).substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    if (!reaches_ipv4_loopback(std::string_view(local).substr(0, colon))) continue;
    inodes.insert(inode);
  }
}

}  // namespace

std::optional<std::string> why_not_listener(std::uint32_t pid, std::uint16_t port) {
  if (pid == 0) return std::string("no process is recorded");
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0) return fmt::format("process {} is not running", pid);
  if (st.st_uid != ::geteuid()) return fmt::format("process {} belongs to another user", pid);

  std::set<std::string> listeners;
  add_listeners("/proc/net/tcp", port, listeners);
  add_listeners("/proc/net/tcp6", port, listeners);
  if (listeners.empty()) return fmt::format("nothing listens on 127.0.0.1:{}", port);

  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return fmt::format("the descriptors of process {} cannot be read", pid);
  std::set<std::string> held;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64];
    // The link text comes without a terminator, so only the returned length bounds it. "." and
    // ".." are not links and drop out here.
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    if (n <= 0) continue;
    constexpr std::string_view kSocket = "socket:[";
    std::string_view link(target, static_cast<std::size_t>(n));
    if (link.size() > kSocket.size() + 1 && link.substr(0, kSocket.size()) == kSocket && link.back() == ']') {
      held.emplace(link.substr(kSocket.size(), link.size() - kSocket.size() - 1));
    }
  }
  ::closedir(fds);
  // One listener held elsewhere is enough to refuse: several sockets can listen on the same port,
  // and the connection may have gone to any of them.
  for (const std::string& inode : listeners) {
    if (held.count(inode) == 0) return fmt::format("process {} does not listen on 127.0.0.1:{}", pid, port);
  }
  return std::nullopt;
}

}  // namespace kestrova::listener_owner
