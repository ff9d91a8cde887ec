// The search_media tool: its argument check, the readers other tool handlers share, source
// resolution, the look-ups that turn names and identifiers into row ids, the visual-query check,
// the three search modes and the result with one resource link per hit.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/json_text.h"
#include "cloud/network.h"
#include "inference/local_embeddings.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_metadata.h"
#include "search/media_search.h"
#include "search/query_vectors.h"
#include "search/search_filters.h"
#include "search/search_results.h"

namespace kestrova::local_mcp {
namespace {

using search::MediaSearchResult;

// Device id under which OneDrive sources are filed. resource_link_description compares against it,
// and search_media_reply uses it to decide which backend the reply names.
constexpr std::string_view kSearchOneDriveDeviceId = "cloud:onedrive";
constexpr std::size_t kMaxListItems = 20;
constexpr std::size_t kMaxCaptureDateLength = 40;

// The accepted argument names. parse_search_media_arguments refuses a key missing from this list,
// so a new filter has to be added here as well as to the checks and to search_media_reply, or
// callers get the unknown field error.
constexpr std::string_view kSearchFields[] = {
    "captured_from", "captured_to",       "collection_id",  "collection_name",     "device_id",
    "duplicates_only", "favorites_only",  "group_id",       "group_name",          "has_reimagines_only",
    "indexing_state", "limit",            "media_type",     "offset",              "people_ids",
    "people_names",  "person",            "person_id",      "similar_to_asset_id", "sort",
    "source_id",     "source_name",       "visual_query"};

constexpr const char* kCoverageWarning =
    "Search is limited to the available index; use inspect_library(include_coverage=true) to inspect coverage.";
constexpr const char* kPausedSearch =
    "semantic search is paused; enable the local search model in Zelm Settings or connect a paid account for "
    "hosted inference";
constexpr const char* kSimilarityCreditsMessage =
    "No search credits remaining. Hosted OneDrive similarity searches require search credits. The account owner "
    "can add credits in Zelm account settings.";

// Lowers through ICU so that letters outside ASCII fold too. Name look-ups apply it to both sides
// of a comparison, as the visual-query check does; folding one side alone would miss matches.
std::string lower_full(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(lowered);
  return lowered;
}

// Counts letters by the Unicode Alphabetic property and numbers by general category, so
// letter-like numerals and fractions belong to a word just as the digits 0 to 9 do.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The maximal runs of alphanumeric characters of UTF-8 text, in order.
std::vector<std::string> alphanumeric_runs(const std::string& text) {
  std::vector<std::string> runs;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString current;
  // Closes the current run and clears it. An empty run is skipped, so two separators in a row add
  // nothing and every returned piece has at least one character.
  auto flush = [&] {
    if (current.isEmpty()) return;
    std::string piece;
    current.toUTF8String(piece);
    runs.push_back(std::move(piece));
    current.remove();
  };
  for (int32_t i = 0; i < unicode.length();) {
    UChar32 c = unicode.char32At(i);
    if (is_alphanumeric(c)) {
      current.append(c);
    } else {
      flush();
    }
    // Steps by whole code points; char32At reads a surrogate pair as one character, and a step of
    // one UTF-16 unit would land in its middle.
    i = unicode.moveIndex32(i, 1);
  }
  // A run that reaches the end of the text has no separator after it to close it.
  flush();
  return runs;
}

// The UTF-8 bytes of the first `count` code points.
std::string first_code_points(const std::string& text, int32_t count) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // moveIndex32 stops at the end of the text, so a text shorter than count comes back whole, and a
  // character stored as a surrogate pair is kept in one piece.
  int32_t end = unicode.moveIndex32(0, count);
  std::string prefix;
  unicode.tempSubString(0, end).toUTF8String(prefix);
  return prefix;
}

bool is_integer_number(const json& value) { return value.is_number_integer(); }

// A nonnegative value may be held as signed or unsigned, depending on whether it was parsed or
// built in code. Unsigned needs no sign test; a float such as 20.0 is not an integer type and
// gives false.
bool is_non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (year < std::numeric_limits<int>::min() / 2 || year > std::numeric_limits<int>::max() / 2) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                   std::chrono::day(day)};
  // ok() refuses dates the calendar lacks, such as 30 February, which sys_days would otherwise
  // roll into March. The result counts days from 1 January 1970, which is day 0, so earlier dates
  // are negative.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// A calendar date "year-month-day": the year an optional sign and digits, month and day one or
// two digits, nothing after the day. Gives the day number, or the reader's reason.
Outcome<std::int64_t> read_calendar_date(const std::string& text) {
  std::size_t pos = 0;
  // Reads at most max_digits digits from pos and leaves pos behind them. The shared pos is what
  // lets failure_here tell a text that ended early from one with a wrong character. The nine-digit
  // limit on the year keeps value far from overflow.
  auto read_number = [&](std::size_t max_digits, bool signed_ok) -> std::optional<std::int64_t> {
    bool negative = false;
    if (signed_ok && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    std::size_t start = pos;
    std::int64_t value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    // A sign with no digits counts as no number; pos has already passed the sign by then.
    if (pos == start) return std::nullopt;
    return negative ? -value : value;
  };
  auto failure_here = [&]() {
    return Failure(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  };
  // For example "2024-3-1" is accepted, "2024-" ends early, "2024/03/01" has an invalid character,
  // and "2024-001-01" fails after two month digits, where a dash is expected.
  auto year = read_number(9, true);
  if (!year) return failure_here();
  if (pos >= text.size() || text[pos] != '-') return failure_here();
  ++pos;
  auto month = read_number(2, false);
  if (!month) return failure_here();
  if (pos >= text.size() || text[pos] != '-') return failure_here();
  ++pos;
  auto day = read_number(2, false);
  if (!day) return failure_here();
  if (pos != text.size()) return Failure("trailing input");
  // The digits are well formed here, but "2024-13-01" and "2024-02-30" still name no real day and
  // end as out of range.
  auto days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (!days) return Failure("input is out of range");
  return *days;
}

// The quoted form of a value in messages: double quotes around it, with quotes, backslashes and
// control characters escaped.
std::string quoted_value(std::string_view text) {
  std::string out = "\"";
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    UChar32 c = unicode.char32At(i);
    // Each `continue` in the switch goes on with the for loop, so an escaped character skips the
    // control test and the plain copy below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (u_iscntrl(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      continue;
    }
    icu::UnicodeString one(c);
    one.toUTF8String(out);
  }
  out += '"';
  return out;
}

