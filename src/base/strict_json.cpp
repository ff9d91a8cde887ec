/*
 * Turns JSON text into a value and reads typed members out of it, reporting bad input as a
 * returned error that names the member or the kind of value found. Parsing rejects repeated keys
 * through a callback that runs while the text is read. The required readers share one lookup,
 * which checks for an object and then for the key, and add their own type check without converting
 * between types. The nesting check works on raw text alone, so it can run before any value is
 * built.
 */
#include "base/strict_json.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrova::strict_json {
namespace {

// Thrown out of the parser callback to stop at the first repeat; it isn't a nlohmann exception, so
// it needs its own catch clause.
struct DuplicateKey {
  std::string key;
};

std::string type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace

// Keeps a stack with one key set per open object, so a name may recur at another level:
// {"a":{"a":1}} passes, while {"a":1,"a":2} fails at the second key.
Outcome<nlohmann::json> parse(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto callback = [&keys](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default: break;
    }
    // Returning false would make nlohmann discard the value.
    return true;
  };
  try {
    // strict mode refuses anything but white space after the value
    return nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const DuplicateKey& duplicate) {
    return ContextError(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const nlohmann::json::exception& e) {
    // nlohmann quotes the text it last read; that may be part of a secret (a session record, a
    // token reply), so the quote is cut off.
    std::string message = e.what();
    // Everything from the marker on is dropped, including any expected-token hint after it; a
    // message without the marker stays whole.
    if (auto quote = message.find("; last read:"); quote != std::string::npos) message.resize(quote);
    return ContextError(std::move(message));
  }
}

// The pointer refers into `object`, which must outlive it and stay unmodified.
Outcome<const nlohmann::json*> required(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return ContextError(fmt::format("expected an object, found {}", type_name(object)));
  auto it = object.find(key);
  if (it == object.end()) return ContextError(fmt::format("missing field `{}`", key));
  return &*it;
}

Outcome<std::string> required_string(const nlohmann::json& object, const char* key) {
  auto member = required(object, key);
  if (!member.ok()) return std::move(member).error();
  if (!member.value()->is_string()) {
    return ContextError(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*member.value())));
  }
  return member.value()->get<std::string>();
}

Outcome<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // An absent key and an explicit null both give an empty optional; a value of another type is
  // still an error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return ContextError(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Outcome<std::uint64_t> required_u64(const nlohmann::json& object, const char* key) {
  auto member = required(object, key);
  if (!member.ok()) return std::move(member).error();
  const auto& value = *member.value();
  // The parser stores non-negative integers as unsigned, so 5 passes, while -1 and 5.0 are
  // refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return ContextError(fmt::format("invalid type for `{}`: {}, expected an unsigned integer", key, type_name(value)));
}

Outcome<std::int64_t> required_i64(const nlohmann::json& object, const char* key) {
  auto member = required(object, key);
  if (!member.ok()) return std::move(member).error();
  const auto& value = *member.value();
  // 9223372036854775807 passes, but 9223372036854775808 is stored as unsigned and would turn
  // negative in the conversion, so it is refused.
  if (value.is_number_integer() &&
      (!value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
    return value.get<std::int64_t>();
  }
  return ContextError(fmt::format("invalid type for `{}`: {}, expected a 64-bit integer", key, type_name(value)));
}

Outcome<bool> required_bool(const nlohmann::json& object, const char* key) {
  auto member = required(object, key);
  if (!member.ok()) return std::move(member).error();
  if (!member.value()->is_boolean()) {
    return ContextError(fmt::format("invalid type for `{}`: {}, expected a boolean", key, type_name(*member.value())));
  }
  return member.value()->get<bool>();
}

Outcome<std::vector<float>> float_array(const nlohmann::json& value, std::string_view what) {
  if (!value.is_array()) return ContextError(fmt::format("invalid type for {}: {}, expected an array", what, type_name(value)));
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) {
      return ContextError(fmt::format("invalid type in {}: {}, expected a number", what, type_name(element)));
    }
    // A number beyond the float range (1e39, or 1e400 that the parser already made infinite)
    // would be an infinity in a stored vector.
    const double value = element.get<double>();
    // The negated comparison also refuses NaN, for which every ordered comparison is false.
    if (!(std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()))) {
      return ContextError(fmt::format("invalid value in {}: {}, expected a 32-bit float", what, element.dump()));
    }
    // In range, yet possibly rounded: 16777217 becomes 16777216.
    out.push_back(static_cast<float>(value));
  }
  return out;
}

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers just the next character, so after a doubled backslash a quote still ends
      // the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 1, "[[1]]" fails at the second bracket; limit 0 admits only scalars.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace kestrova::strict_json
