/*
 * Turns queue operations into JSON text and back, and derives their names, entity ids and
 * deduplication keys. One table maps each variant to the name used in payloads and to the kind
 * used in keys. Parsing runs through PayloadReader, a recursive descent reader with a single
 * forward cursor: it picks the variant from the outer key, then reads the body as either an object
 * or an array. A problem is thrown as a Failure with a byte offset, which operation_kind_from_json
 * catches and turns into a PayloadError ending in line and column. The writer emits the object
 * form, with fields in the order that fields_of gives.
 */
#include "folders/operation_kind.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/utf8.h"

namespace kestrova::queue {
namespace {

// Both views point at string literals in kVariants, so they stay valid for the whole run and may
// be handed out freely.
struct VariantInfo {
  std::string_view name;
  std::string_view kind;
};

// Entries must stand in the order of the OperationVariant enumerators: info() indexes by the enum
// value and lookup() casts an index back to the enum. A swapped pair would silently read and write
// one operation as another.
constexpr std::array<VariantInfo, kOperationVariantCount> kVariants = {{
    {"ScanFolder", "scan_folder"},
    {"UpdateCounts", "update_counts"},
    {"FillImageEmbeddings", "fill_image_embeddings"},
    {"FillVideoEmbeddings", "fill_video_embeddings"},
    {"FillFaceImageEmbeddings", "fill_face_image_embeddings"},
    {"FillFaceVideoEmbeddings", "fill_face_video_embeddings"},
    {"UpdateImageClusters", "update_image_clusters"},
    {"ExtendGroups", "extend_groups"},
    {"ExtendFaces", "extend_faces"},
    {"ProcessFileChanges", "process_file_changes"},
}};

// There is no range check, so the variant must have a value below kOperationVariantCount.
const VariantInfo& info(OperationVariant variant) { return kVariants[static_cast<std::size_t>(variant)]; }

// The fields of a variant in stored order.
enum class Field { FolderId, NonRepeating, ChangedPaths };

// The order matters for the array form, where elements are matched by position: [7,true] for
// ExtendGroups gives folder_id 7 and non_repeating true. A variant that carries more than
// folder_id needs its own case, or the default makes the reader treat its other fields as unknown.
std::vector<Field> fields_of(OperationVariant variant) {
  switch (variant) {
    case OperationVariant::ExtendGroups: return {Field::FolderId, Field::NonRepeating};
    case OperationVariant::ProcessFileChanges: return {Field::FolderId, Field::ChangedPaths};
    default: return {Field::FolderId};
  }
}

std::string_view field_name(Field field) {
  switch (field) {
    case Field::FolderId: return "folder_id";
    case Field::NonRepeating: return "non_repeating";
    case Field::ChangedPaths: return "changed_paths";
  }
  return "";
}

// Formats a number for error messages in fixed notation, with the fewest digits that still read
// back as the same double. A whole value comes out without a point, so ".0" is added to keep it
// distinct from an integer: 1e2 becomes "100" and then "100.0". Infinity stays as it is.
std::string shortest_double(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (text.find('.') == std::string::npos && std::isfinite(value)) text += ".0";
  return text;
}

// Reads one stored payload. Failures carry the number of bytes consumed when reading stopped,
// from which the line and column of the message are computed.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view text) : s_(text) {}