// Absent is fine, but a present member has to be a string with something besides whitespace.
// optional_string_argument later turns blank or non-string values into nothing, so without this
// check a mistyped filter would be dropped in silence and the search would widen.
std::optional<Failure> check_string_member(const json& arguments, const char* name) {
  auto it = arguments.find(name);
  if (it == arguments.end()) return std::nullopt;
  if (!it->is_string()) return Failure(fmt::format("{} must be a string", name));
  std::string trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return Failure(fmt::format("{} must be a non-empty string", name));
  std::string_view key(name);
  // Lengths are counted in code points after trimming, so 500 accented letters fit where a byte
  // count would refuse them.
  if ((key == "source_name" && code_point_count(trimmed) > 200) ||
      (key == "visual_query" && code_point_count(trimmed) > 500)) {
    return Failure(fmt::format("{} is too long", name));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Look-ups

std::vector<std::int64_t> person_faces_by_id(db::Db& db, const std::string& person_id,
                                             const std::optional<std::string>& source) {
  // One person_uuid can stand in several folders, so there may be several row ids. A source left
  // empty is bound as NULL, which turns the ?2 condition off and searches every source.
  auto row = db.prepare(
      "SELECT p.id FROM faces p JOIN folders f ON f.id = p.folder_id\n"
      "         WHERE p.person_uuid = ?1 AND (?2 IS NULL OR f.source_uuid = ?2)");
  row.bind(1, person_id).bind(2, source);
  std::vector<std::int64_t> ids;
  while (row.step()) ids.push_back(row.column_int64(0));
  return ids;
}

// Reads the names of the selected source and compares them in C++. SQLite's built-in lower() and
// NOCASE fold ASCII letters alone by default, which would miss other scripts. Rows in different
// folders may share a name, and each matching id comes back.
std::vector<std::int64_t> person_faces_by_name(db::Db& db, const std::string& name,
                                               const std::optional<std::string>& source) {
  auto row = db.prepare(
      "SELECT p.id, p.name FROM faces p JOIN folders f ON f.id = p.folder_id\n"
      "         WHERE (?1 IS NULL OR f.source_uuid = ?1)");
  row.bind(1, source);
  const std::string wanted = lower_full(name);
  std::vector<std::int64_t> ids;
  while (row.step()) {
    std::int64_t id = row.column_int64(0);
    if (lower_full(row.column_text(1)) == wanted) ids.push_back(id);
  }
  return ids;
}

// Any kind but "collection" maps to groups. The returned literal goes into SQL text, where a table
// name cannot be a bound parameter, so it must stay a fixed string.
const char* organization_table(const std::string& kind) { return kind == "collection" ? "collections" : "groups"; }

Outcome<std::int64_t> organization_id(db::Db& db, const std::string& kind, const std::string& identifier,
                                      const std::optional<std::string>& source) {
  // kind picks the table and the uuid column through fixed strings, while identifier and source
  // are bound as values.
  auto row = db.prepare(fmt::format(
      "SELECT o.id FROM {} o JOIN folders f ON f.id = o.folder_id\n"
      "         WHERE o.{} = ?1 AND (?2 IS NULL OR f.source_uuid = ?2)",
      organization_table(kind), kind == "collection" ? "collection_uuid" : "group_uuid"));
  row.bind(1, identifier).bind(2, source);
  if (!row.step()) return Failure(fmt::format("{}_id {} is not present in the selected source", kind, identifier));
  return row.column_int64(0);
}

// The counterpart of organization_id for names: a name may fit several rows, for example one in
// each of two folders, and each matching id is returned. No match is a Failure rather than an
// empty list, so an unknown name cannot be taken for an absent filter.
Outcome<std::vector<std::int64_t>> organization_ids_by_name(db::Db& db, const std::string& kind,
                                                            const std::string& name,
                                                            const std::optional<std::string>& source) {
  auto row = db.prepare(fmt::format(
      "SELECT o.id, o.name FROM {} o JOIN folders f ON f.id = o.folder_id\n"
      "         WHERE (?1 IS NULL OR f.source_uuid = ?1)",
      organization_table(kind)));
  row.bind(1, source);
  const std::string wanted = lower_full(name);
  std::vector<std::int64_t> ids;
  while (row.step()) {
    std::int64_t id = row.column_int64(0);
    if (lower_full(row.column_text(1)) == wanted) ids.push_back(id);
  }
  if (ids.empty()) {
    return Failure(fmt::format("{} named {} is not present in the selected source; use inspect_library to list it",
                               kind, quoted_value(name)));
  }
  return ids;
}

// Names and years belong in structured filters, where they are applied exactly; a visual query
// carrying them would only rank approximate matches.
std::optional<Failure> check_visual_query(db::Db& db, const std::string& visual_query,
                                          const std::optional<std::string>& source) {
  // Both sides are lowered and cut into runs, so "Anna's" yields "anna" and "s" and still matches
  // a person called Anna.
  const std::vector<std::string> words = alphanumeric_runs(lower_full(visual_query));
  std::optional<std::string> person;
  if (!words.empty()) {
    auto row = db.prepare(
        "SELECT DISTINCT p.name FROM faces p JOIN folders f ON f.id = p.folder_id\n"
        "         WHERE TRIM(p.name) != '' AND (?1 IS NULL OR f.source_uuid = ?1)");
    row.bind(1, source);
    // Stops at the first person that matches, since the message names one. DISTINCT and the TRIM
    // condition keep repeated and blank names out; a name of symbols alone gives no words and is
    // skipped below.
    while (!person && row.step()) {
      std::string name = row.column_text(0);
      auto name_words = alphanumeric_runs(lower_full(name));
      if (name_words.empty()) continue;
      const std::string& first = name_words.front();
      bool matches = false;
      // Just the first word of a name is compared. Past four characters its first four must begin
      // a query word: "Charlotte" gives "char", which catches "charlie" and also "charcoal". A
      // name of four characters or fewer, such as "Rose", has to equal a whole word, so "roses"
      // passes.
      if (code_point_count(first) > 4) {
        const std::string prefix = first_code_points(first, 4);
        matches = std::any_of(words.begin(), words.end(),
                              [&](const std::string& word) { return word.compare(0, prefix.size(), prefix) == 0; });
      } else {
        matches = std::find(words.begin(), words.end(), first) != words.end();
      }
      if (matches) person = std::move(name);
    }
  }
  bool year = false;
  // A year is a run made of digits alone with a value from 1900 to 2199: "2024" counts, while
  // "1990s" is one mixed run and does not. A number such as 70000 overflows the 16-bit value, and
  // from_chars reports that as an error instead of wrapping.
  for (const std::string& piece : alphanumeric_runs(visual_query)) {
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint16_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error == std::errc() && end == piece.data() + piece.size() && value >= 1900 && value <= 2199) year = true;
  }
  if (!person && !year) return std::nullopt;
  std::vector<std::string> hints;
  if (person) hints.push_back("put the recognized person in person=" + quoted_value(*person));
  if (year) hints.push_back("put the captured-date range in captured_from/captured_to");
  // At least one hint exists here because of the early return above, so hints[0] is there to read.
  std::string joined = hints.size() == 2 ? hints[0] + " and " + hints[1] : hints[0];
  return Failure(fmt::format(
      "visual_query is only for unstructured visual content; {}. Remove those constraints from visual_query, or "
      "omit visual_query entirely for metadata-only search",
      joined));
}

// Accepts an optional sign and then digits to the end, so "1709251200" and "-5" pass while
// "1709251200.5" and a lone "+" do not. from_chars takes no leading plus, which is why the sign is
// peeled off and a minus put back.
bool is_decimal_integer(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Parsed with its sign so that the smallest signed value is still read.
  std::string with_sign = (negative ? "-" : "") + std::string(digits);
  auto [end, error] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
  return error == std::errc() && end == with_sign.data() + with_sign.size();
}

std::optional<std::string> utc_date_of(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  // Integer division rounds toward zero, so a negative remainder needs one day less: second -1
  // gives quotient 0 and remainder -1, hence day -1, which is 1969-12-31.
  if (unix_seconds % 86400 < 0) --days;
  // About 30000 years either way keeps the result inside std::chrono::year, whose limits are
  // -32767 and 32767. Anything further gets no date at all, and the summary then leaves out its
  // captured part.
  if (days < -365LL * 30000 || days > 365LL * 30000) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  if (!date.ok()) return std::nullopt;
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    // Years outside 0 to 9999 carry a sign and at least four digits, as in "+12000-01-01" or
    // "-0044-03-15".
    return fmt::format("{:+05}-{:02}-{:02}", year, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
  }
  return fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Where a search looked, in the words used by the reply: label goes into search_backend, scope
// into the line that counts hits, and empty_text replaces that line when there are none.
struct Backend {
  const char* label;
  const char* scope;
  const char* empty_text;
};

constexpr Backend kRemoteBackend{
    "remote", "the connected OneDrive library",
    "No matching photos or videos were found in the connected OneDrive library. Every requested structured filter "
    "and visual_query was applied together with AND semantics."};
constexpr Backend kLocalAndOneDriveBackend{
    "local_and_onedrive", "this device's index and connected OneDrive library",
    "No matching photos or videos were found in this device's index or the connected OneDrive library. Every "
    "requested structured filter and visual_query was applied together with AND semantics."};
constexpr Backend kLocalBackend{"local", "this device's local index",
                                "No matching local photos or videos were found. Every requested structured filter "
                                "and visual_query was applied together with AND semantics."};

// The hits of one search mode, or an early result (exhausted credits), or an error.
struct SearchOutcome {
  std::vector<MediaSearchResult> hits;
  std::optional<json> early_result;
};

// Picks one of three modes: a plain browse when neither argument is given, a similarity search for
// an asset, or a text query turned into a vector. A SearchError becomes a result or a Failure
// here, whereas a db::Error passes through to search_media_reply, which catches it. An outcome
// with neither hits nor early_result is an ordinary empty search.
Outcome<SearchOutcome> run_search(db::Db& db, const std::filesystem::path& database_path,
                                  const search::MediaSearchFilters& filters,
                                  const std::optional<std::string>& visual_query,
                                  const std::optional<std::string>& similar_to) {
  SearchOutcome outcome;
  try {
    if (!visual_query && !similar_to) {
      outcome.hits = search::browse_media(db, filters);
      return outcome;
    }
    if (similar_to) {
      outcome.hits = search::search_similar_media(db, *similar_to, filters);
      return outcome;
    }
    const std::filesystem::path library_dir = database_path.parent_path();
    const bool local = is_local_search_enabled(library_dir);
    if (local) {
      if (!visual_search_available(library_dir)) return Failure(kPausedSearch);
      // The text encoder is loaded when a query needs it and the status says it is not there yet;
      // a failed load ends this search with the loader's message.
      if (!local_embeddings::get_local_model_status().text_encoder_loaded) {
        auto loaded = local_embeddings::initialize_local_embeddings(false);
        if (!loaded) return Failure("local search model is unavailable: " + loaded.error().display_message);
      }
    } else {
      // Hosted queries test for candidates before anything else: when the filters leave nothing to
      // search, the empty outcome returns at once, with no embedding requested and no paused
      // message.
      if (!search::has_searchable_candidates(db, filters)) return outcome;
      if (!visual_search_available(library_dir)) return Failure(kPausedSearch);
    }
    auto embedding = search::get_text_embedding(*visual_query, local);
    if (!embedding) {
      const AppError& error = embedding.error();
      // Running out of credits is handed back as a structured result, so the assistant can see the
      // code and which operations remain. Other embedding errors become a Failure.
      if (error.code == AppErrorCode::SearchCreditsExhausted) {
        outcome.early_result = search_credits_exhausted_result(error.display_message);
        return outcome;
      }
      return Failure("search embedding failed: " + error.display_message);
    }
    outcome.hits = search::search_media_by_vector(db, *embedding, filters, search::search_policy_threshold());
    return outcome;
  } catch (const search::SearchError& e) {
    // A SearchError that reports spent credits gets the fixed similarity wording in place of its
    // own text; other ones keep theirs.
    if (e.credits_exhausted()) {
      outcome.early_result = similarity_credits_exhausted_result();
      return outcome;
    }
    return Failure(e.what());
  }
}

// Typed reads of one evidence column: a value of another SQLite type is a database error, as a
// typed row reader reports it.
json evidence_text(db::Statement& row, int column, bool nullable) {
  // The type is read before the value, because SQLite converts on request (an integer read as text
  // gives its digits) and the reported type is no longer reliable after such a conversion.
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL && nullable) return nullptr;
  if (type != SQLITE_TEXT) throw db::Error(fmt::format("invalid column type at index {}, expected text", column));
  return row.column_text(column);
}

json evidence_integer(db::Statement& row, int column, bool nullable) {
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL && nullable) return nullptr;
  if (type != SQLITE_INTEGER) {
    throw db::Error(fmt::format("invalid column type at index {}, expected integer", column));
  }
  return row.column_int64(column);
}

