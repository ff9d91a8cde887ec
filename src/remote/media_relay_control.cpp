/*
 * Turns the text of one control message into a typed read or cancel, or into an error text with
 * line and column. parse_control first has the Reader build a tree of the whole root value, then
 * hands it to from_object or from_array, which check fields and types. Syntax errors travel as
 * Failure with their own offset. Errors of meaning travel as Invalid without one and are placed at
 * the end of the root value. Text after the value is looked at last, so an error of meaning is
 * reported before trailing characters. Reader and tree live for one call and share nothing.
 */
#include "remote/media_relay_control.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrova::media_relay {
namespace {

// A parsed JSON value that keeps what the error texts need: its kind, its scalar value and, for
// objects, the members in the order they were written (duplicates included, so they can be
// refused by name). Members are a struct of their own, not a std::pair: a vector may hold an
// incomplete type, a pair may not (libc++ and clang refuse it).
struct Member;
// `kind` decides which of the other fields counts; the rest keep their defaults. Strings are
// decoded copies, so the tree does not depend on the input text.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double float_number = 0;
  std::string text;  // string value, or the number as written
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string name;
  Value value;
};

// Thrown by Reader::fail and caught in parse_control, which turns the offset into line and column.
struct Failure {
  std::string message;
  std::size_t offset = 0;  // bytes of the text consumed when decoding stopped
};