  // Accepts exactly one object with exactly one key, the variant name, and only whitespace after
  // it. Empty text fails at once with consumed 0.
  OperationKind read() {
    skip_ws();
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    OperationKind op;
    if (c == '"') {
      // A bare string can never succeed, because each variant has at least folder_id. The lookup
      // still runs first so that an unknown name is reported as unknown rather than as the wrong
      // type.
      std::string name = parse_string();
      OperationVariant variant = lookup(name);
      (void)variant;
      fail_here("invalid type: unit variant, expected struct variant");
    } else if (c == '{') {
      ++i_;
      skip_ws();
      c = peek();
      if (c < 0) fail_here("EOF while parsing a value");
      if (c != '"') fail_peek("key must be a string");
      std::string name = parse_string();
      OperationVariant variant = lookup(name);
      skip_ws();
      expect_colon();
      op = read_variant(variant);
      skip_ws();
      // A second key is not allowed, so a comma here fails with "expected value" just like any
      // other byte.
      c = peek();
      if (c < 0) fail_here("EOF while parsing an object");
      if (c != '}') fail_peek("expected value");
      ++i_;
    } else {
      fail_peek("expected value");
    }
    skip_ws();
    if (peek() >= 0) fail_peek("trailing characters");
    return op;
  }

  // Public because operation_kind_from_json catches it outside the class.
  struct Failure {
    std::string message;
    std::size_t consumed;
  };

 private:
  struct Number {
    enum Kind { Int, UInt, Float } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
  };

  [[noreturn]] void fail_at(std::string message, std::size_t consumed) {
    throw Failure{std::move(message), consumed};
  }
  [[noreturn]] void fail_here(std::string message) { fail_at(std::move(message), i_); }
  // The offending character has been looked at but not consumed; the position names it.
  [[noreturn]] void fail_peek(std::string message) { fail_at(std::move(message), std::min(i_ + 1, s_.size())); }

  // Returns the byte as 0 to 255, or -1 at the end of the text. The unsigned cast keeps bytes from
  // 0x80 up from turning negative and passing for the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  void expect_colon() {
    int c = peek();
    if (c < 0) fail_here("EOF while parsing an object");
    if (c != ':') fail_peek("expected `:`");
    ++i_;
  }

  // Matches the exact, case-sensitive payload name, not the snake_case kind. The caller has
  // already consumed the closing quote, so an error points just behind the name.
  OperationVariant lookup(const std::string& name) {
    for (std::size_t k = 0; k < kVariants.size(); ++k) {
      if (kVariants[k].name == name) return static_cast<OperationVariant>(k);
    }
    std::string list = "one of ";
    for (std::size_t k = 0; k < kVariants.size(); ++k) {
      if (k) list += ", ";
      list += fmt::format("`{}`", kVariants[k].name);
    }
    fail_here(fmt::format("unknown variant `{}`, expected {}", name, list));
  }

  static std::string struct_variant_text(OperationVariant variant) {
    return fmt::format("struct variant OperationKind::{}", info(variant).name);
  }

