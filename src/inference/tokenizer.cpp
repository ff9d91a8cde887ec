/*
 * Builds a tokenizer from the JSON text of a tokenizer file and turns text into token ids, token
 * strings, type ids and an attention mask. from_json translates the sections of the file into
 * closures and objects held together in one Impl, so unsupported types fail at load time. encode
 * then passes a text through them in a fixed order: cut out added tokens, normalize, split into
 * pieces, run the model on each piece, truncate, insert special tokens, pad. Lengths and offsets
 * inside the text are in UTF-8 bytes unless a step works on characters explicitly. encode only
 * reads the Impl.
 */
#include "inference/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
// ICU also defines UChar; this keeps Oniguruma from redefining it.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace kestrova::tokenizer {
namespace {

using nlohmann::json;

// Being noreturn, it can end a function that returns a value, as the type dispatchers below do for
// unsupported names.
[[noreturn]] void fail(const std::string& message) { throw TokenizerError(message); }

// --- UTF-8 helpers ------------------------------------------------------------------------------

std::size_t utf8_length(unsigned char lead) {
  // The leading bits give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. For example 0xE2 >> 4 is 0xE, so three bytes.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;  // stray continuation byte: treated as one unit so iteration always advances
}

std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // Clamped to what is left, so a sequence cut off at the end of the text becomes a shorter last
    // unit instead of reading past it. Joining the units gives back the input byte for byte.
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string icu_to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A missing key and an explicit null both mean the fallback; a value of another type is an error
// and is never converted.
std::string get_string(const json& j, const char* key, const std::string& fallback = "") {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(fmt::format("tokenizer field `{}` must be a string", key));
  return it->get<std::string>();
}

bool get_bool(const json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(fmt::format("tokenizer field `{}` must be a boolean", key));
  return it->get<bool>();
}

std::uint32_t get_id(const json& j) {
  // Parsed non-negative numbers are stored as unsigned. The signed case is for values made in
  // code, such as the json(0) defaults that from_json passes for the padding ids.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    fail("tokenizer token id must be a non-negative integer");
  }
  const auto v = j.get<std::uint64_t>();
  // Checked before narrowing, since 4294967296 would otherwise turn into id 0.
  if (v > std::numeric_limits<std::uint32_t>::max()) fail("tokenizer token id out of range");
  return static_cast<std::uint32_t>(v);
}

// A length from the file: a float or a negative number converted to size_t is undefined or wraps.
std::size_t get_length(const json& j, const char* field) {
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    fail(fmt::format("tokenizer field `{}` must be a non-negative integer", field));
  }
  return static_cast<std::size_t>(j.get<std::uint64_t>());
}

// --- regular expressions (Oniguruma) --------------------------------------------------------------

struct Match {
  // Byte offsets into the searched text; `end` is one past the last matched byte.
  std::size_t begin;
  std::size_t end;
};

