// Events to the front end ("queue-status", "folder-changed", …). Whoever hosts the front end
// (the GTK window, the test host) installs a sink; without one, events go nowhere.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; implementations hand the event to their transport and return.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Records every event; for tests, and for a window that is not shown yet.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace kestrova
