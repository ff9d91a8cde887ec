// The text tokenizer pipeline that prepares the local text encoder's input, loaded from a
// `tokenizer.json` file: normalizer → pre-tokenizer → model → post-processor, then the file's
// own truncation and padding.
//
// Supported components (anything else fails loading, naming the unknown type):
//   normalizers: NFC, NFKC, Lowercase, Strip, Replace, Prepend, Precompiled, Sequence
//   pre-tokenizers: Metaspace, Whitespace, WhitespaceSplit, Split, ByteLevel, Sequence
//   models: Unigram, BPE (with byte fallback), WordPiece
//   post-processors: TemplateProcessing, RobertaProcessing, BertProcessing
// Decoders are not read: this pipeline only encodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tokenizer {

// Loading and encoding failures; the message says what was wrong.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
};

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // Throws TokenizerError for unreadable files, malformed JSON and unsupported components.
  static Tokenizer from_file(const std::filesystem::path& path);
  static Tokenizer from_json(std::string_view json_text);

  // Encodes one sequence. Thread-safe for concurrent callers (the pipeline is immutable).
  // Padding stops at `max_padded_length` positions (the model's sequence length); tokens are
  // never cut by it, only by the file's own truncation.
  Encoding encode(std::string_view text, bool add_special_tokens = true,
                  std::size_t max_padded_length = std::numeric_limits<std::size_t>::max()) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::tokenizer
