#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace kestrova::json_text {
namespace {

// A quote, backslash or control character as the dump escapes it.
void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
  }
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The index of the first byte from `i` on that is not plain ASCII (quote, backslash, control or
// high bit), or the text's end, taking eight bytes at a time while none of them is: a reply's text
// is mostly such runs (paths, ids, names), which the byte loop read one at a time.
std::size_t skip_plain(std::string_view text, std::size_t i) {
  for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (any_special(word)) break;
  }
  return i;
}

}  // namespace

bool any_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Non-zero exactly when some byte of `v` is below `n` (n at most 0x80), though not always at
  // that byte's own bit.
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - n * kOnes) & ~v & kHighs; };
  return (below(word, 0x20) | below(word ^ ('"' * kOnes), 1) | below(word ^ ('\\' * kOnes), 1) | (word & kHighs)) != 0;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet appended, all written as they are
  std::size_t i = 0;
  while ((i = skip_plain(text, i)) < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 && !needs_escape(byte)) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      std::size_t subpart = 0;
      if (const std::size_t length = utf8::sequence_length(text, i, &subpart)) {
        i += length;
        continue;
      }
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += subpart;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    append_escape(out, byte);
    ++i;
    run = i;
  }
  out.append(text.substr(run));
}

void append_bytes(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text.substr(run, i - run));
    append_escape(out, byte);
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The dump's own formatter: its digits and its forms ("1.0", "1e-05") are not std::to_chars's.
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

void append_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case Type::number_unsigned: {
      char buffer[24];
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
      out.append(buffer, written.ptr);
      return;
    }
    case Type::number_float: append_double(out, value.get<double>()); return;
    case Type::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Binary values and discarded ones: rare enough to leave to the library.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_optional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    append_integer(out, *value);
  } else {
    out += "null";
  }
}

std::string& Members::name(std::string_view member) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += member;
  out_ += "\":";
  return out_;
}

}  // namespace kestrova::json_text