// Owns one compiled Oniguruma pattern. It cannot be copied, because two owners would free the same
// pattern; closures that need it share it through a shared_ptr.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    // The library has to be initialized before the first pattern is compiled, and tokenizers may
    // be loaded from several threads.
    static std::once_flag init;
    std::call_once(init, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&regex_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(message, rc, &info);
      fail(fmt::format("invalid tokenizer pattern {}: {}", pattern, reinterpret_cast<char*>(message)));
    }
  }
  ~Regex() {
    if (regex_ != nullptr) onig_free(regex_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-overlapping match, left to right; empty matches are skipped.
  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> out;
    OnigRegion* region = onig_region_new();
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::size_t pos = 0;
    // Position text.size() is still searched, because a pattern may match there.
    while (pos <= text.size()) {
      // The whole text is passed as the subject and only the start moves, so look-behind and
      // anchors see the characters before `pos`.
      const int r = onig_search(regex_, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
      if (r < 0) break;
      // Region slot 0 is the whole match; capture groups are not used.
      const auto mb = static_cast<std::size_t>(region->beg[0]);
      const auto me = static_cast<std::size_t>(region->end[0]);
      // An empty match would be found again at the same place forever, so the search moves on by
      // one whole character. Moving by a byte could start the next search inside a UTF-8 sequence.
      // At the end of the text there is no character left to skip.
      if (me == mb) {
        if (mb >= text.size()) break;
        pos = mb + utf8_length(static_cast<unsigned char>(text[mb]));
        continue;
      }
      out.push_back({mb, me});
      pos = me;
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  OnigRegex regex_ = nullptr;
};

std::string regex_escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Going byte by byte is enough: the bytes of multi-byte characters are 0x80 or above and never
    // equal one of these signs. "a.b" becomes "a\.b".
    if (std::strchr("\\^$.|?*+()[]{}-/", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// {"String": "x"} or {"Regex": "x"}; a literal is escaped so both go through one matcher.
std::string pattern_of(const json& j) {
  if (j.is_object()) {
    if (j.contains("String")) return regex_escape(j.at("String").get<std::string>());
    if (j.contains("Regex")) return j.at("Regex").get<std::string>();
  }
  fail("tokenizer pattern must be {\"String\": …} or {\"Regex\": …}");
}

// --- normalizers ---------------------------------------------------------------------------------

using Normalizer = std::function<std::string(const std::string&)>;

std::string icu_normalize(const std::string& text, bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted. The compatibility form also folds
  // variants, such as the ligature "ﬁ" into "fi".
  const icu::Normalizer2* n =
      compatibility ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) fail("Unicode normalisation is unavailable");
  icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) fail("Unicode normalisation failed");
  return icu_to_utf8(out);
}

// SentencePiece's precompiled character map: a double-array trie over UTF-8 bytes whose values
// are offsets of replacement strings in a NUL-separated pool.
class CharsMap {
 public:
  explicit CharsMap(const std::string& base64) {
    // Decoded data is shorter than its base64 text, so this size suffices; the vector is cut to
    // the real length below.
    std::vector<unsigned char> bytes(base64.size());
    std::size_t len = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), "\n\r ", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      fail("precompiled_charsmap is not valid base64");
    }
    bytes.resize(len);
    if (bytes.size() < 4) fail("precompiled_charsmap is truncated");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, bytes.data(), 4);
    // The layout is a four-byte trie length, the trie and the string pool. A length of 8 means two
    // units in bytes 4 to 11 and a pool from byte 12. The length is widened before adding 4 so
    // that the sum cannot wrap in 32 bits.
    if (trie_bytes % 4 != 0 || 4 + static_cast<std::size_t>(trie_bytes) > bytes.size()) {
      fail("precompiled_charsmap is truncated");
    }
    trie_.resize(trie_bytes / 4);
    // An empty trie leaves trie_.data() null, and memcpy must never see a null pointer.
    if (trie_bytes > 0) std::memcpy(trie_.data(), bytes.data() + 4, trie_bytes);
    pool_.assign(reinterpret_cast<const char*>(bytes.data()) + 4 + trie_bytes, bytes.size() - 4 - trie_bytes);
  }

  // Replaces the longest known prefix at each position and copies one character unchanged where
  // none is known. The output is not scanned again.
  std::string normalize(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t matched = 0;
      std::optional<std::uint32_t> value = longest_prefix(std::string_view(text).substr(i), matched);
      // The value comes from the file, so it is checked against the pool before use. `matched` is
      // at least 1 whenever a value is returned, so the loop always advances.
      if (value && *value < pool_.size()) {
        // Reads up to the next NUL; the string's own terminator ends the last entry. An empty
        // entry removes the matched text.
        out += std::string_view(pool_.c_str() + *value);
        i += matched;
      } else {
        const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
        out.append(text, i, n);
        i += n;
      }
    }
    return out;
  }

 private:
  // Bit 8 of a trie unit says that a value hangs off this node, so the key read so far is
  // complete.
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
  static std::uint32_t value(std::uint32_t unit) { return unit & 0x7fffffffu; }
  // Keeps bit 31 along with the low byte, so a unit with that bit set can never equal a text byte.
  static std::uint32_t label(std::uint32_t unit) { return unit & (0x80000000u | 0xffu); }
  // Bits 10 and up hold the offset, and bit 9 scales it by 256: unit 0xC41 gives 3, while 0xE41
  // gives 3 << 8 = 768.
  static std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & 0x200u) >> 6); }

  std::optional<std::uint32_t> longest_prefix(std::string_view key, std::size_t& matched) const {
    if (trie_.empty()) return std::nullopt;
    std::optional<std::uint32_t> found;
    std::size_t pos = offset(trie_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      // XOR with zero would leave `pos` on the slot where a value is kept, so a NUL byte in the
      // text has to end the walk.
      if (c == 0) break;
      pos ^= c;
      // The offsets come from the file and could point beyond the array.
      if (pos >= trie_.size()) break;
      const std::uint32_t unit = trie_[pos];
      // Many nodes share the array, so a slot is a child of the current node only if its label is
      // the byte just taken.
      if (label(unit) != c) break;
      pos ^= offset(unit);
      if (has_leaf(unit)) {
        if (pos >= trie_.size()) break;
        // The walk goes on after a hit, so a longer key overwrites a shorter one: with keys "a"
        // and "ab", the text "abc" ends with `matched` at 2.
        found = value(trie_[pos]);
        matched = i + 1;
      }
    }
    return found;
  }

  std::vector<std::uint32_t> trie_;
  std::string pool_;
};

// Copies the gaps between matches and puts `content` in place of each match. `content` is inserted
// literally; group references in it are not expanded.
std::string replace_all(const Regex& regex, const std::string& text, const std::string& content) {
  std::string out;
  std::size_t last = 0;
  for (const Match& m : regex.find_all(text)) {
    out.append(text, last, m.begin - last);
    out += content;
    last = m.end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

bool is_unicode_space(std::string_view ch) {
  UChar32 c = icu::UnicodeString::fromUTF8(ch).char32At(0);
  return u_isUWhiteSpace(c) != 0;
}

// Returns an empty function for null, which callers must test before calling. The closures hold
// copies of their settings, so the JSON can go away after loading.
Normalizer make_normalizer(const json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = get_string(j, "type");
  if (type == "NFC") return [](const std::string& s) { return icu_normalize(s, false); };
  if (type == "NFKC") return [](const std::string& s) { return icu_normalize(s, true); };
  if (type == "Lowercase") {
    return [](const std::string& s) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
      // The root locale keeps the result independent of the machine's language; Turkish rules, for
      // instance, lower-case "I" differently.
      u.toLower(icu::Locale::getRoot());
      return icu_to_utf8(u);
    };
  }
  if (type == "Strip") {
    const bool left = get_bool(j, "strip_left", true);
    const bool right = get_bool(j, "strip_right", true);
    return [left, right](const std::string& s) {
      // Trims whole characters because Unicode spaces such as U+3000 take several bytes.
      auto chars = utf8_chars(s);
      std::size_t b = 0, e = chars.size();
      if (left) while (b < e && is_unicode_space(chars[b])) ++b;
      // `e > b` stops this loop when the left side has already consumed an all-space text; the
      // result is then empty.
      if (right) while (e > b && is_unicode_space(chars[e - 1])) --e;
      std::string out;
      for (std::size_t i = b; i < e; ++i) out += chars[i];
      return out;
    };
  }
  if (type == "Replace") {
    // Compiled once at load. The shared_ptr is needed because std::function requires a copyable
    // closure and Regex is not copyable.
    auto regex = std::make_shared<Regex>(pattern_of(j.at("pattern")));
    const std::string content = get_string(j, "content");
    return [regex, content](const std::string& s) { return replace_all(*regex, s, content); };
  }
  if (type == "Prepend") {
    const std::string prefix = get_string(j, "prepend");
    // An empty text stays empty, so it does not turn into a token made of the prefix alone.
    return [prefix](const std::string& s) { return s.empty() ? s : prefix + s; };
  }
  if (type == "Precompiled") {
    auto map = std::make_shared<CharsMap>(get_string(j, "precompiled_charsmap"));
    return [map](const std::string& s) { return map->normalize(s); };
  }
  if (type == "Sequence") {
    std::vector<Normalizer> steps;
    for (const json& n : j.at("normalizers")) {
      // Null entries yield an empty function and are dropped, since calling one would throw. The
      // others run in file order, each on the output of the one before.
      if (auto step = make_normalizer(n)) steps.push_back(std::move(step));
    }
    return [steps](const std::string& s) {
      std::string out = s;
      for (const auto& step : steps) out = step(out);
      return out;
    };
  }
  fail(fmt::format("Unsupported normalizer type: {}", type));
}

// --- pre-tokenizers ------------------------------------------------------------------------------

// A piece of text on its way to the model; `first` marks the piece that starts the sequence.
struct Piece {
  std::string text;
  // Lets a later step add a leading space or marker only at the start of the whole text, not after
  // every split.
  bool first = false;
};
using PreTokenizer = std::function<std::vector<Piece>(std::vector<Piece>)>;

// What becomes of a delimiter. Splitting "a--b" at "-" gives: Removed a, b; Isolated a, -, -, b;
// MergedWithPrevious a-, -, b; MergedWithNext a, --b; Contiguous a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_of(const std::string& name) {
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  fail(fmt::format("Unsupported split behavior: {}", name));
}

