/*
 * Checks local text, image and face inference together with the model downloads, using small
 * generated ONNX models instead of real ones. The fixture points the library at a temporary
 * directory and hands it a set of switches; a test puts files under models(), turns a switch on,
 * calls the matching initialize function and then asks for an embedding, a set of boxes or the
 * status. Loaded models and environment variables are shared by the whole process, so tests have
 * to put both back. The download tests go through a scripted loopback server and read the progress
 * events back from a recording sink.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "inference/local_embeddings.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova::local_embeddings {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Keeps each event in arrival order under a mutex, so emit and payloads may run on different
// threads. Reading events directly, as one test does, takes no lock and is meant for after the
// command has returned.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<json> payloads(const std::string& filename) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    // The loop variable is not const because operator[] on a mutable json object adds a null entry
    // for an absent key. The name test comes first, so payloads of other events are not touched.
    for (auto& [name, p] : events) {
      if (name == "download-progress" && p["filename"] == filename) out.push_back(p);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// Five-word vocabulary that makes every expected id easy to work out: "Hello" is lowercased to id
// 3 and the post-processor wraps it as 1, 3, 2.
const char* kBertTokenizer = R"({
  "normalizer": {"type": "Lowercase"},
  "pre_tokenizer": {"type": "Whitespace"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]",
            "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3, "world": 4}},
  "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}
})";

// A library directory with switchable settings, installed as the models' environment.
class LocalModelsTest : public testing::Test {
 protected:
  // The callback reads switches_ when it is called, so a test changes the library's settings by
  // assigning to the member. It captures this and is therefore valid only while the fixture lives.
  // The models directory has to exist before a test writes a file into it.
  void SetUp() override {
    configure_local_models(dir_.path(), [this] { return switches_; });
    fs::create_directories(models());
  }
  // Loaded models outlive the fixture object. Resetting the switches first is what makes the
  // unload call drop them; otherwise a following test that expects "not initialized" would find a
  // model still loaded.
  void TearDown() override {
    switches_ = {};
    unload_disabled_local_models();
  }
  fs::path models() const { return dir_.path() / "models"; }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before an initialize call reads it.
  void write_tokenizer() { std::ofstream(models() / kTokenizerFile) << kBertTokenizer; }

  test::TempDir dir_;
  LocalModelSwitches switches_;
};

// The pixel count is computed in size_t, so w * h cannot wrap at 32 bits.
imaging::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

TEST_F(LocalModelsTest, TextModelLoadsOnlyWhenSwitchedOnAndComplete) {
  test::make_onnx_model("text", models() / kTextModelFile);

  // Switched off: nothing is loaded even though the files could be.
  ASSERT_TRUE(initialize_local_embeddings(false).ok());
  EXPECT_FALSE(get_local_model_status().text_encoder_loaded);

  // The encoder file is there but the tokenizer is not. Both are needed, so the load fails as a
  // whole and the status must not show a half-loaded text model.
  switches_.use_local_search = true;
  Result<void> missing = initialize_local_embeddings(false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display_message, "Local search tokenizer not downloaded");
  EXPECT_FALSE(get_local_model_status().text_encoder_loaded);
  EXPECT_FALSE(is_local_model_available());

  write_tokenizer();
  ASSERT_TRUE(initialize_local_embeddings(false).ok());
  const LocalModelStatus status = get_local_model_status();
  EXPECT_TRUE(status.text_encoder_loaded);
  EXPECT_TRUE(status.tokenizer_loaded);
  EXPECT_TRUE(status.model_files_exist);
  EXPECT_FALSE(status.text_model_loading);
  // The whole text is compared, which pins the key names, the order and null for an absent error.
  // nlohmann's default object type sorts its keys, so the order does not depend on how to_json
  // fills them.
  EXPECT_EQ(to_json(status).dump(),
            R"({"face_detector_loaded":false,"face_model_error":null,"face_model_files_exist":false,"face_model_loading":false,"image_encoder_loaded":false,"image_model_error":null,"image_model_files_exist":false,"image_model_loading":false,"model_files_exist":true,"text_encoder_loaded":true,"text_model_error":null,"text_model_loading":false,"tokenizer_loaded":true})");

  // Turning the switch off is followed by an explicit unload; the encoder and the tokenizer have
  // to go together.
  switches_.use_local_search = false;
  unload_disabled_local_models();
  EXPECT_FALSE(get_local_model_status().text_encoder_loaded);
  EXPECT_FALSE(get_local_model_status().tokenizer_loaded);
}

TEST_F(LocalModelsTest, TextEmbeddingFeedsIdsAndMaskInto32Positions) {
  // This must come before the initialize call, since it checks the error given while no text model
  // is loaded.
  Result<std::vector<float>> unloaded = get_local_text_embedding("hello");
  ASSERT_FALSE(unloaded.ok());
  EXPECT_EQ(unloaded.error().display_message, "Local search model not initialized");
  EXPECT_EQ(unloaded.error().action, "Enable local search in folder settings first");

  test::make_onnx_model("text", models() / kTextModelFile);
  write_tokenizer();
  switches_.use_local_search = true;
  ASSERT_TRUE(initialize_local_embeddings(false).ok());

  // The stand-in returns the ids in [0, 32) and the mask in [32, 64): [CLS] hello [SEP] → 1, 3, 2.
  Result<std::vector<float>> v = get_local_text_embedding("Hello");
  ASSERT_TRUE(v.ok()) << v.error().display_message;
  ASSERT_EQ(v->size(), 1152u);
  // The vector is scaled to length 1. The squares of the ids give 1 + 9 + 4 = 14 and the three
  // mask ones add 3, so every value is divided by the square root of 17. A stray nonzero value
  // anywhere else among the 1152 would change this divisor and fail the checks below.
  const float n = std::sqrt(17.0f);
  EXPECT_FLOAT_EQ((*v)[0], 1 / n);
  EXPECT_FLOAT_EQ((*v)[1], 3 / n);
  EXPECT_FLOAT_EQ((*v)[2], 2 / n);
  EXPECT_EQ((*v)[3], 0.0f);
  EXPECT_FLOAT_EQ((*v)[32], 1 / n);
  EXPECT_FLOAT_EQ((*v)[34], 1 / n);
  EXPECT_EQ((*v)[35], 0.0f);

  // A long text keeps its first 32 positions: the closing [SEP] is cut off.
  std::string long_text;
  // One hundred words plus the two special tokens make 102 ids, of which 32 are kept: [CLS] and 31
  // times "hello".
  for (int i = 0; i < 100; ++i) long_text += "hello ";
  Result<std::vector<float>> longer = get_local_text_embedding(long_text);
  ASSERT_TRUE(longer.ok());
  EXPECT_GT((*longer)[31], (*longer)[0]);  // id 3 at the last position, not [SEP]'s 2
  // Dividing two entries cancels the unknown length of the vector, leaving the plain id ratio 3 /
  // 1.
  EXPECT_FLOAT_EQ((*longer)[31] / (*longer)[0], 3.0f);
  EXPECT_FLOAT_EQ((*longer)[63], (*longer)[32]);  // the mask covers all 32 positions
}

// A tokenizer file asking for a huge fixed padding pads to the encoder's 32 positions only.
TEST_F(LocalModelsTest, TokenizerPaddingStopsAtTheEncodersPositions) {
  test::make_onnx_model("text", models() / kTextModelFile);
  json tokenizer = json::parse(kBertTokenizer);
  // The shift is done on a 64-bit value because 2^40 does not fit in an int. Padding to that
  // length literally would need terabytes, so the test can only pass if the length is capped
  // before the ids are laid out.
  tokenizer["padding"] = {{"strategy", {{"Fixed", std::uint64_t{1} << 40}}}, {"pad_id", 4}};
  std::ofstream(models() / kTokenizerFile) << tokenizer.dump();
  switches_.use_local_search = true;
  ASSERT_TRUE(initialize_local_embeddings(false).ok());

  Result<std::vector<float>> v = get_local_text_embedding("hello");
  ASSERT_TRUE(v.ok()) << v.error().display_message;
  // ids [CLS] hello [SEP] then 29 × pad id 4; the mask is 1 for the first three positions only.
  const float n = std::sqrt(1.0f + 9 + 4 + 29 * 16 + 3);
  // The squares add up to 1 + 9 + 4 + 464 + 3 = 481. Position 31 shows that the padding uses the
  // file's pad id rather than 0, and position 35 shows that padded positions stay out of the mask.
  EXPECT_FLOAT_EQ((*v)[1], 3 / n);
  EXPECT_FLOAT_EQ((*v)[31], 4 / n);
  EXPECT_FLOAT_EQ((*v)[34], 1 / n);
  EXPECT_EQ((*v)[35], 0.0f);
}

TEST(ImageEncoderTensorTest, PlanarChannelsNormalisedToMinusOneOne) {
  struct Case {
    imaging::Image picture;
    float red, green, blue;
  };
  const Case cases[] = {
      {solid(512, 512, 255, 255, 255), 1, 1, 1},
      {solid(512, 512, 0, 0, 0), -1, -1, -1},
      {solid(1024, 256, 255, 0, 0), 1, -1, -1},  // squeezed, not cropped: still all red
      {imaging::Image{}, -1, -1, -1},           // zero size is a black square
  };
  for (const Case& c : cases) {
    const std::vector<float> t = image_encoder_tensor(c.picture);
    ASSERT_EQ(t.size(), 3u * 512 * 512);
    const std::size_t plane = 512 * 512;
    // The first and last pixel of each plane catch a wrong plane offset or a resize that leaves
    // the edge unfilled. Exact comparison works because 255 maps to (1 - 0.5) * 2 = 1 and 0 maps
    // to (0 - 0.5) * 2 = -1 without rounding.
    for (std::size_t i : {std::size_t{0}, plane - 1}) {
      EXPECT_EQ(t[i], c.red);
      EXPECT_EQ(t[plane + i], c.green);
      EXPECT_EQ(t[2 * plane + i], c.blue);
    }
  }
}

// Every position of every plane, on a picture whose channels all differ: a 512 × 512 RGB picture
// goes in unchanged, a 4-channel one loses only its alpha.
TEST(ImageEncoderTensorTest, EachPlaneHoldsItsChannelInRowOrder) {
  for (const std::uint32_t channels : {3u, 4u}) {
    imaging::Image picture{512, 512, channels, std::vector<std::uint8_t>(std::size_t{512} * 512 * channels)};
    // A fixed seed gives the same bytes on every run, and unsigned arithmetic wraps by definition.
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 12345;
    for (auto& p : picture.pixels) {
      state = state * 1664525u + 1013904223u;
      p = static_cast<std::uint8_t>(state >> 24);
    }
    const std::vector<float> t = image_encoder_tensor(picture);
    ASSERT_EQ(t.size(), 3u * 512 * 512);
    const std::size_t plane = 512 * 512;
    // Differences are counted and checked once; a check per value could print up to 786,432
    // failures.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < plane; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        // The expected value repeats the arithmetic step by step, because the comparison is exact
        // and another order of float operations could differ in the last bit. The index i *
        // channels + c steps over the alpha byte when there are four channels.
        float v = static_cast<float>(picture.pixels[i * channels + c]) / 255.0f;
        v = v + -0.5f;
        mismatches += t[c * plane + i] != v * 2.0f;
      }
    }
    EXPECT_EQ(mismatches, 0u) << channels << " channels";
  }
}

TEST_F(LocalModelsTest, ImageEncoderStandInPinsChannelOrderAndNormalisation) {
  Result<std::vector<float>> unloaded = get_local_embedding_for_image(solid(4, 4, 0, 0, 0));
  ASSERT_FALSE(unloaded.ok());
  EXPECT_EQ(unloaded.error().display_message, "Local indexing model not initialized");

  test::make_onnx_model("image", models() / kImageModelFile);
  switches_.use_local_face_detection = true;  // face detection alone also needs the image model
  ASSERT_TRUE(initialize_local_image_embeddings(false).ok());
  // When all 1152 values have the same size, scaling to length 1 makes each of them 1 /
  // sqrt(1152), about 0.0295.
  const float unit = 1.0f / std::sqrt(1152.0f);
  struct Case {
    imaging::Image picture;
    float expected;
  };
  // Red becomes 1, -1, -1 across the planes and cyan the exact opposite. A positive result for red
  // can only follow the red plane, so swapped channels would flip the signs. The 64 × 48 size also
  // sends the picture through the resize.
  const Case cases[] = {{solid(64, 48, 255, 0, 0), unit}, {solid(64, 48, 0, 255, 255), -unit}};
  for (const Case& c : cases) {
    Result<std::vector<float>> v = get_local_embedding_for_image(c.picture);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), 1152u);
    EXPECT_NEAR((*v)[0], c.expected, 1e-6f);
    EXPECT_NEAR((*v)[1151], c.expected, 1e-6f);
  }
}

// A file the runtime refuses, or a model whose vectors the tables cannot store, must not load as
// if it were fine: the load fails with the code that stops the fill jobs, the status says why,
// a model loaded earlier stays, and a good file clears the problem.
TEST_F(LocalModelsTest, ImageModelThatCannotGiveStorableVectorsFailsItsLoadAndSaysWhy) {
  const fs::path file = models() / kImageModelFile;
  test::make_onnx_model("image", file);
  // The bytes of a valid model are kept in memory because the cases overwrite the file. The
  // truncated case cuts this copy, and the later steps restore the file from it.
  std::string good;
  {
    std::ifstream in(file, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto write = [&](const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* kind;       // nullptr: loads
    const char* detail_has;
  };
  const Case cases[] = {
      {"not a model", [&] { write("this is not an ONNX file\n"); }, "unreadable", ""},
      {"truncated", [&] { write(good.substr(0, good.size() / 2)); }, "unreadable", ""},
      {"768 wide", [&] { test::make_onnx_model("image", file, "768"); }, "wrong_shape", "768 values"},
      {"768 wide, size known only by a run", [&] { test::make_onnx_model("image-unsized", file, "768"); },
       "wrong_shape", "768 values"},
      {"1152 wide, size known only by a run", [&] { test::make_onnx_model("image-unsized", file, "1152"); }, nullptr,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing loaded. An encoder left over from a case that succeeded would
    // otherwise stay in place and make image_encoder_loaded true for a failing one.
    switches_.use_local_indexing = false;
    unload_disabled_local_models();
    switches_.use_local_indexing = true;
    c.make();
    Result<void> loaded = initialize_local_image_embeddings(false);
    LocalModelStatus status = get_local_model_status();
    if (c.kind == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().display_message;
      EXPECT_TRUE(status.image_encoder_loaded);
      EXPECT_FALSE(status.image_model_error.has_value());
      EXPECT_EQ(get_local_embedding_for_image(solid(8, 8, 255, 255, 255))->size(), 1152u);
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, AppErrorCode::ModelUnusable);
    EXPECT_FALSE(status.image_encoder_loaded);
    ASSERT_TRUE(status.image_model_error.has_value());
    EXPECT_EQ(status.image_model_error->kind, c.kind);
    EXPECT_NE(status.image_model_error->detail.find(c.detail_has), std::string::npos) << status.image_model_error->detail;
    EXPECT_EQ(to_json(status)["image_model_error"]["kind"], c.kind);
    // Nothing to analyse with: pictures fail with the load's error, not one by one in silence.
    EXPECT_FALSE(get_local_embedding_for_image(solid(8, 8, 0, 0, 0)).ok());
  }

  // A bad download over a loaded model keeps the loaded one running and reports the file.
  write(good);
  // The last case left an encoder loaded, and passing true makes the file be read again anyway:
  // the next call with a bad file fails instead of reporting the encoder already in memory.
  ASSERT_TRUE(initialize_local_image_embeddings(true).ok());
  test::make_onnx_model("image", file, "768");
  EXPECT_FALSE(initialize_local_image_embeddings(true).ok());
  LocalModelStatus status = get_local_model_status();
  // A loaded encoder and an error can be reported together, so the error says something about the
  // file on disk and does not mean that embeddings are unavailable.
  EXPECT_TRUE(status.image_encoder_loaded);
  ASSERT_TRUE(status.image_model_error.has_value());
  EXPECT_EQ(get_local_embedding_for_image(solid(8, 8, 255, 255, 255))->size(), 1152u);

  // The file is gone: its problem is not reported any more; a good file clears it for good.
  fs::remove(file);
  // No load is attempted between the removal and this check, so the status itself takes the file's
  // presence into account.
  EXPECT_FALSE(get_local_model_status().image_model_error.has_value());
  write(good);
  ASSERT_TRUE(initialize_local_image_embeddings(true).ok());
  EXPECT_FALSE(get_local_model_status().image_model_error.has_value());
}

TEST(FaceDetectionDecodeTest, LayoutsThresholdAndSuppression) {
  // Row layout [1, N, 6]: x1, y1, x2, y2, score, class.
  const std::vector<float> rows = {
      0, 0, 320, 320, 0.9f, 0,    // kept
      0, 0, 320, 384, 0.8f, 0,    // IoU 0.833 with the first: suppressed
      320, 320, 640, 640, 0.25f, 0,  // exactly at the threshold: kept
      320, 0, 640, 320, 0.2f, 0,   // below the threshold
      -64, 600, 64, 700, 0.5f, 0,  // clamped into the picture
  };
  // Boxes come out by falling score, 0.9, 0.5, 0.25, not in input order, with coordinates divided
  // by 640. In the clamped box, x1 goes from -64 to 0 and y2 from 700 to 640, which gives 0 and 1.
  EXPECT_EQ(decode_face_detections({1, 5, 6}, rows),
            (std::vector<FaceBox>{{0, 0, 0.5f, 0.5f}, {0, 600 / 640.0f, 0.1f, 1}, {0.5f, 0.5f, 1, 1}}));

  // Plane layout [1, 5, N]: cx, cy, w, h, confidence planes.
  const std::vector<float> planes = {320, 100, 320, 100, 128, 64, 128, 64, 0.3f, 0.1f};
  EXPECT_EQ(decode_face_detections({1, 5, 2}, planes), (std::vector<FaceBox>{{0.4f, 0.4f, 0.6f, 0.6f}}));

  // IoU 0.5 suppresses, 0.4 keeps; equal scores keep their order.
  auto pair = [](float second_x1) {
    return std::vector<float>{0, 0, 300, 300, 0.9f, 0, second_x1, 0, second_x1 + 300, 300, 0.8f, 0};
  };
  EXPECT_EQ(decode_face_detections({1, 2, 6}, pair(100)).size(), 1u);  // IoU = 200/400 = 0.5
  // This works out to about 128.57: the overlap is 171.43 wide, the union 428.57, and their ratio
  // 0.4.
  const float x_for_04 = 300.0f - 0.8f * 300.0f / 1.4f * 1.0f;         // overlap 4/7 of 300 → IoU 0.4
  EXPECT_EQ(decode_face_detections({1, 2, 6}, pair(x_for_04)).size(), 2u);
  // Shifted by 10, the boxes have an IoU of 290 / 310, so one must go. With equal scores the
  // earlier one survives, which requires a sort that keeps the order of ties.
  const std::vector<float> ties = {0, 0, 300, 300, 0.7f, 0, 10, 0, 310, 300, 0.7f, 0};
  EXPECT_EQ(decode_face_detections({1, 2, 6}, ties), (std::vector<FaceBox>{{0, 0, 300 / 640.0f, 300 / 640.0f}}));

  // A shape without three dimensions yields no boxes instead of being read as rows.
  EXPECT_TRUE(decode_face_detections({1, 30}, std::vector<float>(30, 1)).empty());
}

TEST_F(LocalModelsTest, FaceDetectorStandInRunsThroughItsSlot) {
  EXPECT_FALSE(detect_faces_local(solid(8, 8, 0, 0, 0)).ok());
  // The second row scores 0.1, below the threshold, so only the first box should come back.
  test::make_onnx_model("face", models() / kFaceModelFile,
                        R"({"shape": [1, 2, 6], "values": [64, 64, 320, 320, 0.95, 0, 0, 0, 10, 10, 0.1, 0]})");
  switches_.use_local_face_detection = true;
  ASSERT_TRUE(initialize_local_face_detector(false).ok());
  Result<std::vector<FaceBox>> boxes = detect_faces_local(solid(100, 50, 10, 20, 30));
  ASSERT_TRUE(boxes.ok());
  // 64 / 640 = 0.1 and 320 / 640 = 0.5 on both axes although the picture is 100 × 50: boxes are
  // fractions of the picture, independent of its shape.
  EXPECT_EQ(*boxes, (std::vector<FaceBox>{{0.1f, 0.1f, 0.5f, 0.5f}}));
  EXPECT_TRUE(get_local_model_status().face_detector_loaded);
}

// --- downloads ---

std::function<std::size_t(char*, std::size_t)> reader_of(std::string body) {
  // std::function may be copied, so the text and the read position are held by shared pointers and
  // every copy goes on from the same place.
  auto data = std::make_shared<std::string>(std::move(body));
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](char* buffer, std::size_t size) {
    // The position never passes the end, so the subtraction cannot wrap. Once everything is read,
    // n is 0, which marks the end of the body.
    const std::size_t n = std::min(size, data->size() - *pos);
    std::memcpy(buffer, data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

// A file that cannot be opened reads as an empty string, so a lost destination shows up as a
// content mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ModelDownloadTest, IncompleteBodiesNeverReachTheDestination) {
  test::TempDir dir;
  const fs::path dest = dir.path() / "model.onnx";
  std::ofstream(dest) << "previous";
  // Holds the last body that was accepted. A failed case leaves it alone, so the destination must
  // still contain the earlier content.
  std::string expected = "previous";
  struct Case {
    std::size_t body;
    std::uint64_t total;
    bool ok;
  };
  // A total of 0 means the size is unknown, and then any body that is not empty is accepted. With
  // a known total, one byte too many fails just like one too few.
  const Case cases[] = {{999, 1000, false}, {1001, 1000, false}, {0, 0, false}, {70'000, 0, true},
                        {5, 1000, false}, {1000, 1000, true}};
  for (const Case& c : cases) {
    RecordingSink sink;
    // The fill letter depends on the length, for example 'm' for 1000 and 'n' for 1001, so content
    // left by another case can be told apart.
    const std::string body(c.body, static_cast<char>('a' + c.body % 26));
    try {
      EXPECT_EQ(write_model_download(reader_of(body), dest, c.total, sink), c.body);
      EXPECT_TRUE(c.ok) << c.body << "/" << c.total;
      expected = body;
    } catch (const IncompleteDownloadError& e) {
      EXPECT_FALSE(c.ok) << c.body << "/" << c.total;
      EXPECT_STREQ(e.what(), "Model download was incomplete");
    }
    EXPECT_EQ(read_file(dest), expected);
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".part");
    // One "downloading" event per read of at most 64 KiB.
    EXPECT_EQ(sink.payloads("model.onnx").size(), (c.body + 65'535) / 65'536);
  }
}

// A loopback HTTP server that answers each path with a scripted status, headers and body.
class FileServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool content_length = true;
    std::size_t declared = 0;  // a Content-Length larger than the body cuts the body short
  };
  explicit FileServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. Tests running side by side therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the socket is listening and the port is known. Clients that
    // connect before the first accept wait in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    // The flag and the shutdown come before the join: on Linux, shutting down a listening socket
    // makes a blocked accept return an error, which ends serve(). Joining first would wait
    // forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Handles one connection at a time and closes it after a single reply.
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Takes the text between the first two spaces: "GET /face.onnx HTTP/1.1" gives "/face.onnx".
      const auto path_start = request.find(' ') + 1;
      const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
      const auto it = replies_.find(path);
      const Reply reply = it == replies_.end() ? Reply{404, "missing"} : it->second;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
      // Without this header the client learns the end of the body only from the connection
      // closing, so it has no total to check against.
      if (reply.content_length) {
        head += "Content-Length: " + std::to_string(reply.declared ? reply.declared : reply.body.size()) + "\r\n";
      }
      head += "\r\n";
      const std::string all = head + reply.body;
      ::send(client, all.data(), all.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::map<std::string, Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Without a source, each command names its missing setting at once and requests nothing.
TEST_F(LocalModelsTest, DownloadsWithoutASourceNameTheMissingSetting) {
  // Environment variables belong to the whole process, so the test sets both to a known state
  // instead of relying on what the shell exported.
  unsetenv("KESTROVA_MODEL_HUB_URL");
  setenv("KESTROVA_FACE_MODEL_URL", "  ", 1);  // blank counts as unset
  struct Case {
    const char* name;
    std::function<Result<void>(EventSink&)> command;
    const char* setting;
  };
  const Case cases[] = {{"download_local_model", download_local_model, "KESTROVA_MODEL_HUB_URL"},
                        {"download_local_image_model", download_local_image_model, "KESTROVA_MODEL_HUB_URL"},
                        {"download_local_face_model", download_local_face_model, "KESTROVA_FACE_MODEL_URL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Result<void> result = c.command(sink);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().method_name, c.name);
    EXPECT_NE(result.error().display_message.find(c.setting), std::string::npos) << result.error().display_message;
    EXPECT_NE(result.error().action.find(c.setting), std::string::npos);
    EXPECT_NE(result.error().action.find("models folder"), std::string::npos);
    // The setting is checked before any progress is reported, so no download appears to start and
    // the models folder stays empty.
    EXPECT_TRUE(sink.events.empty());
  }
  EXPECT_TRUE(fs::is_empty(models()));
  unsetenv("KESTROVA_FACE_MODEL_URL");
}

TEST_F(LocalModelsTest, DownloadCommandsReportProgressAndKeepCompletedFiles) {
  // Larger than two reads of 64 KiB, so the body does not fit in a single "downloading" event.
  std::string encoder(150'000, 'e');
  FileServer server({{"/hub/tessel_text_encoder.onnx", {200, encoder, true}},
                     {"/hub/tokenizer.json", {404, "no", true}},
                     {"/hub/tessel_image_encoder.onnx", {200, std::string(10, 'i'), false}},
                     {"/face.onnx", {200, std::string(50, 'f'), true, 100}}});
  // The addresses contain the port chosen at run time, so the variables can only be set once the
  // server exists.
  setenv("KESTROVA_MODEL_HUB_URL", (server.base() + "/hub").c_str(), 1);
  setenv("KESTROVA_FACE_MODEL_URL", (server.base() + "/face.onnx").c_str(), 1);

  // Text: the encoder arrives, the tokenizer is a 404. The user is told in a text of the
  // dictionary; the log line names tokenizer.json.
  RecordingSink sink;
  Result<void> text = download_local_model(sink);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().display_message, "Could not download a model file");
  // The command fails as a whole, yet the encoder that arrived in full is kept on disk.
  EXPECT_EQ(fs::file_size(models() / kTextModelFile), encoder.size());
  const auto events = sink.payloads(kTextModelFile);
  // At least "starting", one "downloading" and "completed". The exact number depends on how the
  // bytes arrive, so only a lower bound is checked.
  ASSERT_GE(events.size(), 3u);
  // The first event is sent before the size is known, hence total 0; the real total appears from
  // the first "downloading" event on.
  EXPECT_EQ(events.front(), json({{"filename", kTextModelFile}, {"status", "starting"}, {"downloaded", 0}, {"total", 0}}));
  EXPECT_EQ(events.back(), json({{"filename", kTextModelFile}, {"status", "completed"}, {"downloaded", encoder.size()},
                                 {"total", encoder.size()}}));
  EXPECT_EQ(events[1]["status"], "downloading");
  EXPECT_EQ(events[1]["total"], encoder.size());
  EXPECT_FALSE(get_local_model_status().text_encoder_loaded);

  // Image: no Content-Length, total 0 everywhere, the body is accepted.
  RecordingSink image_sink;
  // Ten letters are not a model, yet the command succeeds while the switches keep their defaults:
  // success here means that the file was stored, not that an encoder was loaded.
  ASSERT_TRUE(download_local_image_model(image_sink).ok());
  EXPECT_EQ(image_sink.payloads(kImageModelFile).back()["total"], 0);
  EXPECT_EQ(fs::file_size(models() / kImageModelFile), 10u);

  // Face: the body stops short of its Content-Length: waiting for connection, nothing stored.
  RecordingSink face_sink;
  Result<void> face = download_local_face_model(face_sink);
  ASSERT_FALSE(face.ok());
  EXPECT_EQ(face.error().code, AppErrorCode::RemoteUnavailable);
  EXPECT_EQ(face.error().method_name, "download_local_face_model");
  // The server announces 100 bytes and sends 50. Neither the final name nor a .part file may
  // remain, or a later load would find a broken model.
  EXPECT_FALSE(fs::exists(models() / kFaceModelFile));
  for (const auto& entry : fs::directory_iterator(models())) EXPECT_NE(entry.path().extension(), ".part");
  // Cleared so that later tests in this process do not try to reach a server that has already
  // stopped.
  unsetenv("KESTROVA_MODEL_HUB_URL");
  unsetenv("KESTROVA_FACE_MODEL_URL");
}

}  // namespace
}  // namespace kestrova::local_embeddings