// A recursive-descent reader with a single cursor. It holds only a view, so the text must outlive
// it. It reads one value and leaves whatever follows to the caller.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own, so test at_end() before calling it.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Values nest at most this deep; a frame is at most 4 KiB, but recursion should not depend on it.
  static constexpr int kMaxDepth = 128;

  // Chooses the kind by the first byte after white space. On return the cursor stands right behind
  // the value with later white space unread; parse_control relies on this to place errors of
  // meaning.
  Value value(int depth) {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    // The root has depth 0, so depth 128 still passes and 129 fails. The test comes before the
    // kind is known, so a plain number at depth 129 is refused too.
    if (depth > kMaxDepth) fail("recursion limit exceeded", 1);
    const char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      Value v;
      v.kind = Value::Kind::String;
      v.text = string();
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true", [] {
      Value v;
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return v;
    }());
    if (c == 'f') return literal("false", [] {
      Value v;
      v.kind = Value::Kind::Bool;
      return v;
    }());
    if (c == 'n') return literal("null", Value{});
    fail("expected value", 1);
  }

  // `ahead` is 1 when the byte under the cursor is the culprit, so that it counts as consumed. In
  // `[1 2]` the cursor stands at offset 3 on the `2`, which gives offset 4 and column 4. The clamp
  // keeps the offset within the text.
  [[noreturn]] void fail(std::string message, std::size_t ahead = 0) {
    throw Failure{std::move(message), std::min(pos_ + ahead, text_.size())};
  }

 private:
  // Returns the ready-made value once every byte of the word has matched. It does not look at the
  // next byte: in `[truex]` the `x` is refused by array(), which expects a comma or bracket.
  Value literal(std::string_view word, Value v) {
    for (char expected : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != expected) fail("expected ident", 1);
      ++pos_;
    }
    return v;
  }

  // Walks the JSON number grammar first and converts afterwards, so the conversion sees only
  // well-formed text. Whole numbers become Unsigned, or Signed with a minus sign; fractions,
  // exponents and whole numbers too large for 64 bits become Float.
  Value number() {
    const std::size_t start = pos_;
    bool negative = false;
    bool is_float = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
      if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number", 1);
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("invalid number", 1);
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number", 1);
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number", 1);
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    Value v;
    // The copy also supplies the terminating null that strtod needs; the view into the text has
    // none.
    v.text = std::string(text_.substr(start, pos_ - start));
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    // from_chars reports an error on overflow, so 18446744073709551616, one above the 64-bit
    // maximum, falls through to the Float branch.
    if (!is_float && !negative && std::from_chars(first, last, v.unsigned_number).ec == std::errc()) {
      v.kind = Value::Kind::Unsigned;
    } else if (!is_float && negative && std::from_chars(first, last, v.signed_number).ec == std::errc()) {
      v.kind = Value::Kind::Signed;
    } else {
      v.kind = Value::Kind::Float;
      v.float_number = std::strtod(v.text.c_str(), nullptr);
    }
    return v;
  }

  // Reads exactly four hex digits in either case and leaves the cursor behind them: `00e9` gives
  // 14 * 16 + 9 = 233.
  unsigned hex4() {
    unsigned out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid escape", 1);
      }
      out = out * 16 + digit;
      ++pos_;
    }
    return out;
  }


  // Expects the cursor on the opening quote and returns the decoded content with the cursor behind
  // the closing one. Object keys come through here too, so escaped and plain spellings of a field
  // name compare equal.
  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", 1);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A low surrogate has meaning only as the second half of a pair, so it may not come
          // first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length test must come first, because the two index reads behind it are
            // unchecked.
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              fail("unexpected end of hex escape");
            }
            pos_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        // The cursor has already passed the escape letter; stepping back lets `ahead` count that
        // letter exactly once.
        default: --pos_; fail("invalid escape", 1);
      }
    }
  }

  Value array(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Array;
    skip_space();
    if (at_end()) fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      // Items are read one level deeper, which is what makes the depth limit in value() take
      // effect.
      v.items.push_back(value(depth + 1));
      skip_space();
      if (at_end()) fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      if (peek() != ',') fail("expected `,` or `]`", 1);
      ++pos_;
      skip_space();
      // Caught here so that `[1,]` is named a trailing comma; value() would only say that it
      // expected a value.
      if (!at_end() && peek() == ']') fail("trailing comma", 1);
    }
  }

  Value object(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Object;
    skip_space();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      // An empty object has returned above, so a closing brace at this point can only follow a
      // comma, as in `{"a":1,}`.
      if (peek() != '"') fail(peek() == '}' ? "trailing comma" : "key must be a string", 1);
      std::string name = string();
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`", 1);
      ++pos_;
      Value member = value(depth + 1);
      v.members.push_back(Member{std::move(name), std::move(member)});
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return v;
      }
      if (peek() != ',') fail("expected `,` or `}`", 1);
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// How a value is named in "invalid type: …" texts.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_number);
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.signed_number);
    case Value::Kind::Float: {
      std::string number = fmt::format("{}", v.float_number);
      // A whole float gets a decimal part to tell it from an integer: `1e2` is shown as 100.0. The
      // `e` leaves exponent forms alone, and the `n` leaves `inf`, which strtod returns for
      // `1e999`.
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case Value::Kind::String: {
      std::string out = "string \"";
      for (char c : v.text) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// The order matters: from_object picks the names for its missing-field errors by index.
constexpr const char* kReadFields[] = {"request_id", "secret", "asset_id", "variant", "range"};
constexpr const char* kReadFieldList = "one of `request_id`, `secret`, `asset_id`, `variant`, `range`";
constexpr const char* kVariantList = "one of `preview`, `original`, `image`";

// Semantic failures: the value was read whole before it was checked, so they all stop after it.
struct Invalid {
  std::string message;
};

// Being noreturn, it lets callers such as type_named end without a return after it.
[[noreturn]] void invalid(std::string message) { throw Invalid{std::move(message)}; }

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Converts nothing: the number 5 is refused as "invalid type: integer `5`, expected a string".
std::string string_member(const Value& v) {
  if (v.kind != Value::Kind::String) invalid(invalid_type(v, "a string"));
  return v.text;
}

std::optional<MediaVariant> variant_named(std::string_view name) {
  if (name == "preview") return MediaVariant::Preview;
  if (name == "original") return MediaVariant::Original;
  if (name == "image") return MediaVariant::Image;
  return std::nullopt;
}

// Accepts two spellings, a plain `"preview"` or a map with that one key whose content is null or
// an empty object, such as `{"preview":null}`.
MediaVariant variant_member(const Value& v) {
  if (v.kind == Value::Kind::String) {
    if (auto known = variant_named(v.text)) return *known;
    invalid(fmt::format("unknown variant `{}`, expected {}", v.text, kVariantList));
  }
  if (v.kind != Value::Kind::Object) invalid(invalid_type(v, "string or map"));
  if (v.members.size() != 1) invalid(fmt::format("invalid value: {}, expected map with a single key", describe(v)));
  const auto& [name, content] = v.members.front();
  auto known = variant_named(name);
  if (!known) invalid(fmt::format("unknown variant `{}`, expected {}", name, kVariantList));
  const bool unit = content.kind == Value::Kind::Null ||
                    (content.kind == Value::Kind::Object && content.members.empty());
  if (!unit) invalid(invalid_type(content, "unit variant"));
  return *known;
}

// Null means no range; a string is passed on without being parsed.
std::optional<std::string> range_member(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return string_member(v);
}

enum class Type { Read, Cancel };

// `positional` changes only the wording of the type error, not what is accepted.
Type type_named(const Value& v, bool positional) {
  if (v.kind != Value::Kind::String) invalid(invalid_type(v, positional ? "variant identifier" : "a string"));
  if (v.text == "read") return Type::Read;
  if (v.text == "cancel") return Type::Cancel;
  invalid(fmt::format("unknown variant `{}`, expected `read` or `cancel`", v.text));
}

// Looks for `type` in a pass of its own, since it may stand anywhere among the members and decides
// which other fields are allowed.
Control from_object(const Value& v) {
  const Value* type = nullptr;
  for (const auto& [name, member] : v.members) {
    if (name != "type") continue;
    if (type) invalid("duplicate field `type`");
    type = &member;
  }
  if (!type) invalid("missing field `type`");
  const Type kind = type_named(*type, false);

  if (kind == Type::Cancel) {
    // The optional tells a missing field from an empty string, which counts as present.
    std::optional<std::string> request_id;
    for (const auto& [name, member] : v.members) {
      if (name == "type") continue;
      if (name != "request_id") invalid(fmt::format("unknown field `{}`, expected `request_id`", name));
      if (request_id) invalid("duplicate field `request_id`");
      request_id = string_member(member);
    }
    if (!request_id) invalid("missing field `request_id`");
    return CancelControl{std::move(*request_id)};
  }

  std::optional<std::string> request_id, secret, asset_id;
  std::optional<MediaVariant> variant;
  // The outer optional records that the field was seen, the inner one whether it held a string. A
  // `range` of null therefore still fills the slot, and a second `range` is refused as a
  // duplicate.
  std::optional<std::optional<std::string>> range;
  for (const auto& entry : v.members) {
    // Named references, not a structured binding: the lambda below captures the name.
    const std::string& name = entry.name;
    const Value& member = entry.value;
    if (name == "type") continue;
    // Generic because the slots differ in type. It runs before the new value is converted, so a
    // repeated field is reported as a duplicate even if its second value is also of the wrong
    // type.
    auto once = [&name](const auto& slot) {
      if (slot) invalid(fmt::format("duplicate field `{}`", name));
    };
    if (name == "request_id") {
      once(request_id);
      request_id = string_member(member);
    } else if (name == "secret") {
      once(secret);
      secret = string_member(member);
    } else if (name == "asset_id") {
      once(asset_id);
      asset_id = string_member(member);
    } else if (name == "variant") {
      once(variant);
      variant = variant_member(member);
    } else if (name == "range") {
      once(range);
      range = range_member(member);
    } else {
      invalid(fmt::format("unknown field `{}`, expected {}", name, kReadFieldList));
    }
  }
  // Reached only after all members have passed, so an unknown field or a bad value is reported
  // before a missing one. Of several missing fields, the first in this order is named.
  if (!request_id) invalid(fmt::format("missing field `{}`", kReadFields[0]));
  if (!secret) invalid(fmt::format("missing field `{}`", kReadFields[1]));
  if (!asset_id) invalid(fmt::format("missing field `{}`", kReadFields[2]));
  if (!variant) invalid(fmt::format("missing field `{}`", kReadFields[3]));
  return ReadControl{std::move(*request_id), std::move(*secret), std::move(*asset_id), *variant,
                     range ? std::move(*range) : std::nullopt};
}

// Reads the positional form: `["cancel", request_id]`, or `["read", request_id, secret, asset_id,
// variant, range]`. Unlike in the object form, `range` cannot be left out here; null stands for
// none.
Control from_array(const Value& v) {
  if (v.items.empty()) invalid("invalid length 0, expected internally tagged enum Control");
  const Type kind = type_named(v.items.front(), true);
  // Cannot wrap around, because the empty array was refused above.
  const std::size_t members = v.items.size() - 1;
  if (kind == Type::Cancel) {
    if (members != 1) {
      invalid(fmt::format("invalid length {}, expected struct variant Control::Cancel with 1 element", members));
    }
    return CancelControl{string_member(v.items[1])};
  }
  // The exact count is what makes the indexes 1 to 5 below valid.
  if (members != 5) {
    invalid(fmt::format("invalid length {}, expected struct variant Control::Read with 5 elements", members));
  }
  ReadControl read;
  read.request_id = string_member(v.items[1]);
  read.secret = string_member(v.items[2]);
  read.asset_id = string_member(v.items[3]);
  read.variant = variant_member(v.items[4]);
  read.range = range_member(v.items[5]);
  return read;
}

ControlError positioned(std::string_view text, const std::string& message, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return ControlError{fmt::format("{} at line {} column {}", message, line, column)};
}

}  // namespace

