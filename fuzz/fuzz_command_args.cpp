// The command-argument decoder, for every command of the table. The first byte picks the
// command, the rest is the call's JSON payload. Checked: what decodes decodes again to the same
// bytes (the body sees a fixed point), and a refusal is always the "invalid args" text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_services.h"
#include "fuzz_support.h"
#include "shell/commands.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rows = commands::all_commands();
  const commands::CommandRow& row = rows[data[0] % rows.size()];
  if (commands::find_command(row.name) != &row) fuzz::fail("the table does not find its own row");
  const auto payload = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  if (payload.is_discarded()) return 0;

  const AppServices services;
  const auto first = commands::decode_arguments(row, payload, false, services, false);
  if (!first.ok) {
    if (first.failure.rfind("invalid args `", 0) != 0) fuzz::fail("an unexpected refusal: " + first.failure);
    return 0;
  }
  if (!first.args.is_object()) fuzz::fail("decoded arguments that are not an object");
  const auto again = commands::decode_arguments(row, first.args, false, services, false);
  if (!again.ok) {
    fuzz::fail(std::string(row.name) + ": decoded arguments refused on the second decode: " + again.failure +
               " (args " + first.args.dump() + ")");
  }
  if (again.args.dump() != first.args.dump()) {
    fuzz::fail(std::string(row.name) + ": the second decode changed " + first.args.dump() + " into " + again.args.dump());
  }
  return 0;
}