  // Reads the body after the colon. Both forms go through read_field and must supply all the
  // variant's fields; they differ in that the object form takes fields in any order and tolerates
  // unknown keys.
  OperationKind read_variant(OperationVariant variant) {
    skip_ws();
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    OperationKind op;
    op.variant = variant;
    const std::vector<Field> fields = fields_of(variant);
    if (c == '{') {
      ++i_;
      // One flag per Field enumerator, indexed by its numeric value, so the size has to grow with
      // the enum.
      std::vector<bool> seen(3, false);
      skip_ws();
      if (peek() == '}') {
        ++i_;
      } else {
        for (;;) {
          skip_ws();
          c = peek();
          if (c < 0) fail_here("EOF while parsing an object");
          if (c != '"') fail_peek("key must be a string");
          std::string key = parse_string();
          std::optional<Field> field;
          // Only this variant's own fields match. changed_paths inside a ScanFolder body therefore
          // counts as unknown and is skipped, and repeating it is no error.
          for (Field f : fields) {
            if (field_name(f) == key) field = f;
          }
          if (field && seen[static_cast<std::size_t>(*field)]) {
            fail_here(fmt::format("duplicate field `{}`", key));
          }
          skip_ws();
          expect_colon();
          if (field) {
            seen[static_cast<std::size_t>(*field)] = true;
            read_field(*field, op);
          } else {
            // The ignored value must still be well formed, since the cursor has to land exactly
            // behind it.
            skip_value(0);
          }
          skip_ws();
          c = peek();
          if (c < 0) fail_here("EOF while parsing an object");
          if (c == '}') {
            ++i_;
            break;
          }
          if (c != ',') fail_peek("expected `,` or `}`");
          ++i_;
          skip_ws();
          if (peek() == '}') fail_peek("trailing comma");
        }
      }
      // Runs after the closing brace, so the position points there. With several fields absent,
      // the first in stored order is named.
      for (Field f : fields) {
        if (!seen[static_cast<std::size_t>(f)]) fail_here(fmt::format("missing field `{}`", field_name(f)));
      }
      return op;
    }
    if (c == '[') {
      ++i_;
      const std::string expected = fmt::format("{} with {} element{}", struct_variant_text(variant), fields.size(),
                                               fields.size() == 1 ? "" : "s");
      for (std::size_t k = 0; k < fields.size(); ++k) {
        skip_ws();
        c = peek();
        if (c < 0) fail_here("EOF while parsing a list");
        // The index k equals the number of elements read so far. For ExtendGroups, [7] stops here
        // with k = 1 and reports "invalid length 1" against an expected 2 elements.
        if (c == ']') {
          ++i_;
          fail_here(fmt::format("invalid length {}, expected {}", k, expected));
        }
        if (k > 0) {
          if (c != ',') fail_peek("expected `,` or `]`");
          ++i_;
          skip_ws();
        }
        read_field(fields[k], op);
      }
      skip_ws();
      c = peek();
      if (c < 0) fail_here("EOF while parsing a list");
      if (c == ']') {
        ++i_;
        return op;
      }
      // All fields are filled by now, so a comma is an error either way; the next byte only
      // decides which message is given.
      if (c == ',') {
        ++i_;
        skip_ws();
        if (peek() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
      }
      fail_peek("expected `,` or `]`");
    }
    fail_invalid_type(struct_variant_text(variant));
  }

  // Stores one value in op and leaves the cursor right behind it; the caller checks the separator
  // that follows.
  void read_field(Field field, OperationKind& op) {
    skip_ws();
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    switch (field) {
      case Field::FolderId: {
        // parse_number expects to start at a minus or a digit, so other input is sent off to be
        // named in the error.
        if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type("i64");
        Number n = parse_number();
        if (n.kind == Number::Int) {
          op.folder_id = n.i;
        } else if (n.kind == Number::UInt) {
          fail_here(fmt::format("invalid value: integer `{}`, expected i64", n.u));
        } else {
          // Any fraction or exponent makes the number a float, even when its value is whole: 1e2
          // is rejected as floating point `100.0`.
          fail_here(fmt::format("invalid type: floating point `{}`, expected i64", shortest_double(n.f)));
        }
        return;
      }
      case Field::NonRepeating: {
        // Only the four letters are compared. In "truex" the x is left for the caller, which
        // rejects it as a missing separator.
        if (c == 't' && s_.substr(i_, 4) == "true") {
          i_ += 4;
          op.non_repeating = true;
          return;
        }
        if (c == 'f' && s_.substr(i_, 5) == "false") {
          i_ += 5;
          op.non_repeating = false;
          return;
        }
        // A misspelling such as "trux" also arrives here, and parse_ident then fails at the x
        // before any type message is built.
        fail_invalid_type("a boolean");
      }
      case Field::ChangedPaths: {
        if (c != '[') fail_invalid_type("a sequence");
        ++i_;
        std::vector<std::string> paths;
        skip_ws();
        // An empty list is valid and gives an operation without paths.
        if (peek() == ']') {
          ++i_;
        } else {
          for (;;) {
            skip_ws();
            c = peek();
            if (c < 0) fail_here("EOF while parsing a value");
            if (c != '"') fail_invalid_type("a string");
            paths.push_back(parse_string());
            skip_ws();
            c = peek();
            if (c < 0) fail_here("EOF while parsing a list");
            if (c == ']') {
              ++i_;
              break;
            }
            if (c != ',') fail_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (peek() == ']') fail_peek("trailing comma");
          }
        }
        op.changed_paths = std::move(paths);
        return;
      }
    }
  }

  // Reads the value in front of the reader only to name it in an "invalid type" message.
  [[noreturn]] void fail_invalid_type(const std::string& expected) {
    int c = peek();
    std::string found;
    if (c == '"') {
      std::string text = parse_string();
      found = fmt::format("string \"{}\"", text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Number n = parse_number();
      if (n.kind == Number::Int) found = fmt::format("integer `{}`", n.i);
      else if (n.kind == Number::UInt) found = fmt::format("integer `{}`", n.u);
      else found = fmt::format("floating point `{}`", shortest_double(n.f));
    } else if (c == 't' || c == 'f') {
      bool value = c == 't';
      parse_ident(value ? "true" : "false");
      found = value ? "boolean `true`" : "boolean `false`";
    } else if (c == 'n') {
      parse_ident("null");
      found = "null";
    } else if (c == '{') {
      fail_peek(fmt::format("invalid type: map, expected {}", expected));
    } else if (c == '[') {
      fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
    } else {
      fail_peek("expected value");
    }
    fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  void parse_ident(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size()) fail_here("EOF while parsing a value");
      if (s_[i_] != w) fail_peek("expected ident");
      ++i_;
    }
  }

  // Checks the number grammar by hand, then converts the matched text. Integers that fit int64
  // become Int, larger ones up to the uint64 maximum become UInt, and anything else becomes Float.
  // So 9223372036854775807 is Int and 9223372036854775808 is UInt.
  Number parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    if (!(c >= '0' && c <= '9')) fail_peek("invalid number");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (c == '0') {
      ++i_;
      c = peek();
      if (c >= '0' && c <= '9') fail_peek("invalid number");
    } else {
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (peek() < 0) fail_here("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) {
        if (peek() < 0) fail_here("EOF while parsing a value");
        fail_peek("invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    // strtod needs a terminating null, which a view into the payload does not provide, hence the
    // copy.
    const std::string text(s_.substr(start, i_ - start));
    Number n{Number::Float};
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc()) {
          n.kind = Number::Int;
          n.i = v;
          return n;
        }
      } else {
        std::uint64_t v = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            n.kind = Number::Int;
            n.i = static_cast<std::int64_t>(v);
          } else {
            n.kind = Number::UInt;
            n.u = v;
          }
          return n;
        }
      }
    }
    // Also reached by integers too large for 64 bits, whose from_chars call reported an error.
    n.kind = Number::Float;
    n.f = std::strtod(text.c_str(), nullptr);
    return n;
  }

  static int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Builds the value digit by digit, so 00e9 gives 14 * 16 + 9 = 233. Each digit is checked before
  // it is consumed, which lets the error name the bad one.
  std::uint32_t parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int c = peek();
      if (c < 0) fail_here("EOF while parsing a string");
      int h = hex_value(c);
      if (h < 0) fail_peek("invalid escape");
      ++i_;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }


  // Must be called with the cursor on the opening quote, which is skipped unchecked. Returns the
  // decoded text and leaves the cursor behind the closing quote. Bytes from 0x80 up are copied
  // unchanged.
  std::string parse_string() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      int c = peek();
      if (c < 0) fail_here("EOF while parsing a string");
      ++i_;
      if (c == '"') return out;
      // Raw tabs and line breaks are refused too; they have to be written as escapes.
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      c = peek();
      if (c < 0) fail_here("EOF while parsing a string");
      ++i_;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\') fail_here("unexpected end of hex escape");
            ++i_;
            if (peek() != 'u') fail_here("unexpected end of hex escape");
            ++i_;
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: fail_here("invalid escape");
      }
    }
  }

  // Skips one value of any type, checking that it is well formed.
  void skip_value(int depth) {
    // Each level of nesting is one recursive call, so this limit bounds the stack use on deeply
    // nested ignored values. The outermost value has depth 0.
    if (depth > 128) fail_here("recursion limit exceeded");
    skip_ws();
    int c = peek();
    if (c < 0) fail_here("EOF while parsing a value");
    if (c == '"') {
      parse_string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      parse_number();
    } else if (c == 't') {
      parse_ident("true");
    } else if (c == 'f') {
      parse_ident("false");
    } else if (c == 'n') {
      parse_ident("null");
    } else if (c == '[' || c == '{') {
      // Arrays and objects share one loop; objects only add the key and colon before each value.
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++i_;
      skip_ws();
      if (peek() == close) {
        ++i_;
        return;
      }
      for (;;) {
        if (object) {
          skip_ws();
          if (peek() < 0) fail_here("EOF while parsing an object");
          if (peek() != '"') fail_peek("key must be a string");
          parse_string();
          skip_ws();
          expect_colon();
        }
        skip_value(depth + 1);
        skip_ws();
        c = peek();
        if (c < 0) fail_here(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (c == close) {
          ++i_;
          return;
        }
        if (c != ',') fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++i_;
        skip_ws();
        if (peek() == close) fail_peek("trailing comma");
      }
    } else {
      fail_peek("expected value");
    }
  }

  // Does not own the text, which must outlive the reader. The returned operation holds its own
  // strings.
  std::string_view s_;
  // Bytes consumed so far. It only moves forward and never passes the end of s_.
  std::size_t i_ = 0;
};

