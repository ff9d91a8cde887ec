// The strict JSON readers, compared with each other: the records reader (library), the base
// reader behind the cloud and vault records, and the MCP reader. Where they overlap they must
// accept the same texts and read the same values; the MCP reader also refuses nesting deeper
// than its bound. Accepted values go through the record readers, whose only failure is a
// RecordDecodeError, and a FaceInfo that reads writes a text that reads back to the same values.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "fuzz_support.h"
#include "library/records.h"
#include "mcp/local_mcp.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<nlohmann::json> records;
  std::string records_error;
  try {
    records = parse_json_strict(text);
  } catch (const RecordDecodeError& e) {
    records_error = e.what();
  }
  const auto base = strict_json::parse(text);
  const auto mcp = local_mcp::parse_json_strict(text);

  if (records.has_value() != base.ok()) {
    fuzz::fail("the records and base readers disagree: " +
               (records ? "base refused: " + base.error().message() : "records refused: " + records_error));
  }
  if (records && records->dump() != base->dump()) fuzz::fail("the records and base readers read different values");
  if (local_mcp::json_nesting_within(text, local_mcp::kMaxJsonDepth)) {
    if (records.has_value() != mcp.ok()) {
      fuzz::fail("the records and MCP readers disagree: " +
                 (records ? "MCP refused: " + mcp.error().full_text() : "records refused: " + records_error));
    }
    if (records && records->dump() != mcp->dump()) fuzz::fail("the records and MCP readers read different values");
  } else if (mcp) {
    fuzz::fail("the MCP reader accepted nesting beyond its bound");
  }
  if (!records) return 0;

  try {
    const FaceInfo face = face_info_from_json(*records);
    const std::string written = to_json_text(face);
    const FaceInfo again = face_info_from_json(parse_json_strict(written));
    // Compared as numbers: a float -0 is written "-0", which reads back as the integer 0.
    const bool same = again.frame_ms == face.frame_ms && again.id == face.id && again.face_id == face.face_id &&
                      again.image_id == face.image_id && again.x_start == face.x_start &&
                      again.y_start == face.y_start && again.x_end == face.x_end && again.y_end == face.y_end &&
                      again.embedding == face.embedding;
    if (!same) fuzz::fail("a FaceInfo that does not read back as written: " + written);
  } catch (const RecordDecodeError&) {
  }
  try {
    const InferenceBackend backend = inference_backend_from_json(*records);
    if (inference_backend_from_name(inference_backend_name(backend)) != backend) fuzz::fail("a backend name that does not read back");
  } catch (const RecordDecodeError&) {
  }
  return 0;
}
