// The records of the OneDrive metadata feed, built as the feed sends them, for the tests of the
// replica and its appliers.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "onedrive/replica.h"

namespace kestrova::test {

inline onedrive::CloudEvent event(const std::string& kind, const std::string& id, std::int64_t revision,
                                  nlohmann::json payload, const std::string& operation = "upsert") {
  return onedrive::CloudEvent{kind, id, revision, operation, std::move(payload)};
}

}  // namespace kestrova::test
