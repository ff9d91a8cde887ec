// The application's back end as the gallery benches reach it: the test host on a library, with
// its command bridge, and assistant proxies (`kestrova --mcp`) beside it, each of which carries
// one request at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_process.h"
#include "support/mcp_proxy.h"

namespace kestrova::bench {

struct GalleryApp {
  std::optional<test::HostProcess> host;
  std::vector<std::unique_ptr<test::McpProxyProcess>> proxies;

  GalleryApp(const std::filesystem::path& dir, int proxy_count) {
    host.emplace(dir, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < proxy_count; ++i) {
      // The service writes its descriptor once it listens; the proxy reads it.
      while (true) {
        auto proxy = std::make_unique<test::McpProxyProcess>();
        if (!proxy->start(dir)) throw std::runtime_error("cannot start kestrova --mcp");
        try {
          proxy->call("ping", nullptr);
          proxies.push_back(std::move(proxy));
          break;
        } catch (const std::exception&) {
          if (std::chrono::steady_clock::now() > deadline) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
  }
  GalleryApp(const GalleryApp&) = delete;
  GalleryApp& operator=(const GalleryApp&) = delete;

  // Ended as a user closes it, so the copy saved on the way out is there at the next start.
  ~GalleryApp() {
    proxies.clear();
    if (host) (void)host->terminate(std::chrono::seconds(60));
  }

  // A command through the bridge; throws on an error reply.
  nlohmann::json bridge(const std::string& name, const nlohmann::json& args) {
    const nlohmann::json reply = host->ipc(name, args);
    if (!reply.value("ok", false)) throw std::runtime_error(name + ": " + reply.dump().substr(0, 400));
    return reply.value("value", nlohmann::json());
  }
};

}  // namespace kestrova::bench