std::string position_suffix(std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < consumed && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

}  // namespace

std::string_view operation_variant_name(OperationVariant variant) { return info(variant).name; }

std::string_view operation_kind_name(const OperationKind& operation) { return info(operation.variant).kind; }

// The key holds only kind and folder, for example "extend_groups:7", so two ExtendGroups
// operations differing in non_repeating share it. File changes get no key, since their paths would
// not show in it.
std::optional<std::string> dedup_key_for_operation(const OperationKind& operation) {
  if (operation.variant == OperationVariant::ProcessFileChanges) return std::nullopt;
  return fmt::format("{}:{}", operation_kind_name(operation), operation.folder_id);
}

std::string operation_entity_id(const OperationKind& operation) { return std::to_string(operation.folder_id); }

// The fields written for each variant must match fields_of, because the reader rejects a payload
// that lacks one. No quotes are added here around the name and the paths, so append_bytes has to
// supply them.
std::string operation_kind_to_json(const OperationKind& operation) {
  std::string out = "{";
  json_text::append_bytes(out, info(operation.variant).name);
  out += ":{\"folder_id\":";
  out += std::to_string(operation.folder_id);
  if (operation.variant == OperationVariant::ExtendGroups) {
    out += ",\"non_repeating\":";
    out += operation.non_repeating ? "true" : "false";
  } else if (operation.variant == OperationVariant::ProcessFileChanges) {
    out += ",\"changed_paths\":[";
    for (std::size_t k = 0; k < operation.changed_paths.size(); ++k) {
      if (k) out += ',';
      json_text::append_bytes(out, operation.changed_paths[k]);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

// Only the reader's own Failure becomes a PayloadError; other exceptions, such as a failed
// allocation, pass through to the caller.
std::variant<OperationKind, PayloadError> operation_kind_from_json(std::string_view text) {
  try {
    return PayloadReader(text).read();
  } catch (const PayloadReader::Failure& failure) {
    return PayloadError{failure.message + position_suffix(text, failure.consumed)};
  }
}

// Builds a flat object, {"folder_id":7} for folder 7, with no variant name around it.
// operation_kind_from_json would therefore reject it, taking folder_id for an unknown variant.
nlohmann::json folder_change_payload(std::int64_t folder_id) { return nlohmann::json{{"folder_id", folder_id}}; }

}  // namespace kestrova::queue
