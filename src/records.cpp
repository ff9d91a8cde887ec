/*
 * Writes library records as JSON and reads face details and backend names back. Output has two
 * routes: to_json_text appends to a string through ObjectWriter, while to_json_value builds an
 * ordered_json tree; records that have both list the same keys in the same order, and both take
 * floats through their shortest decimal. For input, parse_json_strict turns text into a value and
 * refuses repeated keys, then the from_json functions check types and fill the result. Bad input
 * surfaces as RecordDecodeError.
 */
#include "records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace kestrova {
namespace {

// Paths on Linux are bytes; a name that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes rather than failing the whole listing.
std::string string_json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends one JSON object to a string it does not own. The constructor writes the opening brace
// and the destructor the closing one, so the text is complete only once the writer is gone. That
// is why the to_json_text functions keep it in an inner block that ends before the return.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would append a second closing brace to the same string.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator and the key, then returns the string so the caller can append the value.
  // Each call must be followed by exactly one value. The name is not escaped, so it must contain
  // no quotes, backslashes or control characters.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void field(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  void field(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  // Strings need a method of their own: a char pointer passed to field would convert to bool and
  // print true.
  void text(std::string_view name, std::string_view value) { key(name) += string_json_text(value); }
  // An empty optional writes null instead of dropping the key, so readers find the same keys in
  // every record. An optional holding an empty string writes "".
  void field(std::string_view name, const std::optional<std::string>& value) {
    key(name) += value ? string_json_text(*value) : "null";
  }
  void field(std::string_view name, const std::optional<std::int64_t>& value) {
    key(name) += value ? std::to_string(*value) : "null";
  }
  void field(std::string_view name, const std::optional<float>& value) {
    key(name) += value ? float_json_text(*value) : "null";
  }
  // A plain float passed to field would be ambiguous between the integer and bool overloads.
  void float_field(std::string_view name, float value) { key(name) += float_json_text(value); }
  // Non-finite elements become null and keep their place, so the length is unchanged: {1, NaN,
  // 0.5} gives [1,null,0.5].
  void floats(std::string_view name, const std::vector<float>& values) {
    std::string& out = key(name);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += float_json_text(values[i]);
    }
    out += ']';
  }
  // The text goes in as it stands, so it must already be one complete JSON value.
  void raw(std::string_view name, std::string_view json_text) { key(name) += json_text; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Shared by VideoRecord and VideoListItem, so a list item comes out as one flat object. A field
// added here belongs in add_video_fields too, at the same position.
void write_video_fields(ObjectWriter& w, const VideoRecord& r) {
  w.field("id", r.id);
  w.text("path", r.path);
  w.text("hash", r.hash);
  w.field("folder_id", r.folder_id);
  w.field("is_indexed", r.is_indexed);
  w.field("thumbnail_path", r.thumbnail_path);
  w.field("created_at", r.created_at);
  w.field("modified_at", r.modified_at);
  w.field("duration", r.duration);
  w.field("face_processed", r.face_processed);
}

// Both arms are spelled as ordered_json because the conditional operator needs a common type;
// absent values become null, as in ObjectWriter.
nlohmann::ordered_json optional_value(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_value(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Converts element by element through float_json_value. Pushing the float itself would widen it,
// and 0.1f would print as 0.10000000149011612.
nlohmann::ordered_json float_array_value(const std::vector<float>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (float v : values) out.push_back(float_json_value(v));
  return out;
}

// The tree counterpart of write_video_fields.
void add_video_fields(nlohmann::ordered_json& j, const VideoRecord& r) {
  j["id"] = r.id;
  j["path"] = r.path;
  j["hash"] = r.hash;
  j["folder_id"] = r.folder_id;
  j["is_indexed"] = r.is_indexed;
  j["thumbnail_path"] = optional_value(r.thumbnail_path);
  j["created_at"] = r.created_at;
  j["modified_at"] = r.modified_at;
  j["duration"] = r.duration;
  j["face_processed"] = r.face_processed;
}

// --- reading helpers -----------------------------------------------------------------------------

std::string unexpected_text(const nlohmann::json& value) {
  // Scalars are described with their value, so 7 gives "integer `7`"; arrays and objects give just
  // a word, which keeps their contents out of the message.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Marked noreturn because read_i64 ends with this call and has no return after it.
[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw RecordDecodeError(fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected));
}

// Accepts integers only; a float is refused even when whole, so 3.0 is an invalid type.
std::int64_t read_i64(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned values, so these are excluded here and get the
  // range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 passes; one more is refused, as the cast would otherwise turn it
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw RecordDecodeError(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  invalid_type(value, "i64");
}

// A JSON number that a 32-bit float can hold. A finite number beyond the float range would
// silently become infinity; it is refused instead.
float read_f32(const nlohmann::json& value) {
  if (!value.is_number()) invalid_type(value, "f32");
  const double d = value.get<double>();
  // The largest float is about 3.4e38, so 1e38 passes and 1e39 is refused. Very small numbers are
  // not refused: 1e-50 becomes 0.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw RecordDecodeError(fmt::format("invalid value: floating point `{}`, expected f32", value.dump()));
  }
  return static_cast<float>(d);
}

// One unsuitable item fails the whole list, so a result always has as many elements as the input.
std::vector<float> read_f32_list(const nlohmann::json& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(read_f32(item));
  return out;
}

// A name's position is its InferenceBackend value, since both lookups cast between the two.
// Reordering this list or the enum alone would swap backends; inference_backend_from_json repeats
// the names in its error text.
constexpr std::array<std::string_view, 5> kBackendNames = {"auto", "cpu", "coreml", "cuda", "directml"};

}  // namespace

std::string float_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  return std::string(buffer.data(), end);
}

std::string double_json_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  return std::string(buffer.data(), end);
}

