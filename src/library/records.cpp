/*
 * Turns library records into JSON and reads a few of them back. A single record_fields template
 * per record names its keys once, and both output forms run through it: ObjectWriter appends text
 * directly, ValueBuilder fills an ordered_json object, so a change of key or order reaches both.
 * Nested lists come back into the same functions through the vector templates in the header. Input
 * goes the other way in two steps: parse_json_strict refuses repeated keys while parsing, then the
 * readers check type and range value by value and throw RecordDecodeError at the first mismatch.
 */
#include "library/records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json_text.h"

namespace kestrova {
namespace {

// Paths on Linux are bytes; a name that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes rather than failing the whole listing.
std::string string_json_text(std::string_view text) {
  std::string out;
  json_text::append_string(out, text);
  return out;
}

// The text form: appends each field to `out` as it comes.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: the constructor opens the object and the destructor
  // closes it, so the text is complete only once the writer is gone.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Each overload lets key() write the comma and the name, then appends the value to the string
  // key() returns. The overload is picked by the exact member type.
  void field(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  // A string literal passed as value would land here, because pointer to bool is a standard
  // conversion and beats the one to std::string. String values must arrive as std::string.
  void field(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void field(std::string_view name, const std::string& value) { key(name) += string_json_text(value); }
  void field(std::string_view name, const std::optional<std::string>& value) {
    key(name) += value ? string_json_text(*value) : "null";
  }
  void field(std::string_view name, const std::optional<std::int64_t>& value) {
    key(name) += value ? std::to_string(*value) : "null";
  }
  void field(std::string_view name, const std::optional<float>& value) {
    key(name) += value ? float_json_text(*value) : "null";
  }
  void field(std::string_view name, float value) { key(name) += float_json_text(value); }
  // For std::vector<float> this non-template overload wins over the Record template below, so
  // plain numbers do not go looking for a to_json_text of their own.
  void field(std::string_view name, const std::vector<float>& values) {
    std::string& out = key(name);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += float_json_text(values[i]);
    }
    out += ']';
  }
  template <typename Record>
  void field(std::string_view name, const std::vector<Record>& records) {
    // The list is built in a string of its own before it is appended, so nested writers do not
    // touch this writer's out_ or its comma state.
    key(name) += to_json_text(records);
  }

 private:
  // Writes the separator and the quoted name. The name goes in unescaped, so it must be plain text
  // without quotes, backslashes or control characters, as the literals in record_fields are.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }

  // Refers to the caller's string, which must outlive the writer because the destructor still
  // appends to it.
  std::string& out_;
  bool first_ = true;
};

// The value form: the same fields, in the same order, into an ordered_json object.
class ValueBuilder {
 public:
  // Public so that value_of can move the finished object out.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();

  void field(std::string_view name, std::int64_t v) { at(name) = v; }
  void field(std::string_view name, bool v) { at(name) = v; }
  // The bytes are stored as they are. Unlike the text form, replacing invalid UTF-8 is left to the
  // error handler given to dump(), and its default one throws.
  void field(std::string_view name, const std::string& v) { at(name) = v; }
  void field(std::string_view name, const std::optional<std::string>& v) {
    at(name) = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }
  void field(std::string_view name, const std::optional<std::int64_t>& v) {
    at(name) = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }
  void field(std::string_view name, const std::optional<float>& v) {
    at(name) = v ? float_json_value(*v) : nlohmann::ordered_json(nullptr);
  }
  void field(std::string_view name, const std::vector<float>& values) {
    // Stores an empty array first, so an empty vector gives [] and not null, then fills it in
    // place. The reference holds because no key is added during the loop; ordered_json keeps its
    // members in a vector, and a new one could move them.
    nlohmann::ordered_json& out = at(name) = nlohmann::ordered_json::array();
    for (float v : values) out.push_back(float_json_value(v));
  }
  template <typename Record>
  void field(std::string_view name, const std::vector<Record>& records) {
    at(name) = to_json_value(records);
  }

