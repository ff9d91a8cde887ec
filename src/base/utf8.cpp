/*
 * Finds how long the sequence at a position is from its lead byte, then checks the bytes that must
 * follow; is_valid and lossy are loops over that one step, moving on by the returned length and
 * treating 0 as an ill-formed start. The other two work without it: prefix_within looks only at
 * continuation bits, and append packs a number into bytes.
 */
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace kestrova::utf8 {
namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t* ill_formed) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The second byte's range is narrower after some leads: that is what rules out overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    if (ill_formed) *ill_formed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool fits = at + k < text.size() && in(static_cast<unsigned char>(text[at + k]), k == 1 ? second_low : 0x80,
                                                 k == 1 ? second_high : 0xBF);
    if (!fits) {
      // The byte that failed is not counted: for E2 82 41 the check stops at k = 2, so the
      // ill-formed part is E2 82 and 41 can start a new sequence.
      if (ill_formed) *ill_formed = k;
      return 0;
    }
  }
  return length;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte, not the whole ill-formed part, so E2 82 41 becomes two U+FFFD and then
      // "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is in range because the text is longer than the budget. For 61 C3 A9 and a budget of
  // 2, cut goes from 2 (A9) to 1 (C3), leaving "a".
  std::size_t cut = max_bytes;
  // Back over continuation bytes to the start of the sequence the budget ends in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kestrova::utf8