// Goes from float to decimal text and back to double: 0.1f becomes "0.1", then the double 0.1,
// rather than the longer value a direct cast would give. Non-finite values become null.
nlohmann::ordered_json float_json_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest decimal prints as that same decimal.
  const std::string text = float_json_text(value);
  // The text was just written by to_chars, so it parses in full and the result needs no check.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// The value is used as an index without a range check, so it must be one of the five named
// backends.
std::string_view inference_backend_name(InferenceBackend backend) {
  return kBackendNames[static_cast<std::size_t>(backend)];
}

// Keys appear in the order of the calls. A new field belongs in the matching to_json_value as
// well, or the two outputs would differ.
std::string to_json_text(const ImageRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.text("path", r.path);
    w.text("hash", r.hash);
    w.field("folder_id", r.folder_id);
    w.field("is_optimized", r.is_optimized);
    w.field("is_indexed", r.is_indexed);
    w.field("face_processed", r.face_processed);
    w.field("distance", r.distance);
    w.field("thumbnail_path", r.thumbnail_path);
    w.field("created_at", r.created_at);
    w.field("modified_at", r.modified_at);
  }
  return out;
}

std::string to_json_text(const VideoRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    write_video_fields(w, r);
  }
  return out;
}

std::string to_json_text(const VideoListItem& r) {
  std::string out;
  {
    ObjectWriter w(out);
    write_video_fields(w, r.video);
    // Follows the video's own keys in the same object; null when the item has no match time.
    w.field("match_timestamp_ms", r.match_timestamp_ms);
  }
  return out;
}

std::string to_json_text(const FolderRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.text("path", r.path);
    w.field("name", r.name);
    w.text("indexing_status", r.indexing_status);
    w.field("images_count", r.images_count);
    w.field("videos_count", r.videos_count);
    w.field("indexed_count", r.indexed_count);
    w.field("check_interval", r.check_interval);
    w.field("to_optimize", r.to_optimize);
    w.field("max_side_size", r.max_side_size);
    w.field("detect_faces", r.detect_faces);
    w.field("non_repeating_groups", r.non_repeating_groups);
  }
  return out;
}