 private:
  // A new name is added at the end, which keeps the order of the field() calls. A name used twice
  // would overwrite here but appear twice in the text form, so names must be unique within a
  // record.
  nlohmann::ordered_json& at(std::string_view name) { return value[std::string(name)]; }
};

// Each record's fields, once, in their fixed order; `Fields` is either form above.
template <typename Fields>
void record_fields(Fields& f, const ImageRecord& r) {
  f.field("id", r.id);
  f.field("path", r.path);
  f.field("hash", r.hash);
  f.field("folder_id", r.folder_id);
  f.field("is_optimized", r.is_optimized);
  f.field("is_indexed", r.is_indexed);
  f.field("face_processed", r.face_processed);
  f.field("distance", r.distance);
  f.field("thumbnail_path", r.thumbnail_path);
  f.field("created_at", r.created_at);
  f.field("modified_at", r.modified_at);
}

template <typename Fields>
void record_fields(Fields& f, const VideoRecord& r) {
  f.field("id", r.id);
  f.field("path", r.path);
  f.field("hash", r.hash);
  f.field("folder_id", r.folder_id);
  f.field("is_indexed", r.is_indexed);
  f.field("thumbnail_path", r.thumbnail_path);
  f.field("created_at", r.created_at);
  f.field("modified_at", r.modified_at);
  f.field("duration", r.duration);
  f.field("face_processed", r.face_processed);
}

template <typename Fields>
void record_fields(Fields& f, const VideoListItem& r) {
  // Passes the same `f` on, so the video's fields land in this object instead of a nested one, and
  // match_timestamp_ms follows them.
  record_fields(f, r.video);
  f.field("match_timestamp_ms", r.match_timestamp_ms);
}

template <typename Fields>
void record_fields(Fields& f, const FolderRecord& r) {
  f.field("id", r.id);
  f.field("path", r.path);
  f.field("name", r.name);
  f.field("indexing_status", r.indexing_status);
  f.field("images_count", r.images_count);
  f.field("videos_count", r.videos_count);
  f.field("indexed_count", r.indexed_count);
  f.field("check_interval", r.check_interval);
  f.field("to_optimize", r.to_optimize);
  f.field("max_side_size", r.max_side_size);
  f.field("detect_faces", r.detect_faces);
  f.field("non_repeating_groups", r.non_repeating_groups);
}

template <typename Fields>
void record_fields(Fields& f, const GroupKeywordRecord& r) {
  f.field("id", r.id);
  f.field("group_id", r.group_id);
  f.field("keyword", r.keyword);
  f.field("vector", r.vector);
}

template <typename Fields>
void record_fields(Fields& f, const GroupRecord& r) {
  f.field("id", r.id);
  f.field("name", r.name);
  f.field("folder_id", r.folder_id);
  f.field("image_count", r.image_count);
  // Takes the Record template, so each keyword becomes a full object with its own vector; a group
  // without keywords gives [].
  f.field("keywords", r.keywords);
  f.field("start_timestamp", r.start_timestamp);
  f.field("end_timestamp", r.end_timestamp);
}

template <typename Fields>
void record_fields(Fields& f, const CollectionRecord& r) {
  f.field("id", r.id);
  f.field("name", r.name);
  f.field("folder_id", r.folder_id);
  f.field("images", r.images);
  f.field("videos", r.videos);
}

template <typename Fields>
void record_fields(Fields& f, const FaceRecord& r) {
  f.field("id", r.id);
  f.field("name", r.name);
  f.field("folder_id", r.folder_id);
  f.field("num_images", r.num_images);
}

template <typename Fields>
void record_fields(Fields& f, const FaceInfo& r) {
  // The same order as kFields in face_info_from_json, which also accepts the bare values as an
  // array. Change both together.
  f.field("frame_ms", r.frame_ms);
  f.field("id", r.id);
  f.field("face_id", r.face_id);
  f.field("image_id", r.image_id);
  f.field("x_start", r.x_start);
  f.field("y_start", r.y_start);
  f.field("x_end", r.x_end);
  f.field("y_end", r.y_end);
  f.field("embedding", r.embedding);
}

template <typename Record>
std::string text_of(const Record& r) {
  std::string out;
  {
    // The inner scope ends the writer before `out` is returned. Without it the closing brace could
    // be added after the string had already been moved into the result.
    ObjectWriter w(out);
    record_fields(w, r);
  }
  return out;
}

template <typename Record>
nlohmann::ordered_json value_of(const Record& r) {
  ValueBuilder b;
  record_fields(b, r);
  // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
  // would be copied.
  return std::move(b.value);
}

// --- reading helpers -----------------------------------------------------------------------------

std::string unexpected_text(const nlohmann::json& value) {
  // Describes the value found, for the first half of an "invalid type" message. Strings and
  // floating point numbers go through dump(), so a string shows with its quotes and escapes and
  // 1.0 stays `1.0`.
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

// Marked noreturn because read_i64 ends with this call and has no return value after it.
[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw RecordDecodeError(fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected));
}

std::int64_t read_i64(const nlohmann::json& value) {
  // is_number_integer() is true for unsigned numbers too, hence the second test. The parser stores
  // -7 as signed and 7 as unsigned, so ordinary positive ids take the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 is the largest value let through; 9223372036854775808 would turn
    // negative in the cast and is refused. A number with a fraction part, even 1.0, fails as a
    // wrong type.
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
  // Integers are accepted as well, which is needed to read back our own output: float_json_text
  // writes 1.0f as `1`.
  if (!value.is_number()) invalid_type(value, "f32");
  const double d = value.get<double>();
  // 1e39 is refused, as the largest float is about 3.4e38. Within the range the cast merely rounds
  // to the nearest float.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw RecordDecodeError(fmt::format("invalid value: floating point `{}`, expected f32", value.dump()));
  }
  return static_cast<float>(d);
}

std::vector<float> read_f32_list(const nlohmann::json& value) {
  // An empty array is valid and gives an empty list; one bad element refuses the whole list.
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(read_f32(item));
  return out;
}

// The position is the enum value: "cuda" at index 3 is InferenceBackend::Cuda. The order must
// match the enum, since both directions of the conversion cast between index and enumerator.
constexpr std::array<std::string_view, 5> kBackendNames = {"auto", "cpu", "coreml", "cuda", "directml"};

}  // namespace

