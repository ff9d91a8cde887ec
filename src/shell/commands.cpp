/*
 * Checks the arguments of a call against its table row and runs the body registered for that
 * command. Dispatcher::execute first has decode_arguments walk the row's parameters: injected
 * kinds are tested for presence in AppServices, the others are looked up in the payload and passed
 * through decode_value to the small check functions or the record reader. Each check returns a
 * reason text, empty for success, and the first reason found becomes the failure answer. Bodies
 * sit in an array indexed by row position, so a body must be added before its command can do more
 * than refuse.
 */
#include "shell/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/types.h"

namespace kestrova::commands {
namespace {

using nlohmann::json;

// ---- the JSON reader's descriptions of what it found ------------------------------------------

// Text as a debug-quoted string: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control character test, so
  // UTF-8 text passes through unchanged.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip form, always with a decimal point or an exponent ("1.0", "1.5", "1e20").
std::string float_text(double value) {
  // NaN and the infinities are handled first because their text has neither a point nor an
  // exponent mark, and the last step would append ".0" to it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // to_chars writes 1e+20, and dropping the plus gives 1e20. A negative exponent keeps its sign.
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  // A whole number such as 3.0 comes out of to_chars as "3"; the suffix keeps it recognisable as
  // floating point in the message.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The JSON library stores integers as signed or unsigned, and both are described with the same
// word. Arrays and objects are named by kind alone, so their contents do not end up in a message.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// For a value of the wrong JSON kind, such as a string where a number is needed; invalid_value is
// for the right kind with an unacceptable content, such as 300 for a u8.
std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

// A reason, or empty when the value is acceptable.
using Reason = std::string;

// Takes any integer within min to max and refuses floats, even whole ones: 3.0 is an invalid type.
// The max must not be negative, since it is cast to unsigned for the first comparison.
Reason check_signed(const json& v, std::int64_t min, std::int64_t max, std::string_view name) {
  // This test has to come first, because is_number_integer is also true for unsigned values. Read
  // as signed, 9223372036854775808 would wrap to a negative number and pass as an i64.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return invalid_value(v, name);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) return invalid_value(v, name);
    return {};
  }
  return invalid_type(v, name);
}

Reason check_i64(const json& v) {
  return check_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}
Reason check_i32(const json& v) {
  return check_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
}
Reason check_u8(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 255 ? invalid_value(v, "u8") : Reason{};
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n < 0 || n > 255 ? invalid_value(v, "u8") : Reason{};
  }
  return invalid_type(v, "u8");
}
Reason check_text(const json& v) { return v.is_string() ? Reason{} : invalid_type(v, "a string"); }
Reason check_flag(const json& v) { return v.is_boolean() ? Reason{} : invalid_type(v, "a boolean"); }
// Integers are accepted too, and the value is copied as it stands, so a body may find 5 stored as
// an integer where the field is called f64.
Reason check_f64(const json& v) { return v.is_number() ? Reason{} : invalid_type(v, "f64"); }

// Stops at the first bad element and returns its reason without a position. An empty array passes.
Reason check_list(const json& v, Reason (*element)(const json&)) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& e : v) {
    if (auto r = element(e); !r.empty()) return r;
  }
  return {};
}

Reason check_pair(const json& v) {
  constexpr std::string_view kPair = "a tuple of size 2";
  if (!v.is_array()) return invalid_type(v, kPair);
  // Elements are checked before the length, so ["a"] is reported as a string where i64 was
  // expected, not as too short. Anything after the second element is left unread, and the length
  // test then refuses it.
  for (std::size_t i = 0; i < v.size() && i < 2; ++i) {
    if (auto r = check_i64(v[i]); !r.empty()) return r;
  }
  if (v.size() < 2) return fmt::format("invalid length {}, expected {}", v.size(), kPair);
  if (v.size() > 2) return fmt::format("invalid length {}, expected fewer elements in array", v.size());
  return {};
}