json evidence_number(db::Statement& row, int column) {
  int type = sqlite3_column_type(row.raw(), column);
  if (type == SQLITE_NULL) return nullptr;
  // SQLite may hold a value such as 12 as an integer, depending on the column's affinity, so both
  // numeric types are accepted.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    throw db::Error(fmt::format("invalid column type at index {}, expected real", column));
  }
  double value = row.column_double(column);
  // JSON has no form for infinity, so such a value is given as null, like a missing one.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// One asset's capture evidence, or nothing when the asset has no live row.
std::optional<json> collect_asset_metadata_rows(db::Statement& row, const std::string& asset_id) {
  // The caller reuses one prepared statement for each id. SQLite refuses to bind to a statement
  // that has been stepped and not reset, so the reset comes first.
  row.reset();
  row.bind(1, asset_id);
  if (!row.step()) return std::nullopt;
  // Column 9 is the locator, last in the SELECT of locate_media_reply. The column numbers in this
  // function follow that list's order, so a column added in its middle shifts those after it.
  const std::string locator = evidence_text(row, 9, false);
  json evidence = json::object();
  if (locator.size() > 12 && locator.rfind("apple-photos:", 0) == 0) {
    evidence["resource_access"] = "apple_photos";
    // null means presence was not checked: the locator is no plain file path in this case, so true
    // or false would claim too much.
    evidence["original_present"] = nullptr;
  } else if (locator.size() > 10 && locator.rfind("zelm-cloud:", 0) == 0) {
    evidence["resource_access"] = "onedrive";
    evidence["original_present"] = nullptr;
  } else {
    std::error_code error;
    evidence["resource_access"] = "filesystem";
    // With an error_code this overload does not throw for a missing or unreadable path; it gives
    // false, so a drive that is not mounted looks the same as an absent file.
    evidence["original_present"] = std::filesystem::is_regular_file(locator, error);
  }
  evidence["captured_at"] = evidence_text(row, 0, true);
  evidence["capture_source"] = evidence_text(row, 1, false);
  evidence["capture_local_time"] = evidence_text(row, 2, true);
  evidence["capture_offset_minutes"] = evidence_integer(row, 3, true);
  evidence["camera_make"] = evidence_text(row, 4, true);
  evidence["camera_model"] = evidence_text(row, 5, true);
  evidence["latitude"] = evidence_number(row, 6);
  evidence["longitude"] = evidence_number(row, 7);
  evidence["metadata_version"] = evidence_integer(row, 8, false);
  return evidence;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Argument readers

std::optional<std::string> optional_string_argument(const json& arguments, const std::string& name) {
  // The lenient reader: absent, mistyped and blank values come out as nothing, without a reason.
  // Where the difference matters, the caller has to check first, as parse_search_media_arguments
  // does. The returned text is trimmed.
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// An absent member gives an empty list, so a Failure here means a member that is present but
// malformed. One bad entry refuses the whole list instead of being skipped. Order and duplicates
// are kept.
Outcome<std::vector<std::string>> string_list_argument(const json& arguments, const std::string& name) {
  std::vector<std::string> items;
  auto it = arguments.find(name);
  if (it == arguments.end()) return items;
  if (!it->is_array()) return Failure(fmt::format("{} must be an array", name));
  // The size is checked before any entry is copied: 20 values pass, 21 are refused.
  if (it->size() > kMaxListItems) return Failure(fmt::format("{} must contain at most {} values", name, kMaxListItems));
  for (const json& item : *it) {
    std::string trimmed = item.is_string() ? trim_unicode_whitespace(item.get_ref<const std::string&>()) : "";
    if (trimmed.empty()) return Failure(fmt::format("{} must contain non-empty strings", name));
    items.push_back(std::move(trimmed));
  }
  return items;
}

// Unlike string_list_argument, the member is required and must not be empty. The caller sets the
// upper bound; locate_media_reply passes 100.
Outcome<std::vector<std::string>> asset_ids_argument(const json& arguments, std::size_t max) {
  auto it = arguments.is_object() ? arguments.find("asset_ids") : arguments.end();
  if (!arguments.is_object() || it == arguments.end() || !it->is_array()) return Failure("asset_ids is required");
  if (it->empty() || it->size() > max) {
    return Failure(fmt::format("asset_ids must contain between 1 and {} values", max));
  }
  std::vector<std::string> items;
  for (const json& item : *it) {
    std::string trimmed = item.is_string() ? trim_unicode_whitespace(item.get_ref<const std::string&>()) : "";
    if (trimmed.empty()) return Failure("asset_ids must contain non-empty strings");
    items.push_back(std::move(trimmed));
  }
  return items;
}

// An absent flag is false. The text "true" and the number 1 are refused rather than converted.
Outcome<bool> bool_argument(const json& arguments, const std::string& name) {
  auto it = arguments.find(name);
  if (it == arguments.end()) return false;
  if (!it->is_boolean()) return Failure(fmt::format("{} must be a boolean", name));
  return it->get<bool>();
}

// Negative numbers are turned away with the same message as fractions and text, since they fail
// the first test. The fallback is returned without a range check, so the caller has to choose one
// inside min and max.
Outcome<std::uint64_t> integer_argument(const json& arguments, const std::string& name, std::uint64_t fallback,
                                        std::uint64_t min, std::uint64_t max) {
  auto it = arguments.find(name);
  if (it == arguments.end()) return fallback;
  if (!is_non_negative_integer(*it)) return Failure(fmt::format("{} must be an integer", name));
  std::uint64_t value = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                 : static_cast<std::uint64_t>(it->get<std::int64_t>());
  if (value < min || value > max) return Failure(fmt::format("{} must be between {} and {}", name, min, max));
  return value;
}

// Tries three forms in turn: integer Unix seconds, an RFC 3339 instant, then a bare date taken as
// UTC. An absent argument is a successful empty optional, so callers test twice: once for failure
// and once for a value.
Outcome<std::optional<std::int64_t>> parse_capture_date(const json& arguments, const std::string& name,
                                                        bool end_of_day) {
  const Failure unreadable(fmt::format("{} must be Unix seconds, YYYY-MM-DD, or RFC 3339", name));
  auto it = arguments.find(name);
  if (it == arguments.end()) return std::optional<std::int64_t>();
  if (is_integer_number(*it)) {
    // A JSON unsigned number can exceed the signed range, where the conversion below would wrap to
    // a negative time.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unreadable;
    }
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  if (!it->is_string()) return unreadable;
  const std::string text = trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (code_point_count(text) > kMaxCaptureDateLength) return unreadable;
  if (auto instant = media_metadata::parse_rfc3339(text)) return std::optional<std::int64_t>(instant->unix_seconds);
  auto days = read_calendar_date(text);
  if (!days) return Failure(unreadable.message, days.error().message);
  // end_of_day makes the bound inclusive for a bare date. "2024-03-01" is day 19783, so the start
  // is 1709251200 and the end 1709337599, which is 23:59:59. An instant or a number is used as
  // given and gets no such addition.
  return std::optional<std::int64_t>(*days * 86400 + (end_of_day ? 86399 : 0));
}

// Runs before the database is opened and changes nothing; the first failure in this order is the
// one reported. search_media_reply depends on it: afterwards it dereferences the integer and flag
// readers without a test and treats an empty optional string as absent.
std::optional<Failure> parse_search_media_arguments(const json& arguments) {
  if (!arguments.is_object()) return Failure("search_media arguments must be an object");
  // nlohmann's objects iterate in ascending key order, which is the order the rule names.
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(std::begin(kSearchFields), std::end(kSearchFields), key) == std::end(kSearchFields)) {
      return Failure(fmt::format("unknown search_media field {}; refresh the Zelm MCP schema", quoted_value(key)));
    }
  }
  // String members are checked as a group before their values are compared, so the tests of
  // allowed words below can take an empty optional to mean that the member is absent.
  for (const char* name : {"media_type", "device_id", "source_id", "source_name", "person", "person_id",
                           "collection_id", "collection_name", "group_id", "group_name", "indexing_state", "sort",
                           "visual_query", "similar_to_asset_id"}) {
    if (auto failure = check_string_member(arguments, name)) return failure;
  }
  for (const char* name : {"people_ids", "people_names"}) {
    if (auto list = string_list_argument(arguments, name); !list) return list.error();
  }
  for (const char* name : {"favorites_only", "duplicates_only", "has_reimagines_only"}) {
    if (auto flag = bool_argument(arguments, name); !flag) return flag.error();
  }
  if (auto limit = integer_argument(arguments, "limit", 20, 1, 100); !limit) return limit.error();
  if (auto offset = integer_argument(arguments, "offset", 0, 0, 1000000); !offset) return offset.error();
  // The parsed values are thrown away here; search_media_reply parses again and compares the two
  // bounds with each other.
  if (auto from = parse_capture_date(arguments, "captured_from", false); !from) return from.error();
  if (auto to = parse_capture_date(arguments, "captured_to", true); !to) return to.error();

  auto media_type = optional_string_argument(arguments, "media_type");
  if (media_type && *media_type != "image" && *media_type != "video") {
    return Failure("media_type must be image or video");
  }
  auto indexing = optional_string_argument(arguments, "indexing_state");
  if (indexing && *indexing != "any" && *indexing != "indexed" && *indexing != "unindexed") {
    return Failure("indexing_state must be any, indexed, or unindexed");
  }
  auto sort = optional_string_argument(arguments, "sort");
  if (sort && *sort != "relevance" && *sort != "newest" && *sort != "oldest") {
    return Failure("sort must be relevance, newest, or oldest");
  }
  // Presence is what counts, and it is enough because blank strings were refused above. For people
  // there is no such pair: person, person_id and both lists may be sent together.
  const std::pair<const char*, const char*> exclusive[] = {{"source_id", "source_name"},
                                                           {"collection_id", "collection_name"},
                                                           {"group_id", "group_name"},
                                                           {"visual_query", "similar_to_asset_id"}};
  for (const auto& [first, second] : exclusive) {
    if (arguments.contains(first) && arguments.contains(second)) {
      return Failure(fmt::format("{} and {} cannot be combined", first, second));
    }
  }
  // value() throws on a member of another type, but the flags were confirmed as booleans above. A
  // flag sent as false does not conflict with video, whereas group_id and group_name conflict by
  // being present.
  if (media_type == "video" &&
      (arguments.contains("group_id") || arguments.contains("group_name") ||
       arguments.value("duplicates_only", false) || arguments.value("has_reimagines_only", false))) {
    return Failure("groups, duplicate sets, and reimagines contain images only");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Source resolution, results

Outcome<std::optional<std::string>> resolve_source(db::Db& db, const std::optional<std::string>& source_id,
                                                   const std::optional<std::string>& source_name,
                                                   const std::optional<std::string>& device_id) {
  if (source_id && source_name) return Failure("pass source_id or source_name, not both");
  // No source asked for is a success with an empty optional; the look-ups then span every source.
  if (!source_id && !source_name) return std::optional<std::string>();
  if (source_id) {
    // A deleted source, or one on another device when device_id is given, counts as not present.
    auto row = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM media_sources WHERE id=?1 AND deleted_at IS NULL AND (?2 IS NULL OR "
        "device_id=?2))");
    row.bind(1, *source_id).bind(2, device_id);
    if (row.step() && row.column_int64(0) != 0) return source_id;
    return Failure(fmt::format("source_id {} is not present on the selected device", *source_id));
  }
  // Two rows are enough to tell a unique name from an ambiguous one. NOCASE folds ASCII letters,
  // so "photos" finds "Photos". With device_id, the same folder name on two devices is no longer
  // ambiguous.
  auto row = db.prepare(
      "SELECT id FROM media_sources\n"
      "WHERE deleted_at IS NULL AND display_name = ?1 COLLATE NOCASE\n"
      "AND (?2 IS NULL OR device_id = ?2)\n"
      "ORDER BY id LIMIT 2");
  row.bind(1, *source_name).bind(2, device_id);
  std::vector<std::string> ids;
  while (row.step()) ids.push_back(row.column_text(0));
  if (ids.empty()) {
    return Failure(
        fmt::format("source named {} is not present; use inspect_library to list folder names", quoted_value(*source_name)));
  }
  if (ids.size() > 1) {
    return Failure(fmt::format("source name {} is ambiguous; provide device_id or use source_id from inspect_library",
                               quoted_value(*source_name)));
  }
  return std::optional<std::string>(ids.front());
}

// What "resources/read" of the link's URI answers: a video's still is a JPEG; a photo in one of
// the four inline formats comes back as it is, any other is adapted, opaque pictures to JPEG.
// (An original over the inline budget or a non-inline picture with alpha is re-encoded and may
// read back as the other of JPEG and PNG; telling that would mean decoding every hit.)
std::string_view resource_mime_type(const MediaSearchResult& asset) {
  if (asset.media_type != "image") return "image/jpeg";
  std::string extension = std::filesystem::path(asset.filename).extension().string();
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes. ".PNG" thus matches below, and
  // ".heic" falls to JPEG.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  return "image/jpeg";
}

// The order of the tests matters: a OneDrive item returns before its availability is looked at,
// and a Photos item on this device before the path wording, which would not fit it. Both also
// leave before the match time is added.
std::string resource_link_description(const MediaSearchResult& asset) {
  if (asset.device.id == kSearchOneDriveDeviceId) {
    return "Stored in OneDrive. Use read_media for an inline image or open_media to stream it in Zelm on this computer.";
  }
  if (asset.locator.size() > 12 && asset.locator.rfind("apple-photos:", 0) == 0 &&
      asset.availability == "local_device") {
    return "Stored in Apple Photos. Zelm downloads the current full-resolution resource through Photos on this Mac "
           "when needed.";
  }
  std::string description;
  // Whole seconds, rounded down: a segment at 12999 ms reads "Match at 12s". It is put before the
  // availability phrase, hence the trailing separator.
  if (asset.media_type == "video" && asset.segment_start_ms) {
    description = fmt::format("Match at {}s; ", *asset.segment_start_ms / 1000);
  }
  // local_device and different_device get their own wording; for another value the available flag
  // decides alone.
  if (asset.availability == "local_device") {
    description += asset.available ? "available locally" : "indexed locally but missing from its path";
  } else if (asset.availability == "different_device") {
    description += "available on " + asset.device.name + " at " + asset.locator;
  } else {
    description += asset.available ? "available locally" : "missing from its indexed path";
  }
  return description;
}

// Builds the link as a JSON value, as inline_result of read_media needs it.
// append_resource_link_text writes the same five members as text, so a change to one has to be
// made in the other.
json asset_resource_link(const MediaSearchResult& asset) {
  json link = json::object();
  link["description"] = resource_link_description(asset);
  link["mimeType"] = std::string(resource_mime_type(asset));
  link["name"] = asset.filename;
  link["type"] = "resource_link";
  link["uri"] = asset.open_uri;
  return link;
}

// Writes the members in alphabetical order, which is how nlohmann's default object prints them, so
// the text matches asset_resource_link.
void append_resource_link_text(std::string& out, const MediaSearchResult& asset) {
  json_text::Members link(out);
  json_text::append_string(link.name("description"), resource_link_description(asset));
  json_text::append_string(link.name("mimeType"), resource_mime_type(asset));
  json_text::append_string(link.name("name"), asset.filename);
  link.name("type") += "\"resource_link\"";
  json_text::append_string(link.name("uri"), asset.open_uri);
}

// Writes one hit as a JSON object straight into out, its members in the alphabetical order that a
// sorted JSON object would give them. A new member has to be put in its alphabetical place to keep
// that.
void append_hit_text(std::string& out, const MediaSearchResult& hit) {
  using json_text::append_optional;
  using json_text::append_string;
  json_text::Members members(out);
  append_string(members.name("asset_id"), hit.asset_id);
  append_string(members.name("availability"), hit.availability);
  append_optional(members.name("captured_at"), hit.captured_at);
  {
    // The inner scope ends the device writer before the next member of the hit is named; source
    // below needs no such scope, since it is declared last and is therefore destroyed before
    // members.
    json_text::Members device(members.name("device"));
    append_string(device.name("id"), hit.device.id);
    append_optional(device.name("last_seen_at"), hit.device.last_seen_at);
    append_string(device.name("name"), hit.device.name);
    append_string(device.name("platform"), hit.device.platform);
  }
  json_text::append_double(members.name("distance"), hit.distance);
  append_optional(members.name("duration_ms"), hit.duration_ms);
  append_string(members.name("filename"), hit.filename);
  append_string(members.name("locator"), hit.locator);
  append_string(members.name("media_type"), hit.media_type);
  append_string(members.name("open_uri"), hit.open_uri);
  append_optional(members.name("segment_start_ms"), hit.segment_start_ms);
  json_text::Members source(members.name("source"));
  append_string(source.name("display_name"), hit.source.display_name);
  append_string(source.name("id"), hit.source.id);
  append_string(source.name("kind"), hit.source.kind);
}

namespace {

// `write_text(out)` appends the text item's JSON string.
template <typename WriteText>
std::string write_hits_result(const WriteText& write_text, const std::vector<MediaSearchResult>& hits,
                              const std::vector<std::string>& extra_content, const std::vector<WrittenMember>& before,
                              const std::vector<WrittenMember>& after) {
  std::string out;
  // A size estimate to limit regrowth: 20 hits reserve 1024 + 20 * 1280 = 26624 bytes. A longer
  // reply simply grows the string.
  out.reserve(1024 + hits.size() * 1280);
  // Writes name and text as they stand and ends each pair with a comma. The names are not escaped
  // and the texts have to be finished JSON, as compact_json yields.
  const auto members = [&out](const std::vector<WrittenMember>& written) {
    for (const WrittenMember& member : written) {
      out += '"';
      out += member.name;
      out += "\":";
      out += member.text;
      out += ',';
    }
  };
  out += "{\"content\":[{\"text\":";
  write_text(out);
  out += ",\"type\":\"text\"}";
  for (const MediaSearchResult& hit : hits) {
    out += ',';
    append_resource_link_text(out, hit);
  }
  for (const std::string& item : extra_content) {
    out += ',';
    // An extra item has to be a complete JSON value already; it joins the content array after the
    // links.
    out += item;
  }
  out += "],\"structuredContent\":{";
  // The trailing comma left by this call is right here, because results follows in any case.
  members(before);
  out += "\"results\":[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    append_hit_text(out, hits[i]);
  }
  out += ']';
  // After results the comma has to come first, and the last one from members is taken off again.
  // For an empty list both steps are skipped; pop_back would otherwise cut the closing bracket.
  if (!after.empty()) {
    out += ',';
    members(after);
    out.pop_back();
  }
  out += "}}";
  return out;
}

// The summary of the hits as one JSON string, written piece by piece straight into the reply
// (where the text was built first, with a formatted string a hit, and then escaped into it):
//   Found N matching media item[s] in SCOPE.
//   I. asset_id=… filename=… locator=… media_type=… availability=…[ segment_start_ms=…]
//    captured=YYYY-MM-DD   (when the capture time is whole seconds)
void append_media_results_text(std::string& out, std::string_view scope, const std::vector<MediaSearchResult>& hits,
                               std::string_view empty_text) {
  using json_text::append_escaped;
  using json_text::append_integer;
  // The surrounding quotes are written by hand and the text values go through append_escaped, so a
  // quote in a filename cannot end the JSON string early.
  out += '"';
  if (hits.empty()) {
    append_escaped(out, empty_text);
    out += '"';
    return;
  }
  out += "Found ";
  append_integer(out, static_cast<std::int64_t>(hits.size()));
  out += hits.size() == 1 ? " matching media item in " : " matching media items in ";
  append_escaped(out, scope);
  out += '.';
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const MediaSearchResult& hit = hits[i];
    // A backslash and the letter n, not a real line break: JSON does not allow raw control
    // characters inside a string.
    out += "\\n";
    append_integer(out, static_cast<std::int64_t>(i + 1));
    out += ". asset_id=";
    append_escaped(out, hit.asset_id);
    out += " filename=";
    append_escaped(out, hit.filename);
    out += " locator=";
    append_escaped(out, hit.locator);
    out += " media_type=";
    append_escaped(out, hit.media_type);
    out += " availability=";
    append_escaped(out, hit.availability);
    if (hit.segment_start_ms) {
      out += " segment_start_ms=";
      append_integer(out, *hit.segment_start_ms);
    }
    std::int64_t seconds = 0;
    // captured_at is text. One that is not a plain integer, or for which utc_date_of gives no
    // date, leaves the line out. The value 1709251200 is shown as 2024-03-01, in UTC.
    if (hit.captured_at && is_decimal_integer(*hit.captured_at, seconds)) {
      if (auto date = utc_date_of(seconds)) {
        out += "\\n captured=";
        append_escaped(out, *date);
      }
    }
  }
  out += '"';
}

}  // namespace