// Splits one piece at the matches of `regex` (the delimiters; with `invert`, the matches are
// the content and what lies between them the delimiters).
std::vector<Piece> split_piece(const Piece& piece, const Regex& regex, Behavior behavior, bool invert) {
  // First the text is cut into content and delimiter segments that together cover all of it; the
  // second loop then joins or drops them according to `behavior`.
  struct Segment {
    std::string text;
    bool delimiter;
  };
  std::vector<Segment> segments;
  std::size_t last = 0;
  for (const Match& m : regex.find_all(piece.text)) {
    // `invert` only swaps the two labels: text between matches is content normally and a delimiter
    // when inverted.
    if (m.begin > last) segments.push_back({piece.text.substr(last, m.begin - last), invert});
    segments.push_back({piece.text.substr(m.begin, m.end - m.begin), !invert});
    last = m.end;
  }
  if (last < piece.text.size()) segments.push_back({piece.text.substr(last), invert});

  std::vector<std::string> out;
  // Set while the last entry of `out` is a delimiter waiting for the content that follows it.
  bool pending_next = false;
  // Tells whether the segment just before was a delimiter, which decides between joining and
  // starting a new entry.
  bool previous_delimiter = false;
  for (const Segment& s : segments) {
    if (!s.delimiter) {
      if (pending_next) {
        out.back() += s.text;
        pending_next = false;
      } else {
        out.push_back(s.text);
      }
      previous_delimiter = false;
      continue;
    }
    switch (behavior) {
      case Behavior::Removed: break;
      case Behavior::Isolated: out.push_back(s.text); break;
      case Behavior::MergedWithPrevious:
        if (!out.empty() && !previous_delimiter) {
          out.back() += s.text;
        } else {
          out.push_back(s.text);
        }
        break;
      case Behavior::MergedWithNext:
        if (pending_next) {
          out.back() += s.text;
        } else {
          out.push_back(s.text);
        }
        pending_next = true;
        break;
      case Behavior::Contiguous:
        if (previous_delimiter) {
          out.back() += s.text;
        } else {
          out.push_back(s.text);
        }
        break;
    }
    previous_delimiter = true;
  }
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Only the first non-empty piece inherits the mark, and only if the piece being split had it.
    // With spaces removed, " hi" gives "hi", still marked as first.
    if (!out[i].empty()) pieces.push_back({out[i], piece.first && pieces.empty()});
  }
  return pieces;
}

// Wraps split_piece as a pipeline step that splits each incoming piece on its own, so no match can
// span two pieces.
PreTokenizer splitting(std::shared_ptr<Regex> regex, Behavior behavior, bool invert) {
  return [regex, behavior, invert](std::vector<Piece> in) {
    std::vector<Piece> out;
    for (const Piece& p : in) {
      for (Piece& q : split_piece(p, *regex, behavior, invert)) out.push_back(std::move(q));
    }
    return out;
  };
}

// The reversible byte-to-character table of byte-level tokenizers: printable bytes map to
// themselves, the rest to code points from 256 upwards.
const std::array<std::string, 256>& byte_to_unicode() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Unprintable bytes are numbered in order of appearance. Bytes 0 to 31 take 256 to 287, so
      // the space, byte 32, becomes 288, which is "Ġ". The vocabulary is written in these
      // characters, so the numbering must not change.
      const UChar32 cp = printable ? b : 256 + n++;
      t[b] = icu_to_utf8(icu::UnicodeString(cp));
    }
    return t;
  }();
  return table;
}

// Alternatives are tried from left to right. The look-ahead leaves the last space of a run to the
// following word, so "a  b" splits into "a", " " and " b".
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