std::string float_json_text(float value) {
  // JSON has no spelling for NaN or infinity, and to_chars would write `nan` or `inf`, which no
  // JSON parser has to accept.
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buffer{};
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // float, independent of the locale. That is far below 64 characters, so the error code needs no
  // check.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  return std::string(buffer.data(), end);
}

// Meant for real doubles. A float passed here is widened first, so 0.1f would come out as
// 0.10000000149011612 instead of 0.1.
std::string double_json_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  return std::string(buffer.data(), end);
}

nlohmann::ordered_json float_json_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest decimal prints as that same decimal.
  const std::string text = float_json_text(value);
  // Goes through the text because a direct cast of 0.1f gives the double 0.10000000149011612,
  // while parsing "0.1" gives the double that prints as 0.1. The text comes straight from
  // to_chars, so from_chars can parse it.
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::string_view inference_backend_name(InferenceBackend backend) {
  // The index is not checked, so `backend` must be one of the five enumerators. The view points at
  // a string literal and stays valid for the whole run.
  return kBackendNames[static_cast<std::size_t>(backend)];
}

// The templates are private to this file, so each record needs its own overload here. The vector
// template in the header calls these for its elements.
std::string to_json_text(const ImageRecord& r) { return text_of(r); }
std::string to_json_text(const VideoRecord& r) { return text_of(r); }
std::string to_json_text(const VideoListItem& r) { return text_of(r); }
std::string to_json_text(const FolderRecord& r) { return text_of(r); }
std::string to_json_text(const GroupKeywordRecord& r) { return text_of(r); }
std::string to_json_text(const GroupRecord& r) { return text_of(r); }
std::string to_json_text(const CollectionRecord& r) { return text_of(r); }
std::string to_json_text(const FaceRecord& r) { return text_of(r); }
std::string to_json_text(const FaceInfo& r) { return text_of(r); }

// FaceInfo has no overload in this group, so it can be written as text but not embedded as a
// value.
nlohmann::ordered_json to_json_value(const ImageRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const VideoRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const VideoListItem& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const FolderRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const GroupKeywordRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const GroupRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const CollectionRecord& r) { return value_of(r); }
nlohmann::ordered_json to_json_value(const FaceRecord& r) { return value_of(r); }

nlohmann::json parse_json_strict(std::string_view text) {
  // One set of keys per open object; the callback sees every key before its value.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      // A set is pushed for each object and dropped at its end, so keys are compared within one
      // object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
      case nlohmann::json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: open_objects.pop_back(); break;
      case nlohmann::json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          // Not an nlohmann exception, so it leaves parse() past the catch below with its own
          // message.
          throw RecordDecodeError(fmt::format("duplicate field `{}`", key));
        }
        break;
      }
      default: break;
    }
    // True keeps the parsed value; false would drop it from the result.
    return true;
  };
  try {
    // Empty input and anything but whitespace after the value are syntax errors too, and leave as
    // RecordDecodeError.
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    throw RecordDecodeError(e.what());
  }
}

FaceInfo face_info_from_json(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 9> kFields = {"frame_ms", "id",    "face_id", "image_id", "x_start",
                                                              "y_start",  "x_end", "y_end",   "embedding"};
  // Pointers into `value`, indexed like kFields, so the object and array forms share the reading
  // code below. A null pointer can remain at index 0 alone.
  std::array<const nlohmann::json*, 9> found{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) {
        // Absent is not the same as null: an explicit null is found, and read_i64 then refuses it.
        if (i == 0) continue;  // frame_ms is 0 when absent
        throw RecordDecodeError(fmt::format("missing field `{}`", kFields[i]));
      }
      found[i] = &*it;
    }
  } else if (value.is_array()) {
    // Values in an array are known by position alone, so frame_ms cannot be left out here: eight
    // elements are refused.
    if (value.size() != kFields.size()) {
      throw RecordDecodeError(fmt::format("invalid length {}, expected struct FaceInfo with 9 elements", value.size()));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) found[i] = &value[i];
  } else {
    invalid_type(value, "struct FaceInfo");
  }
  FaceInfo info;
  // Types are checked after all keys have been found, so an object with a bad id and no face_id
  // reports the missing field first.
  info.frame_ms = found[0] ? read_i64(*found[0]) : 0;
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

std::optional<InferenceBackend> inference_backend_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kBackendNames.size(); ++i) {
    // The match is exact and case-sensitive: "cpu" gives Cpu, "CPU" gives nullopt.
    if (kBackendNames[i] == name) return static_cast<InferenceBackend>(i);
  }
  return std::nullopt;
}

InferenceBackend inference_backend_from_json(const nlohmann::json& value) {
  if (!value.is_string()) invalid_type(value, "variant identifier");
  const auto& name = value.get_ref<const std::string&>();
  // The message below spells the names out, so a new backend means changing the enum,
  // kBackendNames and that text.
  if (auto backend = inference_backend_from_name(name)) return *backend;
  throw RecordDecodeError(
      fmt::format("unknown variant `{}`, expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`", name));
}

}  // namespace kestrova
