// The three markers the exit path and the local MCP service share: the exit path sets
// `stop_requested`; the service counts its live connections and sets `stopped` once its accept
// loop has ended.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrova {

struct McpServiceMarkers {
  std::atomic<bool> stop_requested{false};
  std::atomic<std::size_t> active_connections{0};
  std::atomic<bool> stopped{false};
};

}  // namespace kestrova