PreTokenizer make_pre_tokenizer(const json& j) {
  if (j.is_null()) return nullptr;
  const std::string type = get_string(j, "type");
  if (type == "Whitespace") {
    // Inverted: the matches are the content, and the whitespace between them is what gets removed.
    // "hi, you" gives "hi", "," and "you".
    return splitting(std::make_shared<Regex>(R"(\w+|[^\w\s]+)"), Behavior::Removed, true);
  }
  if (type == "WhitespaceSplit") {
    return splitting(std::make_shared<Regex>(R"(\s+)"), Behavior::Removed, false);
  }
  if (type == "Split") {
    return splitting(std::make_shared<Regex>(pattern_of(j.at("pattern"))),
                     behavior_of(get_string(j, "behavior", "Isolated")), get_bool(j, "invert", false));
  }
  if (type == "Metaspace") {
    const std::string replacement = get_string(j, "replacement", "\xE2\x96\x81");
    std::string scheme = get_string(j, "prepend_scheme", "");
    // Without a prepend_scheme the boolean add_prefix_space decides, and when that is missing too
    // the marker is always prepended.
    if (scheme.empty()) scheme = get_bool(j, "add_prefix_space", true) ? "always" : "never";
    if (scheme != "always" && scheme != "first" && scheme != "never") {
      fail(fmt::format("Unsupported Metaspace prepend_scheme: {}", scheme));
    }
    const bool split = get_bool(j, "split", true);
    auto regex = std::make_shared<Regex>(regex_escape(replacement));
    return [=](std::vector<Piece> in) {
      std::vector<Piece> out;
      for (Piece p : in) {
        std::string replaced;
        // Only the plain space is replaced; tabs and line breaks stay. Bytes can be compared
        // singly because 0x20 never occurs inside a multi-byte character.
        for (char c : p.text) {
          if (c == ' ') {
            replaced += replacement;
          } else {
            replaced += c;
          }
        }
        const bool prepend = scheme == "always" || (scheme == "first" && p.first);
        // Text that already starts with the marker does not get a second one. With "▁" and the
        // scheme "always", "a b" becomes "▁a▁b" and is split below into "▁a" and "▁b".
        if (prepend && replaced.rfind(replacement, 0) != 0) replaced = replacement + replaced;
        p.text = std::move(replaced);
        if (!split) {
          out.push_back(std::move(p));
          continue;
        }
        for (Piece& q : split_piece(p, *regex, Behavior::MergedWithNext, false)) out.push_back(std::move(q));
      }
      return out;
    };
  }
  if (type == "ByteLevel") {
    const bool add_prefix_space = get_bool(j, "add_prefix_space", true);
    const bool use_regex = get_bool(j, "use_regex", true);
    auto regex = std::make_shared<Regex>(kByteLevelPattern);
    return [=](std::vector<Piece> in) {
      std::vector<Piece> out;
      for (Piece p : in) {
        // Only the start of the sequence gets the space, so the first word is looked up in the
        // same form as a word after a space.
        if (add_prefix_space && p.first && p.text.rfind(' ', 0) != 0) p.text = " " + p.text;
        // The pattern's matches are the content here; between them they cover letters, digits,
        // whitespace and everything else.
        std::vector<Piece> parts = use_regex ? split_piece(p, *regex, Behavior::Removed, true) : std::vector<Piece>{p};
        for (Piece& q : parts) {
          std::string mapped;
          // Mapped only after the split, because the pattern needs the real letters and spaces.
          // The two bytes of "é", C3 and A9, become the two characters "Ã©".
          for (unsigned char c : q.text) mapped += byte_to_unicode()[c];
          q.text = std::move(mapped);
          out.push_back(std::move(q));
        }
      }
      return out;
    };
  }
  if (type == "Sequence") {
    std::vector<PreTokenizer> steps;
    for (const json& p : j.at("pretokenizers")) {
      if (auto step = make_pre_tokenizer(p)) steps.push_back(std::move(step));
    }
    return [steps](std::vector<Piece> in) {
      for (const auto& step : steps) in = step(std::move(in));
      return in;
    };
  }
  fail(fmt::format("Unsupported pre-tokenizer type: {}", type));
}

// --- models ---------------------------------------------------------------------------------------

struct Token {
  std::uint32_t id;
  std::string text;
};

// Common interface of the vocabulary models. tokenize receives one pre-tokenized piece at a time
// and keeps no state between calls, so pieces cannot affect one another.
class Model {
 public:
  virtual ~Model() = default;
  virtual std::vector<Token> tokenize(const std::string& word) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(const std::string& token) const = 0;
};

// For models whose file gives each token its id explicitly; the Unigram list uses positions
// instead.
std::unordered_map<std::string, std::uint32_t> read_vocab_map(const json& j) {
  if (!j.is_object()) fail("tokenizer vocab must be an object");
  std::unordered_map<std::string, std::uint32_t> vocab;
  for (auto it = j.begin(); it != j.end(); ++it) vocab.emplace(it.key(), get_id(it.value()));
  return vocab;
}

// The vocabulary spelling of a raw byte: 0x0A becomes "<0x0A>". The digits must be upper case for
// the lookup to succeed.
std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

