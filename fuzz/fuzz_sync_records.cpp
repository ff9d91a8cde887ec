// The index service's answers to the sync pass: the command pull and the push acknowledgement.
// The first byte picks the reader, the rest is the body. Checked: a reader never throws, accepts
// only what the base strict reader accepts, and what it accepts, written again, reads back the same.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "fuzz_support.h"
#include "sync/sync_protocol.h"

using namespace kestrova;

namespace {

// Reads the body, rebuilds it as JSON from the decoded fields, reads that and compares the two
// results. A refused body ends the check without a finding.
void pull_round_trip(std::string_view body) {
  auto read = sync::read_library_command_pull_response(body);
  if (!read.ok()) return;
  // The check runs one way only: the strict reader may accept JSON that is no command pull, but
  // not the reverse.
  if (!strict_json::parse(body).ok()) fuzz::fail("a command pull accepted that the strict reader refuses");
  // Starting from an empty array keeps "commands" an array in the written text even when the pull
  // held no commands.
  nlohmann::json written = {{"commands", nlohmann::json::array()}};
  for (const auto& command : read.value().commands) written["commands"].push_back(sync::remote_library_command_json(command));
  // An absent generation is written as an explicit null, and must come back as absent.
  written["remote_generation"] =
      read.value().remote_generation ? nlohmann::json(*read.value().remote_generation) : nlohmann::json(nullptr);
  const std::string text = written.dump();
  auto again = sync::read_library_command_pull_response(text);
  if (!again.ok()) fuzz::fail("a written command pull is refused: " + again.error().full_text());
  if (again.value().remote_generation != read.value().remote_generation) fuzz::fail("the generation changed");
  // The sizes must match before the loop, which indexes both lists by the first one's length.
  if (again.value().commands.size() != read.value().commands.size()) fuzz::fail("the command count changed");
  for (std::size_t i = 0; i < read.value().commands.size(); ++i) {
    // Commands are compared through their serialized text, so a difference shows only if
    // remote_library_command_text writes it.
    if (sync::remote_library_command_text(again.value().commands[i]) !=
        sync::remote_library_command_text(read.value().commands[i])) {
      fuzz::fail("a command reads back differently: " + text);
    }
  }
}

// The same round trip for the acknowledgement, with the decoded fields compared directly.
void push_round_trip(std::string_view body) {
  auto read = sync::read_push_response(body);
  if (!read.ok()) return;
  if (!strict_json::parse(body).ok()) fuzz::fail("a push answer accepted that the strict reader refuses");
  const nlohmann::json written = {{"acknowledged_event_ids", read.value().acknowledged_event_ids},
                                  {"sequence", read.value().sequence}};
  auto again = sync::read_push_response(written.dump());
  if (!again.ok()) fuzz::fail("a written push answer is refused: " + again.error().full_text());
  if (again.value().acknowledged_event_ids != read.value().acknowledged_event_ids ||
      again.value().sequence != read.value().sequence) {
    fuzz::fail("a push answer reads back differently: " + written.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this return there would be no selector byte to read, and size - 1 would wrap around to
  // a huge length.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Only the parity of the byte counts: '0' (48) goes to the pull reader, '1' (49) to the push
  // reader.
  if (data[0] % 2 == 0) {
    pull_round_trip(body);
  } else {
    push_round_trip(body);
  }
  return 0;
}