Reason check_channel(const json& v) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  constexpr std::string_view kExpected = "a string in the `__CHANNEL__:ID` format";
  if (!v.is_string()) return invalid_type(v, kExpected);
  const auto& text = v.get_ref<const std::string&>();
  // The prefix has 12 characters, so a text of 12 or fewer cannot carry an id; "__CHANNEL__:"
  // alone fails here.
  if (text.size() <= kPrefix.size() || text.compare(0, kPrefix.size(), kPrefix) != 0) return invalid_value(v, kExpected);
  std::uint64_t id = 0;
  const char* begin = text.data() + kPrefix.size();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // Both tests are needed: ec catches a missing number or one too large for 64 bits, and ptr
  // catches trailing characters, as in "__CHANNEL__:42x". The parsed id is dropped; the original
  // string is what goes into the args.
  if (ec != std::errc() || ptr != end) return invalid_value(v, kExpected);
  return {};
}

// ---- records ----------------------------------------------------------------------------------

enum class FieldKind { Text, OptionalText, Flag, OptionalFlag, F64, OptionalBytes, Enum, OptionalEnum };

// The variants matter only for the two enum kinds and stay empty for the rest.
struct Field {
  std::string_view name;
  FieldKind kind;
  std::span<const std::string_view> variants = {};
};

// The order of fields is significant: the array form assigns values by position, and missing
// fields are reported in this order.
struct Record {
  std::string_view name;  // as the reader names it: "struct AppSettings"
  std::span<const Field> fields;
};

constexpr std::string_view kInferenceBackends[] = {"auto", "cpu", "coreml", "cuda", "directml"};
// Reordering or inserting entries changes the meaning of settings sent as an array. The two
// optional fields may be absent or null; the other five must be present.
constexpr Field kAppSettingsFields[] = {
    {"local_inference_backend", FieldKind::OptionalEnum, kInferenceBackends},
    {"cloud_sync_enabled", FieldKind::Flag},
    {"remote_media_access_enabled", FieldKind::OptionalFlag},
    {"use_local_search", FieldKind::Flag},
    {"use_local_indexing", FieldKind::Flag},
    {"use_local_face_detection", FieldKind::Flag},
    {"gallery_size", FieldKind::Text},
};
constexpr Record kAppSettings{"struct AppSettings", kAppSettingsFields};

constexpr std::string_view kWatermarkTypes[] = {"text", "image"};
constexpr std::string_view kWatermarkModes[] = {"position", "tiled"};
constexpr std::string_view kWatermarkPositions[] = {"top_left",      "top_center",    "top_right",
                                                    "middle_left",   "middle_center", "middle_right",
                                                    "bottom_left",   "bottom_center", "bottom_right"};
// Each field is checked alone. Whether image_data is present for the image type, or whether
// opacity lies in a sensible range, is not decided here and is left to the body.
constexpr Field kWatermarkInputFields[] = {
    {"name", FieldKind::Text},
    {"watermark_type", FieldKind::Enum, kWatermarkTypes},
    {"text_content", FieldKind::OptionalText},
    {"text_color", FieldKind::OptionalText},
    {"image_data", FieldKind::OptionalBytes},
    {"image_format", FieldKind::OptionalText},
    {"mode", FieldKind::Enum, kWatermarkModes},
    {"position", FieldKind::Enum, kWatermarkPositions},
    {"tile_spacing_x", FieldKind::F64},
    {"tile_spacing_y", FieldKind::F64},
    {"size_percent", FieldKind::F64},
    {"opacity", FieldKind::F64},
    {"rotation", FieldKind::F64},
    {"margin_percent", FieldKind::F64},
};
constexpr Record kCreateWatermarkInput{"struct CreateWatermarkInput", kWatermarkInputFields};

bool field_optional(FieldKind kind) {
  return kind == FieldKind::OptionalText || kind == FieldKind::OptionalFlag || kind == FieldKind::OptionalBytes ||
         kind == FieldKind::OptionalEnum;
}

Reason check_enum(const json& v, std::span<const std::string_view> variants) {
  if (!v.is_string()) return invalid_type(v, "string or map");
  const auto& text = v.get_ref<const std::string&>();
  for (auto variant : variants) {
    if (text == variant) return {};
  }
  std::string expected;
  // Two choices are worded differently from longer lists: "gif" as a watermark type gives
  // "expected `text` or `image`", while an unknown inference backend gives "expected one of" and
  // all five names.
  if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

Reason check_field(const Field& field, const json& v) {
  // Null is settled before the switch, which lets each optional kind share a case with its
  // required twin. For a required field null goes on to the check and fails as an invalid type.
  if (field_optional(field.kind) && v.is_null()) return {};
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::OptionalText: return check_text(v);
    case FieldKind::Flag:
    case FieldKind::OptionalFlag: return check_flag(v);
    case FieldKind::F64: return check_f64(v);
    case FieldKind::OptionalBytes: return check_list(v, check_u8);
    case FieldKind::Enum:
    case FieldKind::OptionalEnum: return check_enum(v, field.variants);
  }
  return {};
}

