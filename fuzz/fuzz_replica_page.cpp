// A page of the cloud replica's feed (GET /sync/pull) and the payload readers its appliers use.
// Checked: the page reader never throws, a page it accepts, written again, reads back the same;
// and for every member of every payload the readers agree with each other: the optional forms
// with the plain ones, an integer read back from its own decimal text, text only from strings.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "onedrive/replica.h"

using namespace kestrova;
using nlohmann::json;

namespace {

json written_page(const onedrive::CloudPage& page) {
  json events = json::array();
  for (const auto& e : page.events) {
    events.push_back({{"entity_kind", e.entity_kind},
                      {"entity_id", e.entity_id},
                      {"revision", e.revision},
                      {"operation", e.operation},
                      {"payload", e.payload}});
  }
  return {{"events", std::move(events)},
          {"next_sequence", page.next_sequence},
          {"namespace", page.feed_namespace ? json(*page.feed_namespace) : json(nullptr)}};
}

void check_payload_member(const json& payload, const std::string& key) {
  // The readers take the appliers' literal member names; a name holding NUL cannot be one.
  if (key.find('\0') != std::string::npos) return;
  const char* name = key.c_str();
  const auto found = payload.find(key);
  const bool present = found != payload.end() && !found->is_null();
  const std::int64_t integer = onedrive::cloud_payload_integer(payload, name);
  const auto optional_integer = onedrive::cloud_payload_optional_integer(payload, name);
  if (optional_integer.has_value() != present) fuzz::fail("optional integer disagrees on presence: " + key);
  if (optional_integer && *optional_integer != integer) fuzz::fail("optional integer disagrees: " + key);
  if (integer != 0) {
    if (onedrive::cloud_payload_integer(json{{key, std::to_string(integer)}}, name) != integer ||
        onedrive::cloud_payload_integer(json{{key, integer}}, name) != integer) {
      fuzz::fail("an integer does not read back: " + key);
    }
  }
  const bool is_text = found != payload.end() && found->is_string();
  bool read_text = true;
  std::string text;
  try {
    text = onedrive::cloud_payload_text(payload, name);
  } catch (const onedrive::ReplicaError&) {
    read_text = false;
  }
  if (read_text != is_text) fuzz::fail("text read from a non-string, or refused from a string: " + key);
  const auto optional_text = onedrive::cloud_payload_optional_text(payload, name);
  if (optional_text.has_value() != is_text || (optional_text && *optional_text != text)) {
    fuzz::fail("optional text disagrees: " + key);
  }
  const auto real = onedrive::cloud_payload_optional_real(payload, name);
  if (real.has_value() != (found != payload.end() && found->is_number())) fuzz::fail("optional real disagrees: " + key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json value = json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto page = onedrive::read_cloud_page(value);
  if (!page.ok()) return 0;
  auto again = onedrive::read_cloud_page(written_page(page.value()));
  if (!again.ok()) fuzz::fail("a written page is refused: " + again.error().full_text());
  if (written_page(again.value()) != written_page(page.value())) fuzz::fail("a page reads back differently");
  for (const auto& event : page.value().events) {
    if (!event.payload.is_object()) {
      check_payload_member(event.payload, "revision");
      continue;
    }
    for (auto it = event.payload.begin(); it != event.payload.end(); ++it) check_payload_member(event.payload, it.key());
    check_payload_member(event.payload, "absent");
  }
  return 0;
}