class BpeModel final : public Model {
 public:
  explicit BpeModel(const json& j)
      : vocab_(read_vocab_map(j.at("vocab"))),
        unk_(get_string(j, "unk_token")),
        prefix_(get_string(j, "continuing_subword_prefix")),
        suffix_(get_string(j, "end_of_word_suffix")),
        fuse_unk_(get_bool(j, "fuse_unk", false)),
        byte_fallback_(get_bool(j, "byte_fallback", false)),
        ignore_merges_(get_bool(j, "ignore_merges", false)) {
    // The position in the merge list is the priority: an earlier merge has a lower rank and is
    // applied first.
    std::uint32_t rank = 0;
    for (const json& m : j.at("merges")) {
      std::string a, b;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        // The string form is split at its first space, so a left symbol containing a space needs
        // the two-element array form.
        const auto space = s.find(' ');
        if (space == std::string::npos) fail(fmt::format("invalid BPE merge: {}", s));
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        fail("invalid BPE merge entry");
      }
      // The separator keeps pairs apart that would otherwise join to the same key, such as "ab" +
      // "c" and "a" + "bc". For a repeated pair the first, lower rank is kept.
      ranks_.emplace(a + '\x01' + b, rank++);
    }
  }

  std::vector<Token> tokenize(const std::string& word) const override {
    // A word found whole is returned at once; any other word still goes through the merges below.
    if (ignore_merges_) {
      if (auto it = vocab_.find(word); it != vocab_.end()) return {{it->second, word}};
    }
    std::vector<std::string> symbols;
    const auto chars = utf8_chars(word);
    std::vector<Token> unknown_run;
    std::vector<std::vector<Token>> fixed;  // per symbol: tokens already decided (unknowns)
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::string s = chars[i];
      // Every character but the first carries the prefix and the last one carries the suffix, so a
      // one-character word gets only the suffix.
      if (i > 0 && !prefix_.empty()) s = prefix_ + s;
      if (i + 1 == chars.size() && !suffix_.empty()) s += suffix_;
      symbols.push_back(std::move(s));
    }
    // Merge the adjacent pair of lowest rank until none is left.
    while (symbols.size() > 1) {
      std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
      std::size_t best = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        const auto it = ranks_.find(symbols[i] + '\x01' + symbols[i + 1]);
        // The strict comparison picks the leftmost of several equal pairs. With merges a+b, then
        // ab+ab, "abab" goes from a b a b to ab a b, then ab ab, then abab, one merge per round.
        if (it != ranks_.end() && it->second < best_rank) {
          best_rank = it->second;
          best = i;
        }
      }
      // No neighbouring pair is in the merge list, so the segmentation is final.
      if (best_rank == std::numeric_limits<std::uint32_t>::max()) break;
      std::string right = symbols[best + 1];
      // The prefix marks a continuation and belongs only at the front of a symbol: "un" and "##do"
      // join to "undo", not "un##do".
      if (!prefix_.empty() && right.rfind(prefix_, 0) == 0) right = right.substr(prefix_.size());
      symbols[best] += right;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::vector<Token> out;
    bool last_unknown = false;
    for (const std::string& s : symbols) {
      if (auto it = vocab_.find(s); it != vocab_.end()) {
        out.push_back({it->second, s});
        last_unknown = false;
        continue;
      }
      // All or nothing: the byte tokens are used only if each byte of the symbol has one.
      // Otherwise the whole symbol falls through to the unknown token.
      if (byte_fallback_) {
        std::vector<Token> bytes;
        for (unsigned char c : s) {
          const auto it = vocab_.find(byte_token(c));
          if (it == vocab_.end()) break;
          bytes.push_back({it->second, it->first});
        }
        if (bytes.size() == s.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          last_unknown = false;
          continue;
        }
      }
      if (unk_.empty()) fail(fmt::format("no token for `{}` and the BPE model has no unknown token", s));
      const auto unk = vocab_.find(unk_);
      if (unk == vocab_.end()) fail(fmt::format("unknown token `{}` is not in the vocabulary", unk_));
      // With fuse_unk a run of unknown symbols yields one token; a known symbol or a successful
      // byte fallback in between starts a new run.
      if (!(fuse_unk_ && last_unknown)) out.push_back({unk->second, unk_});
      last_unknown = true;
    }
    return out;
  }

  std::optional<std::uint32_t> token_to_id(const std::string& token) const override {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::string, std::uint32_t> ranks_;
  std::string unk_, prefix_, suffix_;
  bool fuse_unk_, byte_fallback_, ignore_merges_;
};

class WordPieceModel final : public Model {
 public:
  explicit WordPieceModel(const json& j)
      : vocab_(read_vocab_map(j.at("vocab"))),
        unk_(get_string(j, "unk_token", "[UNK]")),
        prefix_(get_string(j, "continuing_subword_prefix", "##")),
        max_chars_(j.value("max_input_chars_per_word", 100)) {}

  std::vector<Token> tokenize(const std::string& word) const override {
    const auto chars = utf8_chars(word);
    // The limit counts characters, not bytes, and bounds the search below, which tries ever
    // shorter candidates from every start.
    if (chars.size() > max_chars_) return {unknown()};
    std::vector<Token> out;
    std::size_t start = 0;
    while (start < chars.size()) {
      std::optional<Token> found;
      std::size_t end = chars.size();
      // Takes the longest vocabulary entry at each start. With "un" and "##able" in the
      // vocabulary, "unable" gives "un" and then, from character 2, "##able".
      for (; end > start; --end) {
        std::string candidate;
        for (std::size_t k = start; k < end; ++k) candidate += chars[k];
        if (start > 0) candidate = prefix_ + candidate;
        if (auto it = vocab_.find(candidate); it != vocab_.end()) {
          found = Token{it->second, candidate};
          break;
        }
      }
      if (!found) return {unknown()};  // one unknown piece makes the whole word unknown
      out.push_back(*found);
      // A hit has `end` greater than `start`, so every round consumes at least one character.
      start = end;
    }
    return out;
  }

