// Well-formedness of UTF-8 text read from outside: paths, environment values, pipes, replies.
#pragma once

#include <string_view>

namespace kestrova::utf8 {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated sequence, no
// overlong form, no surrogate and nothing past U+10FFFF.
bool is_valid(std::string_view text);

}  // namespace kestrova::utf8
