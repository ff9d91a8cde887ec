/*
 * Checks the tokenizer by loading small hand-made JSON definitions and comparing the ids it gives
 * with ids worked out by hand. Text passes through added-token matching, normalizer,
 * pre-tokenizer, model and post-processor, then truncation and padding, and the tests vary one or
 * a few of these stages at a time. Two shared definitions, bert_like and unigram_like, are
 * returned by value, so a test can alter its copy freely. Definitions that cannot be run must be
 * refused while loading, with a TokenizerError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "inference/tokenizer.h"
#include "support/paths.h"

namespace kestrova::tokenizer {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// Goes through serialized text rather than handing over the object, so each test also exercises
// the parser.
Tokenizer load(const json& j) { return Tokenizer::from_json(j.dump()); }

// The ids in the expectations come from this vocabulary. It has no padding, truncation or added
// tokens; tests that need them add the member to their copy.
json bert_like() {
  return {
      {"normalizer", {{"type", "Lowercase"}}},
      {"pre_tokenizer", {{"type", "Whitespace"}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"vocab", {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"hello", 3}, {"world", 4}, {"un", 5}, {"##aff", 6}, {"##able", 7}, {"!", 8}}}}},
      {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 1}}, {"sep", {"[SEP]", 2}}}},
  };
}

// Lowercasing lets "Hello" match id 3, and the pre-tokenizer splits "!" from "world". "unaffable"
// becomes un, ##aff, ##able (5, 6, 7), and ids 1 and 2 frame the result even for empty text.
TEST(TokenizerTest, WordPieceWithBertFraming) {
  const Tokenizer t = load(bert_like());
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"Hello unaffable world!", {1, 3, 5, 6, 7, 4, 8, 2}},
      {"xyz", {1, 0, 2}},        // no piece matches: the whole word is unknown
      {"unaffablex", {1, 0, 2}},  // a tail that no piece covers also makes the whole word unknown
      {"", {1, 2}},
  };
  for (const Case& c : cases) {
    const Encoding e = t.encode(c.text);
    EXPECT_EQ(e.ids, c.ids) << c.text;
    // Without padding the mask is 1 for each id, the framing ones included.
    EXPECT_EQ(e.attention_mask, Ids(c.ids.size(), 1)) << c.text;
  }
  // Passing false as the second argument leaves out the framing ids 1 and 2.
  EXPECT_EQ(t.encode("hello", false).ids, (Ids{3}));
}

// The bytes C4 A0 encode Ġ, which stands for a space in byte-level vocabularies. With
// add_prefix_space off, the first word gets no Ġ; with it on, "lower" would give 9, 8 instead of
// 7, 8.
TEST(TokenizerTest, ByteLevelBpeAppliesMergesByRank) {
  const json j = {
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", {{"l", 0}, {"o", 1}, {"w", 2}, {"e", 3}, {"r", 4}, {"\xC4\xA0", 5}, {"lo", 6}, {"low", 7}, {"er", 8}, {"\xC4\xA0low", 9}}},
        {"merges", {"l o", "lo w", "e r", "\xC4\xA0 low"}}}},
  };
  // "lower" → lo,w,e,r → low,e,r → low,er; " low" → Ġ,l,o,w → … → Ġlow.
  EXPECT_EQ(load(j).encode("lower low").ids, (Ids{7, 8, 9}));
  // Merges may also come as pairs.
  json pairs = j;
  // The explicit json::array is needed: a plain braced list of pairs that each start with a string
  // would become a JSON object.
  pairs["model"]["merges"] = json::array({{"l", "o"}, {"lo", "w"}, {"e", "r"}, {"\xC4\xA0", "low"}});
  EXPECT_EQ(load(pairs).encode("lower low").ids, (Ids{7, 8, 9}));
}

// The bytes C3 and A9 have their own vocabulary entries, so é becomes 1, 2. The euro sign has
// none, and fuse_unk makes one id 3 out of two signs in a row.
TEST(TokenizerTest, BpeByteFallbackAndFusedUnknowns) {
  const json j = {
      {"model",
       {{"type", "BPE"},
        {"unk_token", "<unk>"},
        {"byte_fallback", true},
        {"fuse_unk", true},
        {"vocab", {{"a", 0}, {"<0xC3>", 1}, {"<0xA9>", 2}, {"<unk>", 3}}},
        {"merges", json::array()}}},
  };
  const Tokenizer t = load(j);
  EXPECT_EQ(t.encode("a\xC3\xA9").ids, (Ids{0, 1, 2}));             // é through its two bytes
  EXPECT_EQ(t.encode("a\xE2\x82\xAC\xE2\x82\xAC").ids, (Ids{0, 3}));  // €€: no byte tokens, one fused unknown
}

// A piece's id is its position in the vocab array, from <pad> = 0 to "orld" = 12, so inserting an
// entry shifts the expected ids. The second number is a score; the scores along a segmentation are
// added and the highest sum wins. The template appends </s>, id 1, after the text.
json unigram_like() {
  const std::string m = "\xE2\x96\x81";  // ▁
  return {
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", m}, {"prepend_scheme", "always"}, {"split", true}}},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 2},
        {"vocab",
         json::array({json::array({"<pad>", 0.0}), json::array({"</s>", 0.0}), json::array({"<unk>", 0.0}), json::array({m, -2.0}),
                      json::array({m + "he", -3.0}), json::array({"llo", -3.0}), json::array({m + "hello", -4.0}),
                      json::array({"h", -5.0}), json::array({"e", -5.0}), json::array({"l", -5.0}),
                      json::array({"o", -5.0}), json::array({m + "w", -3.0}), json::array({"orld", -3.0})})}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
  };
}

TEST(TokenizerTest, UnigramViterbiPicksTheBestSegmentation) {
  const Tokenizer t = load(unigram_like());
  struct Case {
    const char* text;
    Ids ids;
  };
  // Metaspace puts ▁ before each word, so "x" arrives as ▁x and yields 3 before the unknown id 2.
  // Empty text gets no ▁, leaving just the closing id 1.
  const Case cases[] = {
      {"hello world", {6, 11, 12, 1}},  // ▁hello (−4) beats ▁he+llo (−6); ▁w+orld
      {"hello x", {6, 3, 2, 1}},        // x is unknown: ▁ then <unk>
      {"hello xy", {6, 3, 2, 1}},       // consecutive unknown characters fuse
      {"", {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(t.encode(c.text).ids, c.ids) << c.text;
}

TEST(TokenizerTest, TruncationReservesRoomForSpecialTokensAndPaddingFills) {
  json j = unigram_like();
  j["truncation"] = {{"max_length", 3}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}};
  j["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "<pad>"}};
  // The limit of 3 counts </s>, so two of the pieces 6, 11, 12 remain. Padding comes after that
  // and fills up to 6 with id 0 and mask 0.
  const Encoding e = load(j).encode("hello world");
  EXPECT_EQ(e.ids, (Ids{6, 11, 1, 0, 0, 0}));
  EXPECT_EQ(e.attention_mask, (Ids{1, 1, 1, 0, 0, 0}));

  // Left truncation drops pieces from the front, so 6 goes and 11, 12 stay. The padding direction
  // is separate and still adds on the right.
  j["truncation"]["direction"] = "Left";
  EXPECT_EQ(load(j).encode("hello world").ids, (Ids{11, 12, 1, 0, 0, 0}));
}

// The file's padding comes from outside: a huge fixed length or multiple stops at the model's
// sequence length instead of allocating without bound, and never cuts the tokens themselves.
TEST(TokenizerTest, PaddingStopsAtTheModelsSequenceLength) {
  struct Case {
    json padding;
    std::size_t limit;
    Ids ids;
    Ids mask;
  };
  const json huge_fixed = {{"Fixed", std::uint64_t{1} << 40}};
  // Unpadded, the text gives the four ids 1, 3, 4, 2. A limit of 6 allows two pad ids, a fixed
  // length of 5 lies below the limit and is used as it is, and a limit of 3 adds nothing but keeps
  // all four. The cases name no pad_id, so 0 is used.
  const Case cases[] = {
      {{{"strategy", huge_fixed}}, 6, {1, 3, 4, 2, 0, 0}, {1, 1, 1, 1, 0, 0}},
      {{{"strategy", huge_fixed}, {"direction", "Left"}}, 6, {0, 0, 1, 3, 4, 2}, {0, 0, 1, 1, 1, 1}},
      {{{"strategy", "BatchLongest"}, {"pad_to_multiple_of", std::numeric_limits<std::uint64_t>::max()}},
       6, {1, 3, 4, 2, 0, 0}, {1, 1, 1, 1, 0, 0}},
      {{{"strategy", {{"Fixed", 5}}}}, 6, {1, 3, 4, 2, 0}, {1, 1, 1, 1, 0}},
      {{{"strategy", huge_fixed}}, 3, {1, 3, 4, 2}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding.dump() + " limit " + std::to_string(c.limit));
    json j = bert_like();
    j["padding"] = c.padding;
    const Encoding e = load(j).encode("hello world", true, c.limit);
    EXPECT_EQ(e.ids, c.ids);
    EXPECT_EQ(e.attention_mask, c.mask);
    // The token strings must be padded along with the ids, so that the lists stay the same length.
    EXPECT_EQ(e.tokens.size(), c.ids.size());
  }
}

TEST(TokenizerTest, NormalizersAndSplitBehaviours) {
  const json vocab = {{"[UNK]", 0}, {"fi", 1}, {"x", 2}, {"-", 3}, {"a", 4}, {"b", 5}, {"a-", 6}, {"-b", 7}, {"--", 8}};
  // A null normalizer or pre-tokenizer switches that stage off. There is no post-processor here,
  // so the ids come without framing.
  auto with = [&](json normalizer, json pre) {
    return load({{"normalizer", normalizer}, {"pre_tokenizer", pre}, {"model", {{"type", "WordPiece"}, {"vocab", vocab}}}});
  };
  const json ws = {{"type", "WhitespaceSplit"}};
  // NFKC folds the ligature; Strip and Replace run in sequence.
  const json seq = {{"type", "Sequence"},
                    {"normalizers",
                     {{{"type", "NFKC"}},
                      {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
                      {{"type", "Replace"}, {"pattern", {{"String", "y"}}}, {"content", "x"}}}}};
  // The text turns into "fi y" after folding and stripping, then "fi x", which splits into ids 1
  // and 2.
  EXPECT_EQ(with(seq, ws).encode("  \xEF\xAC\x81 y ").ids, (Ids{1, 2}));
  // Prepend leaves empty text empty; otherwise the result would be id 2 for "x".
  EXPECT_EQ(with({{"type", "Prepend"}, {"prepend", "x"}}, nullptr).encode("").ids, Ids{});

  struct Case {
    const char* behavior;
    Ids ids;
  };
  // The vocabulary holds "a-" and "-b" as whole words, so the ids show which side the separator
  // went to: "a-", "b" gives 6, 5 and "a", "-b" gives 4, 7.
  const Case cases[] = {
      {"Removed", {4, 5}},
      {"Isolated", {4, 3, 5}},
      {"MergedWithPrevious", {6, 5}},
      {"MergedWithNext", {4, 7}},
  };
  for (const Case& c : cases) {
    const json split = {{"type", "Split"}, {"pattern", {{"Regex", "-"}}}, {"behavior", c.behavior}, {"invert", false}};
    EXPECT_EQ(with(nullptr, split).encode("a-b").ids, c.ids) << c.behavior;
  }
  // Contiguous joins neighbouring matches into one piece, "--" with id 8; Isolated would give 3
  // twice.
  const json contiguous = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Contiguous"}, {"invert", false}};
  EXPECT_EQ(with(nullptr, contiguous).encode("a--b").ids, (Ids{4, 8, 5}));
}

// A one-entry SentencePiece character map, built by hand: "A" → "a".
std::string tiny_charsmap_base64() {
  // Children are found by XOR of the parent's offset with the byte. 'A' sits at 1 ^ 0x41 = 64 and
  // its leaf at 64 ^ 1 = 65, so 66 entries are just enough.
  std::vector<std::uint32_t> trie(66, 0);
  trie[0] = 1u << 10;                      // root: children at offset 1
  trie[1 ^ 0x41] = (1u << 10) | 0x100 | 0x41;  // 'A', has a leaf at offset 1
  trie[(1 ^ 0x41) ^ 1] = 0x80000000u | 0;      // leaf: replacement at pool offset 0
  // The blob starts with the trie's length in bytes, 66 * 4 = 264, followed by the trie and then
  // the pool of replacement strings.
  std::string blob(4, '\0');
  const std::uint32_t size = static_cast<std::uint32_t>(trie.size() * 4);
  std::memcpy(blob.data(), &size, 4);
  blob.append(reinterpret_cast<const char*>(trie.data()), size);
  // The explicit length of 2 keeps the zero byte that ends the replacement in the pool.
  blob.append("a\0", 2);
  std::string out(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing zero byte, which must be cut off before the string goes
  // into the JSON.
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(TokenizerTest, PrecompiledCharsmapReplacesLongestMatches) {
  const json j = {{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", tiny_charsmap_base64()}}},
                  {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"B", 1}}}, {"merges", json::array()}}}};
  // 'B' has no entry in the map and passes unchanged, while each 'A' becomes "a" with id 0.
  EXPECT_EQ(load(j).encode("ABA").ids, (Ids{0, 1, 0}));
}

TEST(TokenizerTest, AnEmptyPrecompiledCharsmapChangesNothing) {
  std::string blob(4, '\0');  // a trie of zero bytes and an empty pool
  std::string base64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  base64.resize(std::strlen(base64.c_str()));
  // "A" has its own id 2 here, so untouched text is visible as 2, 1, 2; mapping it to "a" would
  // give 0, 1, 0.
  const json j = {{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", base64}}},
                  {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"B", 1}, {"A", 2}}}, {"merges", json::array()}}}};
  EXPECT_EQ(load(j).encode("ABA").ids, (Ids{2, 1, 2}));
}

TEST(TokenizerTest, AddedTokensAreMatchedInTheRawText) {
  json j = bert_like();
  j["added_tokens"] = {{{"id", 2}, {"content", "[SEP]"}, {"special", true}}};
  // "[SEP]" must be found before lowercasing and splitting, which would break it up. The first 2
  // comes from the text and the last from the framing.
  EXPECT_EQ(load(j).encode("hello[SEP]world").ids, (Ids{1, 3, 2, 4, 2}));
}

TEST(TokenizerTest, LoadingRefusesWhatItCannotRun) {
  struct Case {
    std::string text;
    const char* message;
  };
  json unknown_normalizer = bert_like();
  unknown_normalizer["normalizer"] = {{"type", "NFD"}};
  json unknown_pre = bert_like();
  unknown_pre["pre_tokenizer"] = {{"type", "Digits"}};
  json unknown_post = bert_like();
  // ByteLevel is accepted as a pre-tokenizer above, but a type is checked against the stage it is
  // used in.
  unknown_post["post_processor"] = {{"type", "ByteLevel"}};
  json unknown_model = bert_like();
  unknown_model["model"]["type"] = "WordLevel";
  // Sets one top-level member on a fresh copy, so each case differs from a loadable definition in
  // that member alone.
  auto with = [](const char* member, json value) {
    json j = bert_like();
    j[member] = std::move(value);
    return j.dump();
  };
  const Case cases[] = {
      {unknown_normalizer.dump(), "Unsupported normalizer type: NFD"},
      {unknown_pre.dump(), "Unsupported pre-tokenizer type: Digits"},
      {unknown_post.dump(), "Unsupported post-processor type: ByteLevel"},
      {unknown_model.dump(), "Unsupported model type: WordLevel"},
      {"{not json", "tokenizer file is not a JSON object"},
      {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "non-negative"},
      // Lengths beyond size_t as floats, negative or fractional: never converted, always refused.
      {with("padding", {{"strategy", {{"Fixed", 9.0e19}}}}), "`Fixed` must be a non-negative integer"},
      {with("padding", {{"strategy", {{"Fixed", -1}}}}), "`Fixed` must be a non-negative integer"},
      {with("padding", {{"pad_to_multiple_of", 8.5}}), "`pad_to_multiple_of` must be a non-negative integer"},
      {with("truncation", {{"max_length", 1e30}}), "`max_length` must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    // A plain try block is used because the message matters too. ADD_FAILURE does not throw, so
    // the remaining cases still run, and an exception of another type is not caught here and fails
    // the test.
    try {
      (void)Tokenizer::from_json(c.text);
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const TokenizerError& e) {
      // The expected text may be any part of the message, so wording around it can change freely.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TokenizerTest, FromFileReadsAndReportsMissingFiles) {
  test::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  std::ofstream(path) << bert_like().dump();
  EXPECT_EQ(Tokenizer::from_file(path).encode("hello").ids, (Ids{1, 3, 2}));
  // A missing file raises the same exception type as bad content, so callers need to handle only
  // one.
  EXPECT_THROW(Tokenizer::from_file(dir.path() / "missing.json"), TokenizerError);
}

}  // namespace
}  // namespace kestrova::tokenizer