  std::optional<std::uint32_t> token_to_id(const std::string& token) const override {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Token unknown() const {
    // Looked up on use, so a vocabulary without the unknown token loads and fails only when a word
    // needs it.
    const auto it = vocab_.find(unk_);
    if (it == vocab_.end()) fail(fmt::format("unknown token `{}` is not in the vocabulary", unk_));
    return {it->second, unk_};
  }

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::string unk_, prefix_;
  std::size_t max_chars_;
};

class UnigramModel final : public Model {
 public:
  explicit UnigramModel(const json& j) : byte_fallback_(get_bool(j, "byte_fallback", false)) {
    const json& vocab = j.at("vocab");
    if (!vocab.is_array()) fail("Unigram vocab must be a list of [piece, score]");
    double min_score = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      const json& entry = vocab[i];
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        fail("Unigram vocab must be a list of [piece, score]");
      }
      const std::string piece = entry[0].get<std::string>();
      const double score = entry[1].get<double>();
      // The position in the list is the id. For a repeated piece the first id and score stay in
      // the map, while by_id_ gets an entry each time so that its indexes remain equal to the ids.
      pieces_.emplace(piece, std::make_pair(static_cast<std::uint32_t>(i), score));
      by_id_.push_back(piece);
      // Limits the candidate lengths that tokenize has to look up at each position.
      max_piece_bytes_ = std::max(max_piece_bytes_, piece.size());
      min_score = std::min(min_score, score);
    }
    if (j.contains("unk_id") && !j.at("unk_id").is_null()) {
      unk_id_ = get_id(j.at("unk_id"));
      // tokenize indexes by_id_ with this id unchecked, so it has to be in range from here on.
      if (*unk_id_ >= by_id_.size()) fail("Unigram unk_id is outside the vocabulary");
    }
    // An unknown character costs ten below the least likely piece, as SentencePiece scores it.
    unk_score_ = (vocab.empty() ? 0.0 : min_score) - 10.0;
  }

  std::vector<Token> tokenize(const std::string& word) const override {
    // Viterbi over character boundaries: best[i] is the best score of a segmentation of the
    // first i bytes.
    const std::size_t n = word.size();
    // Minus infinity marks an offset that no segmentation has reached yet.
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    struct Step {
      std::size_t from;
      std::optional<std::uint32_t> id;  // none: an unknown character
    };
    // For each offset, where the last step of its best segmentation began and which piece it used.
    std::vector<Step> back(n + 1);
    best[0] = 0.0;
    for (std::size_t i = 0; i < n;) {
      const std::size_t char_len = std::min(utf8_length(static_cast<unsigned char>(word[i])), n - i);
      if (best[i] > -std::numeric_limits<double>::infinity()) {
        bool single_char_known = false;
        for (std::size_t len = 1; len <= max_piece_bytes_ && i + len <= n; ++len) {
          const auto it = pieces_.find(word.substr(i, len));
          if (it == pieces_.end()) continue;
          if (len == char_len) single_char_known = true;
          const double score = best[i] + it->second.second;
          // With scores a = -2, b = -3 and ab = -4, offset 2 first gets -4 from "ab"; coming from
          // offset 1, -2 - 3 = -5 does not beat it, so "ab" stays one token. On a tie the earlier
          // entry is kept.
          if (score > best[i + len]) {
            best[i + len] = score;
            back[i + len] = {i, it->second.first};
          }
        }
        // The unknown step is offered only if no piece equals this very character. One of the two
        // always exists, so every character boundary can be reached and the walk back from the end
        // arrives at 0.
        if (!single_char_known) {
          // If the least likely piece scores -4, an unknown character costs -14, so known pieces
          // win wherever they can cover the text.
          const double score = best[i] + unk_score_;
          if (score > best[i + char_len]) {
            best[i + char_len] = score;
            back[i + char_len] = {i, std::nullopt};
          }
        }
      }
      i += char_len;
    }
    std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> path;  // (start, id)
    // Follows the back links from the end of the word, which yields the steps in reverse order.
    for (std::size_t pos = n; pos > 0; pos = back[pos].from) path.emplace_back(back[pos].from, back[pos].id);
    std::reverse(path.begin(), path.end());

    std::vector<Token> out;
    bool last_unknown = false;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const std::size_t start = path[k].first;
      // A step ends where the next one starts, and the last one ends with the word.
      const std::size_t end = k + 1 < path.size() ? path[k + 1].first : n;
      if (path[k].second) {
        out.push_back({*path[k].second, by_id_[*path[k].second]});
        last_unknown = false;
        continue;
      }
      const std::string text = word.substr(start, end - start);
      if (byte_fallback_) {
        std::vector<Token> bytes;
        for (unsigned char c : text) {
          const auto it = pieces_.find(byte_token(c));
          if (it == pieces_.end()) break;
          bytes.push_back({it->second.first, it->first});
        }
        // As in the BPE model, the byte tokens count only if every byte has one; otherwise the
        // character becomes unknown.
        if (bytes.size() == text.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          last_unknown = false;
          continue;
        }
      }
      if (!unk_id_) fail("the Unigram model has no unknown token for an unknown character");
      // Consecutive unknown characters become one unknown token.
      if (!last_unknown) out.push_back({*unk_id_, by_id_[*unk_id_]});
      last_unknown = true;
    }
    return out;
  }

  std::optional<std::uint32_t> token_to_id(const std::string& token) const override {
    const auto it = pieces_.find(token);
    if (it == pieces_.end()) return std::nullopt;
    return it->second.first;
  }

 private:
  std::unordered_map<std::string, std::pair<std::uint32_t, double>> pieces_;
  std::vector<std::string> by_id_;
  std::size_t max_piece_bytes_ = 0;
  std::optional<std::uint32_t> unk_id_;
  double unk_score_ = 0.0;
  bool byte_fallback_;
};

// Picks the model by name. For files without one the order of the checks matters: a merge list
// means BPE, then a vocabulary in list form means Unigram, and what remains is read as WordPiece.
std::unique_ptr<Model> make_model(const json& j) {
  if (!j.is_object()) fail("tokenizer file has no model");
  std::string type = get_string(j, "type");
  // Older files leave the type out; their shape tells the model.
  if (type.empty()) {
    if (j.contains("merges")) {
      type = "BPE";
    } else if (j.contains("vocab") && j.at("vocab").is_array()) {
      type = "Unigram";
    } else {
      type = "WordPiece";
    }
  }
  if (type == "BPE") return std::make_unique<BpeModel>(j);
  if (type == "WordPiece") return std::make_unique<WordPieceModel>(j);
  if (type == "Unigram") return std::make_unique<UnigramModel>(j);
  fail(fmt::format("Unsupported model type: {}", type));
}

