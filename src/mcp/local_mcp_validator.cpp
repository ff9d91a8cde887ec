// The argument validator of tool calls: the catalogue's own subset of JSON Schema, applied in
// one fixed order and stopping at the first violation, so the same bad call always gets the
// same message.
#include <cstdint>

#include <fmt/format.h>

#include "mcp/local_mcp.h"

namespace kestrova::local_mcp {
namespace {

using Violation = std::optional<std::string>;

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`. Invalid bytes are
// taken one at a time as themselves so that a bad string still terminates.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // pass the lead < 0x80 test as ASCII.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The high bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four.
  // A stray continuation byte such as 0x82 fits none of these and gets length 1.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, so no read goes past the
  // end: "\xE2\x82" comes out as two code points, 0xE2 and 0x82.
  if (i + length > text.size()) length = 1;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each further byte adds its low six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
  // 0x20AC, the euro sign.
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// A number's value as a double, whatever form it is held in.
double as_double(const json& number) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too.
  // Read as signed, 18446744073709551615 would become -1 and fall below any minimum of zero.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
  return number.get<double>();
}

// Declared ahead because check and check_all_of call each other.
Violation check(const json& value, const json& schema, const std::string& path);

Violation check_all_of(const json& value, const json& all_of, const std::string& path) {
  for (const json& element : all_of) {
    // Conditions are recognised only here, as elements of allOf. A violation inside "if" just
    // selects the branch and its message is dropped, while one from "then" or "else" is returned.
    // Other keywords beside "if" in the same element are not applied.
    if (element.is_object() && element.contains("if")) {
      const bool condition_holds = !check(value, element["if"], path).has_value();
      if (condition_holds && element.contains("then")) {
        if (auto violation = check(value, element["then"], path)) return violation;
      } else if (!condition_holds && element.contains("else")) {
        if (auto violation = check(value, element["else"], path)) return violation;
      }
      continue;
    }
    if (auto violation = check(value, element, path)) return violation;
  }
  return std::nullopt;
}

// A type is one name or a list of names of which one must fit. A list entry that is not a string
// is passed over, and a type of another form fits no value.
bool has_any_type(const json& value, const json& type) {
  if (type.is_string()) return json_value_has_type(value, type.get_ref<const std::string&>());
  if (!type.is_array()) return false;
  for (const json& name : type) {
    if (name.is_string() && json_value_has_type(value, name.get_ref<const std::string&>())) return true;
  }
  return false;
}

Violation check(const json& value, const json& schema, const std::string& path) {
  // A schema that is not an object, a boolean included, accepts every value.
  if (!schema.is_object()) return std::nullopt;

  if (auto it = schema.find("const"); it != schema.end()) {
    if (!catalog_json_equal(value, *it)) return fmt::format("{} must equal {}", path, it->dump());
  }
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const json& allowed : *it) found = found || catalog_json_equal(value, allowed);
    if (!found) return fmt::format("{} has an unsupported value", path);
  }
  if (auto it = schema.find("anyOf"); it != schema.end() && it->is_array()) {
    bool matched = false;
    for (const json& alternative : *it) {
      // The messages of failed alternatives are discarded, so the caller learns only that none
      // matched. An empty list matches nothing and is a violation.
      if (!check(value, alternative, path)) {
        matched = true;
        break;
      }
    }
    if (!matched) return fmt::format("{} does not match any allowed schema", path);
  }
  if (auto it = schema.find("oneOf"); it != schema.end() && it->is_array()) {
    // Every alternative has to be tried, since a second match is as wrong as none: with the
    // alternatives "integer" and "number", the value 5 matches both and is refused.
    std::size_t matches = 0;
    for (const json& alternative : *it) {
      if (!check(value, alternative, path)) ++matches;
    }
    if (matches != 1) return fmt::format("{} must match exactly one allowed schema", path);
  }
  if (auto it = schema.find("allOf"); it != schema.end() && it->is_array()) {
    if (auto violation = check_all_of(value, *it, path)) return violation;
  }
  // Type comes after the combinators, so a value of the wrong type that also fails anyOf is
  // reported with the anyOf message.
  if (auto it = schema.find("type"); it != schema.end()) {
    if (!has_any_type(value, *it)) return fmt::format("{} has the wrong type", path);
  }

  // The value's own kind selects the keywords that apply from here on: a minLength has no effect
  // on a number. Both numeric bounds are inclusive.
  if (value.is_number()) {
    const double number = as_double(value);
    if (auto it = schema.find("minimum"); it != schema.end() && it->is_number()) {
      if (number < as_double(*it)) return fmt::format("{} is below the minimum", path);
    }
    if (auto it = schema.find("maximum"); it != schema.end() && it->is_number()) {
      if (number > as_double(*it)) return fmt::format("{} is above the maximum", path);
    }
  } else if (value.is_string()) {
    const std::size_t length = code_point_count(value.get_ref<const std::string&>());
    // Count limits are honoured only when held as unsigned, which is how the parser stores
    // non-negative integers. A limit built in C++ from a plain int is held as signed and would be
    // skipped.
    if (auto it = schema.find("minLength"); it != schema.end() && it->is_number_unsigned()) {
      if (length < it->get<std::uint64_t>()) return fmt::format("{} is too short", path);
    }
    if (auto it = schema.find("maxLength"); it != schema.end() && it->is_number_unsigned()) {
      if (length > it->get<std::uint64_t>()) return fmt::format("{} is too long", path);
    }
  } else if (value.is_array()) {
    const std::size_t count = value.size();
    if (auto it = schema.find("minItems"); it != schema.end() && it->is_number_unsigned()) {
      if (count < it->get<std::uint64_t>()) return fmt::format("{} has too few items", path);
    }
    if (auto it = schema.find("maxItems"); it != schema.end() && it->is_number_unsigned()) {
      if (count > it->get<std::uint64_t>()) return fmt::format("{} has too many items", path);
    }
    if (auto it = schema.find("items"); it != schema.end()) {
      for (std::size_t index = 0; index < count; ++index) {
        if (auto violation = check(value[index], *it, fmt::format("{}[{}]", path, index))) return violation;
      }
    }
  } else if (value.is_object()) {
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const json& name : *it) {
        if (!name.is_string()) continue;
        const auto& key = name.get_ref<const std::string&>();
        // Presence is enough here: a member holding null counts as given, and its property schema
        // decides whether null is allowed.
        if (!value.contains(key)) return fmt::format("{}.{} is required", path, key);
      }
    }
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // Unknown keys are refused only when additionalProperties is the literal false and properties
    // is an object. A schema under additionalProperties is not applied.
    if (auto it = schema.find("additionalProperties");
        it != schema.end() && it->is_boolean() && !it->get<bool>() && has_properties) {
      for (const auto& [key, member] : value.items()) {
        if (!properties->contains(key)) return fmt::format("{}.{} is not supported", path, key);
      }
    }
    if (has_properties) {
      // The walk follows the schema's properties, not the value's members, so the schema decides
      // which of two bad members is reported. Absent members are skipped, as "required" has
      // already dealt with them.
      for (const auto& [key, property_schema] : properties->items()) {
        auto member = value.find(key);
        if (member == value.end()) continue;
        if (auto violation = check(*member, property_schema, path + "." + key)) return violation;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    next_code_point(utf8, i);
    ++count;
  }
  return count;
}

// UTF-8 is decoded forwards only, so the tail is found by remembering where the last non-space
// ended. For " a b ", begin is 1 and end moves to 2 and then 4, giving "a b". A text of white
// space alone leaves end at begin and gives an empty string.
std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const bool space = is_unicode_white_space(next_code_point(text, i));
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool json_value_has_type(const json& value, std::string_view type_name) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_boolean();
  if (type_name == "integer") return value.is_number_integer();  // signed or unsigned, never a double
  if (type_name == "number") return value.is_number();
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  // An unknown type name fits nothing, so a misspelt type in a schema refuses every value.
  return false;
}

// Stricter than the library's ==, which takes 1 and 1.0 as equal: here an integer and a double
// differ at any depth, while signed 7 and unsigned 7 are the same.
bool catalog_json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Once the signs agree, both values can be read in one type without wrapping: two negatives as
    // signed, two non-negatives as unsigned.
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!catalog_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of one object in the other proves that
    // the key sets are the same.
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !catalog_json_equal(member, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Returns the first violation, or nothing when the value passes. The given path begins each
// message: with "arguments", a bad member reads "arguments.limit is below the minimum".
std::optional<std::string> validate_tool_arguments(const json& value, const json& schema,
                                                   const std::string& path) {
  return check(value, schema, path);
}

}  // namespace kestrova::local_mcp