// Returns the same words that variant_named accepts, as views of literals that stay valid for the
// whole run.
std::string_view media_variant_name(MediaVariant variant) {
  switch (variant) {
    case MediaVariant::Preview: return "preview";
    case MediaVariant::Original: return "original";
    case MediaVariant::Image: return "image";
  }
  return "original";
}

BasicOutcome<Control, ControlError> parse_control(std::string_view text) {
  Reader reader(text);
  Value root;
  try {
    root = reader.value(0);
  } catch (const Failure& failure) {
    return positioned(text, failure.message, failure.offset);
  }
  // Taken before the white space behind the value is skipped, so errors of meaning point right at
  // its end.
  const std::size_t end_of_value = reader.pos();
  try {
    if (root.kind == Value::Kind::Object) {
      Control control = from_object(root);
      reader.skip_space();
      // Adds 1 so that the first surplus byte counts as consumed, as in Reader::fail.
      if (!reader.at_end()) return positioned(text, "trailing characters", reader.pos() + 1);
      return control;
    }
    if (root.kind == Value::Kind::Array) {
      Control control = from_array(root);
      reader.skip_space();
      if (!reader.at_end()) return positioned(text, "trailing characters", reader.pos() + 1);
      return control;
    }
    invalid(invalid_type(root, "internally tagged enum Control"));
  } catch (const Invalid& failure) {
    return positioned(text, failure.message, end_of_value);
  }
}

}  // namespace kestrova::media_relay