std::string to_json_text(const GroupKeywordRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.field("group_id", r.group_id);
    w.text("keyword", r.keyword);
    w.floats("vector", r.vector);
  }
  return out;
}

std::string to_json_text(const GroupRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.text("name", r.name);
    w.field("folder_id", r.folder_id);
    w.field("image_count", r.image_count);
    // Nested records are rendered to their own text first and spliced in with raw; text() would
    // quote and escape them into a string.
    w.raw("keywords", to_json_text(r.keywords));
    w.field("start_timestamp", r.start_timestamp);
    w.field("end_timestamp", r.end_timestamp);
  }
  return out;
}

std::string to_json_text(const CollectionRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.text("name", r.name);
    w.field("folder_id", r.folder_id);
    w.raw("images", to_json_text(r.images));
    w.raw("videos", to_json_text(r.videos));
  }
  return out;
}

std::string to_json_text(const FaceRecord& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("id", r.id);
    w.text("name", r.name);
    w.field("folder_id", r.folder_id);
    w.field("num_images", r.num_images);
  }
  return out;
}

// Writes the nine keys face_info_from_json requires, in the order of its kFields. A non-finite
// coordinate or embedding element is written as null, which read_f32 refuses on the way back.
std::string to_json_text(const FaceInfo& r) {
  std::string out;
  {
    ObjectWriter w(out);
    w.field("frame_ms", r.frame_ms);
    w.field("id", r.id);
    w.field("face_id", r.face_id);
    w.field("image_id", r.image_id);
    w.float_field("x_start", r.x_start);
    w.float_field("y_start", r.y_start);
    w.float_field("x_end", r.x_end);
    w.float_field("y_end", r.y_end);
    w.floats("embedding", r.embedding);
  }
  return out;
}

// ordered_json keeps insertion order, where plain json would sort the keys by name. Strings are
// stored with their bytes as given, so invalid UTF-8 is dealt with when the tree is dumped, unlike
// in the text route, which replaces it at once.
nlohmann::ordered_json to_json_value(const ImageRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["path"] = r.path;
  j["hash"] = r.hash;
  j["folder_id"] = r.folder_id;
  j["is_optimized"] = r.is_optimized;
  j["is_indexed"] = r.is_indexed;
  j["face_processed"] = r.face_processed;
  j["distance"] = r.distance ? float_json_value(*r.distance) : nlohmann::ordered_json(nullptr);
  j["thumbnail_path"] = optional_value(r.thumbnail_path);
  j["created_at"] = r.created_at;
  j["modified_at"] = r.modified_at;
  return j;
}

nlohmann::ordered_json to_json_value(const VideoRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  add_video_fields(j, r);
  return j;
}

// Stays flat like the text form: the match time is added beside the video's keys, not around them.
nlohmann::ordered_json to_json_value(const VideoListItem& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  add_video_fields(j, r.video);
  j["match_timestamp_ms"] = optional_value(r.match_timestamp_ms);
  return j;
}

nlohmann::ordered_json to_json_value(const FolderRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["path"] = r.path;
  j["name"] = optional_value(r.name);
  j["indexing_status"] = r.indexing_status;
  j["images_count"] = r.images_count;
  j["videos_count"] = r.videos_count;
  j["indexed_count"] = r.indexed_count;
  j["check_interval"] = r.check_interval;
  j["to_optimize"] = r.to_optimize;
  j["max_side_size"] = r.max_side_size;
  j["detect_faces"] = r.detect_faces;
  j["non_repeating_groups"] = r.non_repeating_groups;
  return j;
}

nlohmann::ordered_json to_json_value(const GroupKeywordRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["group_id"] = r.group_id;
  j["keyword"] = r.keyword;
  j["vector"] = float_array_value(r.vector);
  return j;
}

nlohmann::ordered_json to_json_value(const GroupRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["folder_id"] = r.folder_id;
  j["image_count"] = r.image_count;
  // Nested lists are attached as trees, so no JSON text is embedded as a string.
  j["keywords"] = to_json_value(r.keywords);
  j["start_timestamp"] = optional_value(r.start_timestamp);
  j["end_timestamp"] = optional_value(r.end_timestamp);
  return j;
}