// Object form: fields are read in the object's key order (a type error is reported as met),
// then missing required fields in declaration order. Array form: fields in declaration order.
Reason decode_record(const Record& record, const json& v, json& out) {
  out = json::object();
  const std::size_t count = record.fields.size();
  if (v.is_object()) {
    // This pass only looks for type errors, so they win over missing fields: {"gallery_size": 5}
    // is reported as a wrong type although cloud_sync_enabled is missing too. Keys that match no
    // field are ignored.
    for (const auto& [key, value] : v.items()) {
      for (const auto& field : record.fields) {
        if (field.name != key) continue;
        if (auto r = check_field(field, value); !r.empty()) return r;
      }
    }
    // The result is built from the record's fields and not from the input, so unknown keys are
    // dropped and each optional field is present, as null if it was not sent.
    for (const auto& field : record.fields) {
      auto it = v.find(std::string(field.name));
      if (it == v.end()) {
        if (!field_optional(field.kind)) return fmt::format("missing field `{}`", field.name);
        out[std::string(field.name)] = nullptr;
      } else {
        out[std::string(field.name)] = *it;
      }
    }
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& field = record.fields[i];
      // For settings sent as [null, true], position 2 is optional and becomes null, and position 3
      // is required, giving "invalid length 3, expected struct AppSettings with 7 elements".
      if (i >= v.size()) {
        if (!field_optional(field.kind)) {
          return fmt::format("invalid length {}, expected {} with {} elements", i, record.name, count);
        }
        out[std::string(field.name)] = nullptr;
        continue;
      }
      if (auto r = check_field(field, v[i]); !r.empty()) return r;
      out[std::string(field.name)] = v[i];
    }
    if (v.size() > count) return fmt::format("invalid length {}, expected fewer elements in array", v.size());
    return {};
  }
  return invalid_type(v, record.name);
}

bool is_injected(Kind kind) {
  return kind == Kind::App || kind == Kind::State || kind == Kind::SyncHandle || kind == Kind::Queue;
}

// AnyJson is left out on purpose of the protocol: it must be present, though null is a valid value
// for it. A new optional kind has to be listed here, or leaving it out will fail as a missing key.
bool is_optional(Kind kind) {
  return kind == Kind::OptionalText || kind == Kind::OptionalInteger || kind == Kind::OptionalFlag ||
         kind == Kind::OptionalIntegerList || kind == Kind::OptionalChannel;
}

