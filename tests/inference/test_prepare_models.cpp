// scripts/prepare-models against stand-ins with the interface of public image–text exports: the
// files it writes must load through the application's own model slots and give the vectors the
// export would give for the same ids.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "inference/local_embeddings.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova::local_embeddings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json bert_tokenizer() {
  return {{"normalizer", {{"type", "Lowercase"}}},
          {"pre_tokenizer", {{"type", "Whitespace"}}},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"vocab", {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"hello", 3}, {"world", 4}}}}},
          {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 1}}, {"sep", {"[SEP]", 2}}}}};
}

class PrepareModelsTest : public testing::Test {
 protected:
  void TearDown() override {
    configure_local_models(lib_.path(), [] { return LocalModelSwitches{}; });
    unload_disabled_local_models();
  }
  int prepare(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", (test::source_dir() / "scripts/prepare-models").string(),
                                     "--library", lib_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv);
  }
  fs::path exported(const std::string& name) const { return export_.path() / name; }
  void write_tokenizer(const json& tokenizer) { std::ofstream(exported("tokenizer.json")) << tokenizer.dump(); }

  test::TempDir export_, lib_;
};

TEST_F(PrepareModelsTest, APublicExportBecomesModelsTheApplicationLoads) {
  struct Case {
    const char* name;
    bool combined;      // one file holding both halves
    json padding;       // the tokenizer's padding section (null: none)
    json added_tokens;  // where the pad id comes from when there is no padding section
    std::uint32_t pad_id;
  };
  const Case cases[] = {
      {"separate files, fixed padding", false, {{"strategy", {{"Fixed", 64}}}, {"pad_id", 9}}, json::array(), 9},
      {"one file, a <pad> token", true, nullptr, {{{"id", 5}, {"content", "<pad>"}, {"special", true}}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_.path() / "models");
    json tokenizer = bert_tokenizer();
    tokenizer["padding"] = c.padding;
    tokenizer["added_tokens"] = c.added_tokens;
    write_tokenizer(tokenizer);
    std::string image = exported("model.onnx").string(), text = image;
    if (c.combined) {
      test::make_onnx_model("public-both", image);
    } else {
      image = exported("vision_model.onnx").string();
      text = exported("text_model.onnx").string();
      test::make_onnx_model("public-image", image);
      test::make_onnx_model("public-text", text);
    }
    ASSERT_EQ(prepare({"--image", image, "--text", text}), 0);
    for (const char* file : {kImageModelFile, kTextModelFile, kTokenizerFile}) {
      EXPECT_TRUE(fs::exists(lib_.path() / "models" / file)) << file;
    }

    configure_local_models(lib_.path(), [] { return LocalModelSwitches{true, true, false}; });
    ASSERT_TRUE(initialize_local_embeddings(true).ok());
    ASSERT_TRUE(initialize_local_image_embeddings(true).ok());

    // The export's text_embeds are its 64 ids: [CLS] hello world [SEP], then the pad id 60 times
    // (the application's 32 positions, masked ones replaced, plus 32 added inside the graph).
    Result<std::vector<float>> v = get_local_text_embedding("Hello world");
    ASSERT_TRUE(v.ok()) << v.error().display_message;
    ASSERT_EQ(v->size(), kEmbeddingDimension);
    const float pad = static_cast<float>(c.pad_id);
    const float n = std::sqrt(1.0f + 9 + 16 + 4 + 60 * pad * pad);
    const std::vector<float> head = {1 / n, 3 / n, 4 / n, 2 / n};
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_FLOAT_EQ((*v)[i], head[i]) << i;
    for (std::size_t i : {4u, 31u, 32u, 63u}) EXPECT_FLOAT_EQ((*v)[i], pad / n) << i;
    EXPECT_EQ((*v)[64], 0.0f);

    // The export's image_embeds are the first 1152 tensor values: a black picture's −1s.
    imaging::Image black{16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 0)};
    Result<std::vector<float>> picture = get_local_embedding_for_image(black);
    ASSERT_TRUE(picture.ok()) << picture.error().display_message;
    ASSERT_EQ(picture->size(), kEmbeddingDimension);
    EXPECT_FLOAT_EQ(picture->front(), -1.0f / std::sqrt(1152.0f));
    EXPECT_FLOAT_EQ(picture->back(), -1.0f / std::sqrt(1152.0f));
  }
}

TEST_F(PrepareModelsTest, ExportsItCannotAdaptLeaveTheModelsFolderUntouched) {
  test::make_onnx_model("public-image", exported("vision_model.onnx"));
  test::make_onnx_model("public-text", exported("text_model.onnx"));
  json no_pad = bert_tokenizer();
  write_tokenizer(no_pad);
  const std::string image = exported("vision_model.onnx").string(), text = exported("text_model.onnx").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no pad id anywhere", {"--image", image, "--text", text}},
      {"the image model given as text", {"--image", image, "--text", image, "--pad-id", "0"}},
      {"the text model given as image", {"--image", text, "--text", text, "--pad-id", "0"}},
      {"a text model shorter than 32 positions", {"--image", image, "--text", text, "--pad-id", "0", "--text-length", "16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(prepare(c.args), 0);
    EXPECT_FALSE(fs::exists(lib_.path() / "models"));
  }
  // With the pad id given, the same files are accepted.
  EXPECT_EQ(prepare({"--image", image, "--text", text, "--pad-id", "0"}), 0);
  EXPECT_TRUE(fs::exists(lib_.path() / "models" / kTextModelFile));
}

}  // namespace
}  // namespace kestrova::local_embeddings