nlohmann::ordered_json to_json_value(const CollectionRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["folder_id"] = r.folder_id;
  j["images"] = to_json_value(r.images);
  j["videos"] = to_json_value(r.videos);
  return j;
}

nlohmann::ordered_json to_json_value(const FaceRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["folder_id"] = r.folder_id;
  j["num_images"] = r.num_images;
  return j;
}

// Parses one complete JSON text, refusing trailing content and repeated keys. The parser alone
// would accept a repeated key and keep a single value for it, so the callback tracks the names.
// {"a":1,"a":2} throws, while {"a":{"x":1},"b":{"x":2}} passes because each object has its own
// set.
nlohmann::json parse_json_strict(std::string_view text) {
  // One set of keys per open object; the callback sees every key before its value.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      // Start and end events pair up, so the last set belongs to the innermost open object and is
      // there whenever a key arrives.
      case nlohmann::json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: open_objects.pop_back(); break;
      case nlohmann::json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // insert reports false when the name is already in the set.
        if (!open_objects.back().insert(key).second) {
          throw RecordDecodeError(fmt::format("duplicate field `{}`", key));
        }
        break;
      }
      default: break;
    }
    // Returning false would drop the value from the result; duplicates are reported by throwing
    // instead.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw RecordDecodeError(e.what());
  }
}

// Accepts an object with the nine keys in any order, or an array of nine values in kFields order.
// There are no defaults: a missing key throws, and a null value fails its type check. Extra keys
// in an object are ignored.
FaceInfo face_info_from_json(const nlohmann::json& value) {
  // The order fixes both the array layout and the indexes into found below, so a change here must
  // be carried through to those reads.
  static constexpr std::array<std::string_view, 9> kFields = {"frame_ms", "id",    "face_id", "image_id", "x_start",
                                                              "y_start",  "x_end", "y_end",   "embedding"};
  // Points into the caller's value without copying. Each branch that does not throw fills all nine
  // entries before they are read.
  std::array<const nlohmann::json*, 9> found{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) throw RecordDecodeError(fmt::format("missing field `{}`", kFields[i]));
      found[i] = &*it;
    }
  } else if (value.is_array()) {
    // The length must match exactly, as positions are the only link to the fields; the 9 in the
    // message is written by hand.
    if (value.size() != kFields.size()) {
      throw RecordDecodeError(fmt::format("invalid length {}, expected struct FaceInfo with 9 elements", value.size()));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) found[i] = &value[i];
  } else {
    invalid_type(value, "struct FaceInfo");
  }
  FaceInfo info;
  info.frame_ms = read_i64(*found[0]);
  info.id = read_i64(*found[1]);
  info.face_id = read_i64(*found[2]);
  info.image_id = read_i64(*found[3]);
  info.x_start = read_f32(*found[4]);
  info.y_start = read_f32(*found[5]);
  info.x_end = read_f32(*found[6]);
  info.y_end = read_f32(*found[7]);
  info.embedding = read_f32_list(*found[8]);
  return info;
}

// The match is exact and case-sensitive: "cuda" is found at index 3 and gives the enumerator with
// value 3, while "CUDA" gives nullopt.
std::optional<InferenceBackend> inference_backend_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kBackendNames.size(); ++i) {
    if (kBackendNames[i] == name) return static_cast<InferenceBackend>(i);
  }
  return std::nullopt;
}

// Unlike the lookup by name, this throws on an unknown backend. A value that is not a string is
// reported as a wrong type before any lookup.
InferenceBackend inference_backend_from_json(const nlohmann::json& value) {
  if (!value.is_string()) invalid_type(value, "variant identifier");
  const auto& name = value.get_ref<const std::string&>();
  if (auto backend = inference_backend_from_name(name)) return *backend;
  throw RecordDecodeError(
      fmt::format("unknown variant `{}`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`", name));
}

}  // namespace kestrova