// Checks one present, non-null (or null for required kinds) value; fills `out`.
Reason decode_value(Kind kind, const json& v, json& out) {
  Reason r;
  switch (kind) {
    case Kind::Text:
    case Kind::OptionalText: r = check_text(v); break;
    case Kind::Integer:
    case Kind::OptionalInteger: r = check_i64(v); break;
    case Kind::SmallInteger: r = check_i32(v); break;
    case Kind::Flag:
    case Kind::OptionalFlag: r = check_flag(v); break;
    case Kind::IntegerList:
    case Kind::OptionalIntegerList: r = check_list(v, check_i64); break;
    case Kind::PairList: r = check_list(v, check_pair); break;
    case Kind::AnyJson: break;
    // The two record kinds return directly because decode_record has already filled the output;
    // falling through would overwrite its completed object with the raw input.
    case Kind::AppSettings: return decode_record(kAppSettings, v, out);
    case Kind::CreateWatermarkInput: return decode_record(kCreateWatermarkInput, v, out);
    case Kind::OptionalChannel: r = check_channel(v); break;
    default: break;
  }
  if (r.empty()) out = v;
  return r;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool injected_present(Kind kind, const AppServices& services) {
  switch (kind) {
    case Kind::App: return true;  // the calling web view's application handle never fails
    case Kind::State: return services.state != nullptr;
    case Kind::SyncHandle: return services.sync != nullptr;
    case Kind::Queue: return services.queue != nullptr;
    default: return true;
  }
}

// Valid only for a reference to an element of the table itself, as find_command returns. For a
// copied row the pointer difference would be meaningless.
std::size_t row_index(const CommandRow& row) {
  return static_cast<std::size_t>(&row - all_commands().data());
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Parameters are handled in table order and the first failure ends the walk. On success the args
// hold one entry for each non-injected parameter, with null for optional ones that were not given;
// injected services are not in there, and the body takes them from AppServices.
Decoded decode_arguments(const CommandRow& row, const json& payload, bool bytes_payload, const AppServices& services,
                         bool check_injected) {
  Decoded decoded;
  decoded.args = json::object();
  // Static so that the reference below can bind to it or to the payload without copying either.
  static const json kEmpty = json::object();
  // A payload that is not an object holds no keys: every argument reads as missing.
  const json& object = payload.is_object() ? payload : kEmpty;
  for (const Param& param : row.params) {
    if (is_injected(param.kind)) {
      if (check_injected && !injected_present(param.kind, services)) {
        decoded.ok = false;
        decoded.failure = fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            param.key, row.name);
        return decoded;
      }
      continue;
    }
    const std::string key(param.key);
    auto fail = [&](std::string reason) {
      decoded.ok = false;
      decoded.failure = invalid_args(param.key, row.name, reason);
      decoded.args = nullptr;
      return decoded;
    };
    // Tested after the injected kinds have been skipped, so a command with only injected
    // parameters accepts a bytes payload. Any other parameter refuses it, even an optional one.
    if (bytes_payload) {
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name,
                              param.key));
    }
    auto it = object.find(key);
    // Missing and null are the same for optional kinds. Null for a required kind is passed to
    // decode_value, which refuses it except for AnyJson.
    if (it == object.end() || (is_optional(param.kind) && it->is_null())) {
      if (!is_optional(param.kind)) return fail(fmt::format("command {} missing required key {}", row.name, param.key));
      decoded.args[key] = nullptr;
      continue;
    }
    json value;
    // For get_folder with {"folderId": "7"} the reason is a string where i64 was expected, and
    // fail wraps it with the key and the command name.
    if (auto reason = decode_value(param.kind, *it, value); !reason.empty()) return fail(std::move(reason));
    decoded.args[key] = std::move(value);
  }
  return decoded;
}

// An unknown name is logged and dropped, so a misspelt registration leaves the real command
// without a body. Registering the same command twice keeps the later body.
void Dispatcher::add(std::string_view command, CommandBody body) {
  const CommandRow* row = find_command(command);
  if (row == nullptr) {
    logging::module_logger("desktop")->error("a body was registered for the unknown command {}", command);
    return;
  }
  bodies_[row_index(*row)] = std::move(body);
}

bool Dispatcher::has_body(const CommandRow& row) const { return static_cast<bool>(bodies_[row_index(row)]); }

Answer Dispatcher::execute(const CommandRow& row, const json& payload, bool bytes_payload,
                           AppServices& services) const {
  const CommandBody& body = bodies_[row_index(row)];
  // A row whose subsystem is not built yet still refuses bad input with the usual texts, but
  // its injected services may not exist, so they are not looked up.
  Decoded decoded = decode_arguments(row, payload, bytes_payload, services, static_cast<bool>(body));
  // Input errors are answered as a plain JSON string, whereas a missing body and an error returned
  // by a body go through serialize_app_error. The page has to expect both forms.
  if (!decoded.ok) return Answer{false, json(decoded.failure)};
  // Comes after decoding, so a command without a body reports bad arguments first and its
  // unavailability only for a well-formed call.
  if (!body) return Answer{false, serialize_app_error(feature_unavailable_error(row.name))};
  try {
    Result<json> result = body(services, decoded.args);
    if (result.ok()) return Answer{true, std::move(result.value())};
    return Answer{false, serialize_app_error(result.error())};
  } catch (const std::exception& e) {
    // A body that throws has a fault of its own; the page still gets exactly one answer.
    logging::module_logger("desktop")->error("command {} ended abnormally: {}", row.name, e.what());
    // The exception's text goes to the log alone; the page is told just which command failed.
    return Answer{false, json(fmt::format("command {} ended abnormally", row.name))};
  }
}

}  // namespace kestrova::commands