// --- post-processors ------------------------------------------------------------------------------

struct TemplateItem {
  // False marks the slot where the encoded text goes; its `ids` and `tokens` are then empty.
  bool special;
  std::vector<std::uint32_t> ids;  // special: the token's ids
  std::vector<std::string> tokens;
  std::uint32_t type_id;
};

struct PostProcessor {
  std::vector<TemplateItem> single;  // exactly one non-special item: the sequence
  // The number of tokens the template adds around the text; encode subtracts it from the length
  // limit before truncating.
  std::size_t added_tokens() const {
    std::size_t n = 0;
    for (const auto& item : single) n += item.special ? item.ids.size() : 0;
    return n;
  }
};

std::pair<std::string, std::uint32_t> string_id_pair(const json& j) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_string()) fail("special token must be [token, id]");
  return {j[0].get<std::string>(), get_id(j[1])};
}

std::optional<PostProcessor> make_post_processor(const json& j) {
  if (j.is_null()) return std::nullopt;
  const std::string type = get_string(j, "type");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    const auto cls = string_id_pair(j.at("cls"));
    const auto sep = string_id_pair(j.at("sep"));
    // Both kinds produce the same frame: the cls token, the text, the sep token, all with type id
    // 0.
    return PostProcessor{{{true, {cls.second}, {cls.first}, 0}, {false, {}, {}, 0}, {true, {sep.second}, {sep.first}, 0}}};
  }
  if (type == "TemplateProcessing") {
    // A missing table reads as an empty one, so the error below can name the undeclared token.
    const json& specials = j.contains("special_tokens") ? j.at("special_tokens") : json::object();
    PostProcessor post;
    // Only the template for a single text is read, since encode takes one text at a time.
    for (const json& item : j.at("single")) {
      if (item.contains("SpecialToken")) {
        const json& st = item.at("SpecialToken");
        const std::string name = get_string(st, "id");
        const auto found = specials.find(name);
        if (found == specials.end()) fail(fmt::format("template special token `{}` is not declared", name));
        TemplateItem t{true, {}, {}, static_cast<std::uint32_t>(st.value("type_id", 0))};
        for (const json& id : found->at("ids")) t.ids.push_back(get_id(id));
        for (const json& tok : found->at("tokens")) t.tokens.push_back(tok.get<std::string>());
        // encode walks both lists with one index, so they must have the same length.
        if (t.ids.size() != t.tokens.size()) fail(fmt::format("special token `{}` has unequal ids and tokens", name));
        post.single.push_back(std::move(t));
      } else if (item.contains("Sequence")) {
        post.single.push_back({false, {}, {}, static_cast<std::uint32_t>(item.at("Sequence").value("type_id", 0))});
      } else {
        fail("template items must be SpecialToken or Sequence");
      }
    }
    return post;
  }
  fail(fmt::format("Unsupported post-processor type: {}", type));
}

struct Truncation {
  // Counts the special tokens as well, not just those of the text.
  std::size_t max_length;
  bool left;  // keep the end instead of the start
};

struct Padding {
  // Empty when the strategy is not a fixed length; a single text then needs padding only to reach
  // the multiple.
  std::optional<std::size_t> fixed;
  // Zero means that the length is not rounded up.
  std::size_t multiple_of = 0;
  bool left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token;
};

struct AddedToken {
  std::string content;
  std::uint32_t id;
  bool special;
};

}  // namespace

// What encode needs of the file. The normalizer and the pre-tokenizer may be empty functions and
// are tested before use; the model is always set, because make_model either returns one or throws.
struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  std::unique_ptr<Model> model;
  std::optional<PostProcessor> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  std::vector<AddedToken> added;  // longest first, so the longest match wins
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; the unique_ptr could not delete an incomplete type in the
// header.
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("cannot open {}", path.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) fail(fmt::format("cannot read {}", path.string()));
  return from_json(buffer.str());
}

