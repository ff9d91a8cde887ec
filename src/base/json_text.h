// Compact JSON text written straight from values, byte for byte what nlohmann's compact dump
// (error_handler_t::replace) writes for the same values: for replies of hundreds of small
// objects, where building a document, dumping it and freeing it costs more than the work itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrova::json_text {

// A JSON string: quotes, backslashes and control characters escaped as the dump escapes them
// (\b \t \n \f \r, else \u00xx), other characters as they are; each maximal ill-formed UTF-8
// subsequence (a file name's bytes) becomes one U+FFFD.
void append_string(std::string& out, std::string_view text);
// The same without the quotes, for a string written in pieces: escaped piece by piece, pieces
// joined by ASCII read the same as the whole text escaped at once.
void append_escaped(std::string& out, std::string_view text);
// The same escapes, every other byte as it is, valid UTF-8 or not: for text that only this
// program's own reader reads back and that must come back byte for byte (a changed file's name).
void append_bytes(std::string& out, std::string_view text);
// The dump's shortest round-trip form of a double ("0.5", "1.0", "1e-05"); null when not finite.
void append_double(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);
// Any value, as the dump writes it (an object's members in its own order).
void append_value(std::string& out, const nlohmann::json& value);
// Whether any of eight bytes (as one little- or big-endian word) is one a JSON string cannot
// take as it is: a control character, a quote, a backslash, or a byte with the high bit set.
// Exact for "some byte is", never missing one.
bool any_special(std::uint64_t word);
// null for nothing.
void append_optional(std::string& out, const std::optional<std::string>& text);
void append_optional(std::string& out, const std::optional<std::int64_t>& value);

// Appends `"name":` after a comma unless it is the object's first member. The names given are
// plain ASCII, written as they are.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  ~Members() { out_ += '}'; }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  std::string& name(std::string_view member);

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrova::json_text