// For callers with ready summary text, which is escaped here. extra_content, before and after are
// inserted as they are and have to be serialized JSON.
std::string hits_result_text(std::string_view text, const std::vector<MediaSearchResult>& hits,
                             const std::vector<std::string>& extra_content, const std::vector<WrittenMember>& before,
                             const std::vector<WrittenMember>& after) {
  return write_hits_result([&](std::string& out) { json_text::append_string(out, text); }, hits, extra_content, before,
                           after);
}

// Has the two-part shape of media_tool_error_result and adds an account link and the operations
// still available, so the assistant can go on with a metadata search. retryable is false because
// repeating the call does not bring credits back.
json search_credits_exhausted_result(const std::string& message) {
  json error = json::object();
  error["account_url"] = std::string(network::kAccountPageUrl);
  error["available_operations"] = json::array({"metadata_search", "library_inspection"});
  error["code"] = "search_credits_exhausted";
  error["credit_type"] = "search";
  error["message"] = message;
  error["retryable"] = false;
  json result = json::object();
  result["content"] = json::array({json{{"text", message}, {"type", "text"}},
                                   json{{"text", compact_json(json{{"error", std::move(error)}})}, {"type", "text"}}});
  result["isError"] = true;
  return result;
}

json similarity_credits_exhausted_result() { return search_credits_exhausted_result(kSimilarityCreditsMessage); }

