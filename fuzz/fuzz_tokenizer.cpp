// tokenizer.json loading and encoding. The input is the tokenizer.json text, then optionally a
// NUL byte and the text to encode (a fixed caption without one). Checked: loading and encoding
// fail only with TokenizerError, the four columns of an encoding have one entry per token, and
// padding never takes an encoding past the text encoder's positions (the cap the search passes).
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "inference/local_embeddings.h"
#include "inference/tokenizer.h"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view json_text = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view("A photo of a Dog, un-affable!") : input.substr(nul + 1);
  try {
    const auto tokenizer = tokenizer::Tokenizer::from_json(json_text);
    for (bool special : {true, false}) {
      const auto encoding = tokenizer.encode(text, special, local_embeddings::kTextSequenceLength);
      const std::size_t n = encoding.ids.size();
      if (encoding.type_ids.size() != n || encoding.attention_mask.size() != n || encoding.tokens.size() != n) {
        fuzz::fail("an encoding whose columns differ in length");
      }
      // Longer than the positions only by its own tokens: then no position may be padding.
      if (n > local_embeddings::kTextSequenceLength &&
          std::count(encoding.attention_mask.begin(), encoding.attention_mask.end(), 0u) != 0) {
        fuzz::fail("padding past the encoder's positions");
      }
    }
  } catch (const tokenizer::TokenizerError&) {
  }
  return 0;
}