Tokenizer Tokenizer::from_json(std::string_view json_text) {
  // The last argument turns off parse exceptions, so broken JSON comes back as a discarded value
  // and is reported together with a non-object.
  json j = json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fail("tokenizer file is not a JSON object");
  // Missing keys and wrong types inside the sections surface as json::exception and are turned
  // into the tokenizer's own error below. Errors raised through fail pass through unchanged.
  try {
    auto impl = std::make_unique<Impl>();
    // A section that is absent is handled like one that is null, which for the normalizer means no
    // step at all.
    impl->normalizer = make_normalizer(j.value("normalizer", json()));
    impl->pre_tokenizer = make_pre_tokenizer(j.value("pre_tokenizer", json()));
    impl->model = make_model(j.value("model", json()));
    impl->post = make_post_processor(j.value("post_processor", json()));
    if (const json t = j.value("truncation", json()); !t.is_null()) {
      impl->truncation = Truncation{get_length(t.at("max_length"), "max_length"), get_string(t, "direction", "Right") == "Left"};
    }
    if (const json p = j.value("padding", json()); !p.is_null()) {
      Padding pad;
      // The strategy is either a plain name or an object such as {"Fixed": 128}; only the object
      // sets a fixed length.
      const json strategy = p.value("strategy", json("BatchLongest"));
      if (strategy.is_object() && strategy.contains("Fixed")) pad.fixed = get_length(strategy.at("Fixed"), "Fixed");
      if (p.contains("pad_to_multiple_of") && !p.at("pad_to_multiple_of").is_null()) {
        pad.multiple_of = get_length(p.at("pad_to_multiple_of"), "pad_to_multiple_of");
      }
      pad.left = get_string(p, "direction", "Right") == "Left";
      pad.pad_id = get_id(p.value("pad_id", json(0)));
      pad.pad_type_id = get_id(p.value("pad_type_id", json(0)));
      pad.pad_token = get_string(p, "pad_token", "[PAD]");
      impl->padding = pad;
    }
    for (const json& a : j.value("added_tokens", json::array())) {
      impl->added.push_back({get_string(a, "content"), get_id(a.at("id")), get_bool(a, "special", false)});
    }
    // Stable, so tokens of equal length are tried in file order.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
    return Tokenizer(std::move(impl));
  } catch (const json::exception& e) {
    fail(fmt::format("malformed tokenizer file: {}", e.what()));
  }
}

Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens, std::size_t max_padded_length) const {
  const Impl& p = *impl_;
  // Added tokens are cut out of the raw text first, so "<s>" typed in a query is one token.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> segments;
  std::string rest(text);
  std::size_t pos = 0, last = 0;
  while (pos < rest.size()) {
    const AddedToken* hit = nullptr;
    for (const AddedToken& a : p.added) {
      // Comparing at every byte offset is enough: a valid UTF-8 token starts with a lead byte,
      // which never occurs in the middle of a character.
      if (!a.content.empty() && rest.compare(pos, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    }
    if (hit == nullptr) {
      ++pos;
      continue;
    }
    // For "a<s>b" with the added token "<s>" the hit is at offset 1: "a" is stored, then the
    // token, and both offsets move to 4. The "b" is stored after the loop.
    if (pos > last) segments.emplace_back(rest.substr(last, pos - last), std::nullopt);
    segments.emplace_back(hit->content, hit->id);
    pos += hit->content.size();
    last = pos;
  }
  if (last < rest.size()) segments.emplace_back(rest.substr(last), std::nullopt);

  std::vector<Token> tokens;
  bool first = true;
  for (auto& [segment, added_id] : segments) {
    if (added_id) {
      tokens.push_back({*added_id, segment});
      // Text after an added token is no longer the start of the sequence, so it gets no marker
      // from steps that act only on the first piece.
      first = false;
      continue;
    }
    std::string normalized = p.normalizer ? p.normalizer(segment) : segment;
    std::vector<Piece> pieces = {{std::move(normalized), first}};
    first = false;
    if (p.pre_tokenizer) pieces = p.pre_tokenizer(std::move(pieces));
    for (const Piece& piece : pieces) {
      if (piece.text.empty()) continue;
      for (Token& t : p.model->tokenize(piece.text)) tokens.push_back(std::move(t));
    }
  }

  const bool specials = add_special_tokens && p.post.has_value();
  if (p.truncation) {
    const std::size_t reserved = specials ? p.post->added_tokens() : 0;
    // A limit of 8 with two special tokens leaves 6 for the text. If the special tokens alone
    // reach the limit, no text is kept, but they are still inserted.
    const std::size_t keep = p.truncation->max_length > reserved ? p.truncation->max_length - reserved : 0;
    if (tokens.size() > keep) {
      if (p.truncation->left) {
        tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(keep));
      } else {
        tokens.resize(keep);
      }
    }
  }

  Encoding out;
  // The single way to append before padding, so the four vectors stay equally long and every real
  // token has mask 1.
  auto push = [&out](std::uint32_t id, const std::string& token, std::uint32_t type_id) {
    out.ids.push_back(id);
    out.tokens.push_back(token);
    out.type_ids.push_back(type_id);
    out.attention_mask.push_back(1);
  };
  // Runs after truncation, so the special tokens are never the ones cut off.
  if (specials) {
    for (const TemplateItem& item : p.post->single) {
      if (item.special) {
        for (std::size_t k = 0; k < item.ids.size(); ++k) push(item.ids[k], item.tokens[k], item.type_id);
      } else {
        for (const Token& t : tokens) push(t.id, t.text, item.type_id);
      }
    }
  } else {
    for (const Token& t : tokens) push(t.id, t.text, 0);
  }

  if (p.padding) {
    std::size_t target = std::max(p.padding->fixed.value_or(0), out.ids.size());
    const std::size_t multiple = p.padding->multiple_of;
    // 13 tokens and a multiple of 8: 13 % 8 is 5, so 3 are added and the target is 16. A sum that
    // would overflow stops at the largest size.
    if (multiple > 0 && target % multiple != 0) {
      const std::size_t up = multiple - target % multiple;
      target = target > std::numeric_limits<std::size_t>::max() - up ? std::numeric_limits<std::size_t>::max()
                                                                      : target + up;
    }
    // The file's fixed length or multiple comes from outside: padding beyond the model's
    // positions would only be cut off again, and a huge one would exhaust memory.
    target = std::max(out.ids.size(), std::min(target, max_padded_length));
    // Cannot go below zero, as the target is at least the current length. With 13 tokens and a cap
    // of 10 nothing is padded, and nothing is cut either.
    const std::size_t missing = target - out.ids.size();
    // Generic because the vectors differ in element type. All four must get the same number of
    // entries on the same side, or ids and mask would no longer line up.
    auto pad = [&](auto& v, auto value) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      if (p.padding->left) {
        v.insert(v.begin(), missing, static_cast<T>(value));
      } else {
        v.insert(v.end(), missing, static_cast<T>(value));
      }
    };
    pad(out.ids, p.padding->pad_id);
    pad(out.type_ids, p.padding->pad_type_id);
    // Mask 0 tells padding apart from real tokens, whichever id is used to pad.
    pad(out.attention_mask, 0u);
    pad(out.tokens, p.padding->pad_token);
  }
  return out;
}

}  // namespace kestrova::tokenizer
