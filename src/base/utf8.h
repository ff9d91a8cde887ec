// Well-formedness of UTF-8 text read from outside: paths, environment values, pipes, replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::utf8 {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated sequence, no
// overlong form, no surrogate and nothing past U+10FFFF.
bool is_valid(std::string_view text);

// The length of the well-formed sequence at `at` (1 to 4), or 0 when none starts there; then
// `ill_formed`, if given, is the length of the maximal ill-formed subsequence there (at least 1),
// which is what one U+FFFD stands for where a writer replaces such bytes as JSON writers do.
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t* ill_formed = nullptr);

// `text` with each byte that starts no well-formed sequence replaced by U+FFFD: for names that
// must travel as text (JSON, the database's text columns) and are only shown, never opened.
std::string lossy(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a sequence:
// a byte budget applied to well-formed text leaves it well-formed.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

// Appends `code_point` (at most U+10FFFF, as the JSON and TOML string readers decode their
// escapes) as UTF-8.
void append(std::string& out, std::uint32_t code_point);

}  // namespace kestrova::utf8
