// The JSON form of the library records that several subsystems return (images, videos, folders,
// groups, collections, people), and the strict readers for the few records and names that come
// back in.
//
// Writing: every record is one JSON object whose snake_case keys come in a fixed order and are
// always present (an absent optional is null). 32-bit floats are written in their shortest
// round-trip form; NaN and infinities are written as null. `to_json_text` gives that exact
// text; `to_json_value` gives an nlohmann::ordered_json with the same keys in the same order
// for callers that embed a record in a larger value.
//
// Reading: JSON that comes from outside is parsed with `parse_json_strict`, which refuses
// duplicate keys instead of keeping the last one silently; the record readers then refuse wrong
// types, missing fields and numbers that do not fit the field, with serde-style messages that
// name what was expected ("invalid type: string \"x\", expected i64", "missing field `id`").
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova {

struct ImageRecord {
  std::int64_t id = 0;
  std::string path;
  std::string hash;
  std::int64_t folder_id = 0;
  bool is_optimized = false;
  bool is_indexed = false;
  bool face_processed = false;
  std::optional<float> distance;  // search results only
  std::optional<std::string> thumbnail_path;
  std::int64_t created_at = 0;   // Unix seconds
  std::int64_t modified_at = 0;  // Unix seconds
};

struct VideoRecord {
  std::int64_t id = 0;
  std::string path;
  std::string hash;
  std::int64_t folder_id = 0;
  bool is_indexed = false;
  std::optional<std::string> thumbnail_path;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::int64_t duration = 0;  // whole seconds
  bool face_processed = false;
};

// The ten keys of VideoRecord at the top level, then match_timestamp_ms.
struct VideoListItem {
  VideoRecord video;
  std::optional<std::int64_t> match_timestamp_ms;
};

struct FolderRecord {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> name;
  std::string indexing_status;
  std::int64_t images_count = 0;
  std::int64_t videos_count = 0;
  std::int64_t indexed_count = 0;
  std::int64_t check_interval = 0;
  bool to_optimize = false;
  std::int64_t max_side_size = 0;
  bool detect_faces = false;
  bool non_repeating_groups = false;
};

struct GroupKeywordRecord {
  std::int64_t id = 0;
  std::int64_t group_id = 0;
  std::string keyword;
  std::vector<float> vector;
};

struct GroupRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t folder_id = 0;
  std::int64_t image_count = 0;
  std::vector<GroupKeywordRecord> keywords;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
};

struct CollectionRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t folder_id = 0;
  std::vector<ImageRecord> images;
  std::vector<VideoRecord> videos;
};

struct FaceRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t folder_id = 0;
  std::int64_t num_images = 0;
};

struct FaceInfo {
  std::int64_t frame_ms = 0;
  std::int64_t id = 0;
  std::int64_t face_id = 0;
  std::int64_t image_id = 0;
  float x_start = 0;
  float y_start = 0;
  float x_end = 0;
  float y_end = 0;
  std::vector<float> embedding;
};

enum class InferenceBackend { Auto = 0, Cpu = 1, CoreMl = 2, Cuda = 3, DirectMl = 4 };

// --- writing -------------------------------------------------------------------------------------

std::string to_json_text(const ImageRecord& record);
std::string to_json_text(const VideoRecord& record);
std::string to_json_text(const VideoListItem& record);
std::string to_json_text(const FolderRecord& record);
std::string to_json_text(const GroupKeywordRecord& record);
std::string to_json_text(const GroupRecord& record);
std::string to_json_text(const CollectionRecord& record);
std::string to_json_text(const FaceRecord& record);
std::string to_json_text(const FaceInfo& record);

// A list is a JSON array of single records, in the order given.
template <typename Record>
std::string to_json_text(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += to_json_text(records[i]);
  }
  out += ']';
  return out;
}

nlohmann::ordered_json to_json_value(const ImageRecord& record);
nlohmann::ordered_json to_json_value(const VideoRecord& record);
nlohmann::ordered_json to_json_value(const VideoListItem& record);
nlohmann::ordered_json to_json_value(const FolderRecord& record);
nlohmann::ordered_json to_json_value(const GroupKeywordRecord& record);
nlohmann::ordered_json to_json_value(const GroupRecord& record);
nlohmann::ordered_json to_json_value(const CollectionRecord& record);
nlohmann::ordered_json to_json_value(const FaceRecord& record);
template <typename Record>
nlohmann::ordered_json to_json_value(const std::vector<Record>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(to_json_value(record));
  return out;
}

// The shortest decimal text that reads back as the same float ("0.1" for 0.1f); "null" for NaN
// and infinities. The double form is what a JSON value should hold so that it prints the same.
std::string float_json_text(float value);
nlohmann::ordered_json float_json_value(float value);
std::string double_json_text(double value);

std::string_view inference_backend_name(InferenceBackend backend);

// --- reading -------------------------------------------------------------------------------------

// A refused JSON input; the message says what was expected.
class RecordDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// nlohmann::json::parse that also refuses an object with the same key twice
// ("duplicate field `k`"). Syntax errors are reported with the parser's message.
nlohmann::json parse_json_strict(std::string_view text);

// The nine recognised keys (any other key is skipped; frame_ms is 0 when absent), or an array of nine
// values in field order.
FaceInfo face_info_from_json(const nlohmann::json& value);

// Exactly one of "auto", "cpu", "coreml", "cuda", "directml".
InferenceBackend inference_backend_from_json(const nlohmann::json& value);
std::optional<InferenceBackend> inference_backend_from_name(std::string_view name);

}  // namespace kestrova
