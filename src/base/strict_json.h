// JSON reading for records whose format says "a key given twice is an error" and "nothing but
// white space may follow": nlohmann's default parser would keep the last duplicate silently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context_error.h"

namespace kestrova::strict_json {

// Parses one JSON value; duplicate keys in any object and trailing non-white-space data fail.
Outcome<nlohmann::json> parse(std::string_view text);

// Member readers for record decoding; each failure names the member.
Outcome<const nlohmann::json*> required(const nlohmann::json& object, const char* key);
Outcome<std::string> required_string(const nlohmann::json& object, const char* key);
Outcome<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key);
Outcome<std::uint64_t> required_u64(const nlohmann::json& object, const char* key);
Outcome<std::int64_t> required_i64(const nlohmann::json& object, const char* key);
Outcome<bool> required_bool(const nlohmann::json& object, const char* key);
// An array of numbers, each read as a 32-bit float (integers accepted; null and numbers beyond
// the float range refused).
Outcome<std::vector<float>> float_array(const nlohmann::json& value, std::string_view what);

// True when `text` opens no more than `limit` arrays or objects inside each other (brackets in
// strings do not count). Checked on the raw text, before a parser builds a value whose depth
// would exhaust the stack when it is copied or destroyed.
bool nesting_within(std::string_view text, std::size_t limit);

}  // namespace kestrova::strict_json