// ---------------------------------------------------------------------------------------------
// The tool

Outcome<JsonReply> search_media_reply(const std::filesystem::path& database_path, const json& arguments) {
  // From here on the arguments are known to be well formed. What follows needs the database:
  // device, source, people and groups are resolved in turn, then run_search gets the finished
  // filters.
  if (auto refused = parse_search_media_arguments(arguments)) return *refused;

  // A copy with the defaults filled in, echoed as requested_filters so the assistant sees what was
  // applied. The filters themselves are read from arguments with their own fallbacks, so a default
  // changed here must be changed there too.
  json effective = arguments;
  for (const auto& [key, value] : {std::pair<const char*, json>{"favorites_only", false},
                                   {"duplicates_only", false},
                                   {"has_reimagines_only", false},
                                   {"indexing_state", "any"},
                                   {"sort", "relevance"},
                                   {"limit", 20},
                                   {"offset", 0}}) {
    if (!effective.contains(key)) effective[key] = value;
  }

  std::optional<db::Db> reader;
  try {
    // A database that will not open gives the fixed message; later database errors are caught by
    // the outer handler and keep their own text.
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  db::Db& db = *reader;

  try {
    search::MediaSearchFilters filters;
    // The dereference holds because parse_search_media_arguments has already accepted the same
    // member with the same bounds.
    filters.limit = *integer_argument(arguments, "limit", 20, 1, 100);
    filters.offset = *integer_argument(arguments, "offset", 0, 0, 1000000);
    filters.media_type = optional_string_argument(arguments, "media_type");

    const auto device_id = optional_string_argument(arguments, "device_id");
    if (device_id) {
      // The device is checked first, so a wrong device_id is reported as such and not as a missing
      // source.
      auto row = db.prepare("SELECT EXISTS(SELECT 1 FROM devices WHERE id=?1)");
      row.bind(1, *device_id);
      if (!row.step() || row.column_int64(0) == 0) {
        return Failure(fmt::format("device_id {} is not present in this Zelm library", *device_id));
      }
    }
    auto source = resolve_source(db, optional_string_argument(arguments, "source_id"),
                                 optional_string_argument(arguments, "source_name"), device_id);
    if (!source) return source.error();

    auto from = parse_capture_date(arguments, "captured_from", false);
    auto to = parse_capture_date(arguments, "captured_to", true);
    if (!from) return from.error();
    if (!to) return to.error();
    // Equal bounds are allowed, and the same bare date for both covers that whole day, since
    // captured_to was moved to its last second.
    if (*from && *to && **from > **to) return Failure("captured_from must not be after captured_to");
    filters.captured_from = *from;
    filters.captured_to = *to;

    // Each requested person adds one list of face rows to filters.people, which keeps the rows of
    // different people apart. An unknown person stops the search, so the filter is not dropped
    // unnoticed.
    if (auto person_id = optional_string_argument(arguments, "person_id")) {
      auto faces = person_faces_by_id(db, *person_id, *source);
      if (faces.empty()) return Failure(fmt::format("person_id {} is not present in the selected source", *person_id));
      filters.people.push_back(std::move(faces));
    }
    auto people_ids = string_list_argument(arguments, "people_ids");
    if (!people_ids) return people_ids.error();
    for (const std::string& id : *people_ids) {
      auto faces = person_faces_by_id(db, id, *source);
      if (faces.empty()) return Failure(fmt::format("person_id {} is not present in the selected source", id));
      filters.people.push_back(std::move(faces));
    }
    // Shared by person and people_names. It captures filters and source by reference and is called
    // within this block, while both are alive.
    auto person_by_name = [&](const std::string& name) -> std::optional<Failure> {
      auto faces = person_faces_by_name(db, name, *source);
      if (faces.empty()) {
        return Failure(fmt::format(
            "person named {} is not present in the selected source; use inspect_library to list recognized people",
            quoted_value(name)));
      }
      filters.people.push_back(std::move(faces));
      return std::nullopt;
    };
    if (auto person = optional_string_argument(arguments, "person")) {
      if (auto failure = person_by_name(*person)) return *failure;
    }
    auto people_names = string_list_argument(arguments, "people_names");
    if (!people_names) return people_names.error();
    for (const std::string& name : *people_names) {
      if (auto failure = person_by_name(name)) return *failure;
    }

    // kind gives both argument names and the table, so "group" reads group_id and group_name. The
    // name form may bring several rows. std::unique removes adjacent duplicates alone, which is
    // why the sort comes first.
    auto organizations = [&](const std::string& kind, std::vector<std::int64_t>& ids) -> std::optional<Failure> {
      if (auto identifier = optional_string_argument(arguments, kind + "_id")) {
        auto id = organization_id(db, kind, *identifier, *source);
        if (!id) return id.error();
        ids.push_back(*id);
      }
      if (auto name = optional_string_argument(arguments, kind + "_name")) {
        auto named = organization_ids_by_name(db, kind, *name, *source);
        if (!named) return named.error();
        ids.insert(ids.end(), named->begin(), named->end());
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return std::nullopt;
    };
    if (auto failure = organizations("collection", filters.collection_ids)) return *failure;
    if (auto failure = organizations("group", filters.group_ids)) return *failure;

    filters.favorites_only = *bool_argument(arguments, "favorites_only");
    filters.duplicates_only = *bool_argument(arguments, "duplicates_only");
    filters.has_reimagines_only = *bool_argument(arguments, "has_reimagines_only");
    filters.indexing_state = optional_string_argument(arguments, "indexing_state").value_or("any");
    const std::string sort = optional_string_argument(arguments, "sort").value_or("relevance");
    filters.sort = sort == "newest"   ? search::MediaSearchSort::Newest
                   : sort == "oldest" ? search::MediaSearchSort::Oldest
                                      : search::MediaSearchSort::Relevance;
    filters.source_id = *source;
    filters.device_id = device_id;

    std::optional<std::string> source_device;
    // The source's device shows whether it belongs to OneDrive even when no device_id was sent. A
    // missing row is refused instead of going on with an unknown device.
    if (*source) {
      auto row = db.prepare("SELECT device_id FROM media_sources WHERE id=?1 AND deleted_at IS NULL");
      row.bind(1, **source);
      if (!row.step()) return Failure("the selected source is no longer present");
      source_device = row.column_text(0);
    }
    // An empty optional compares unequal to the id. With neither device nor source given, selected
    // is false and allowed is true, so the backend depends on whether a OneDrive source exists;
    // with a local device or source both are false and the reply names the local index.
    const bool onedrive_selected = device_id == kSearchOneDriveDeviceId || source_device == kSearchOneDriveDeviceId;
    const bool onedrive_allowed = (!device_id || *device_id == kSearchOneDriveDeviceId) &&
                                  (!source_device || *source_device == kSearchOneDriveDeviceId);
    bool onedrive_present = false;
    {
      auto row = db.prepare("SELECT EXISTS(SELECT 1 FROM media_sources WHERE device_id=?1 AND deleted_at IS NULL)");
      row.bind(1, kSearchOneDriveDeviceId);
      onedrive_present = row.step() && row.column_int64(0) != 0;
    }

    const auto visual_query = optional_string_argument(arguments, "visual_query");
    if (visual_query) {
      // Comes after source resolution, since the names it compares are those of the selected
      // source. A refusal here saves the embedding request.
      if (auto refused = check_visual_query(db, *visual_query, *source)) return *refused;
    }
    const auto similar_to = optional_string_argument(arguments, "similar_to_asset_id");

    auto searched = run_search(db, database_path, filters, visual_query, similar_to);
    if (!searched) return searched.error();
    // Spent credits are an answer with isError set, so they leave as a reply and not as a Failure.
    if (searched->early_result) return JsonReply(std::move(*searched->early_result));

    const Backend& backend = onedrive_selected                     ? kRemoteBackend
                             : onedrive_allowed && onedrive_present ? kLocalAndOneDriveBackend
                                                                    : kLocalBackend;
    const std::vector<MediaSearchResult>& hits = searched->hits;
    // The reply is written as text without a JSON document of the hits in between. hits refers
    // into searched, which lives until the writing is done. compact_json turns the plain strings
    // into quoted JSON. The members are split in two lists so that they stay alphabetical around
    // results.
    return JsonReply::written(write_hits_result(
        [&](std::string& out) { append_media_results_text(out, backend.scope, hits, backend.empty_text); }, hits, {},
        {{"coverage_warning", compact_json(kCoverageWarning)}, {"requested_filters", compact_json(effective)}},
        {{"search_backend", compact_json(backend.label)}}));
  } catch (const db::Error& e) {
    return Failure(e.what());
  } catch (const search::SearchError& e) {
    return Failure(e.what());
  }
}

// For callers that want a JSON value: the written reply goes through document_of, so both forms
// come from the same code.
Outcome<json> search_media_tool(const std::filesystem::path& database_path, const json& arguments) {
  return document_of(search_media_reply(database_path, arguments));
}

// Takes 1 to 100 ids. An unknown id is left out without an error, hits follow the order of the
// request, and an id sent twice appears twice. When none is found the reply is still a success,
// with the empty text as its summary.
Outcome<JsonReply> locate_media_reply(const std::filesystem::path& database_path, const json& arguments) {
  auto ids = asset_ids_argument(arguments, 100);
  if (!ids) return ids.error();
  std::optional<db::Db> reader;
  try {
    reader.emplace(db::open_database_reader(database_path));
  } catch (const db::Error&) {
    return Failure(std::string(kLocalIndexUnavailable));
  }
  try {
    std::vector<MediaSearchResult> found;
    for (const std::string& id : *ids) {
      if (auto asset = search::load_media_search_result(*reader, id)) found.push_back(std::move(*asset));
    }
    std::vector<std::string> evidence_item;
    std::vector<WrittenMember> metadata;
    if (arguments.value("include_metadata", false) == true) {
      // Prepared once and bound afresh for each id. Evidence is gathered over the requested ids,
      // not over found, and is keyed by id, so an id sent twice has one entry.
      auto row = reader->prepare(
          "SELECT captured_at,capture_source,capture_local_time,capture_offset_minutes,camera_make,camera_model,"
          "latitude,longitude,metadata_version,locator FROM media_assets WHERE id=?1 AND deleted_at IS NULL");
      json evidence = json::object();
      for (const std::string& id : *ids) {
        if (auto one = collect_asset_metadata_rows(row, id)) evidence[id] = std::move(*one);
      }
      // Serialized once and used in two places: as words in a text item, where the JSON is escaped
      // again inside a string, and as the metadata member. The move comes last, because the text
      // item still reads it.
      std::string evidence_text = compact_json(evidence);
      evidence_item.push_back(compact_json(
          json{{"text", "Capture evidence (unknown timezone stays unknown): " + evidence_text}, {"type", "text"}}));
      metadata.push_back({"metadata", std::move(evidence_text)});
    }
    return JsonReply::written(write_hits_result(
        [&](std::string& out) {
          append_media_results_text(out, "the local library", found, "None of those assets exist in the local library.");
        },
        found, evidence_item, metadata, {}));
  } catch (const db::Error& e) {
    return Failure(e.what());
  }
}

Outcome<json> locate_media_tool(const std::filesystem::path& database_path, const json& arguments) {
  return document_of(locate_media_reply(database_path, arguments));
}

}  // namespace kestrova::local_mcp
