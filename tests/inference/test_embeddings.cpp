/*
 * Checks how pictures, videos and faces are turned into vectors and how those vectors reach the
 * library database. The fixture's helpers write media files, insert their rows and hand back
 * records; those records go to the get_* calls, whose results the add_*_to_db calls store by
 * position. Hosted requests go to the fake cloud, while local ones run on small generated ONNX
 * models placed in the models directory. The checks read back through connections of their own and
 * look at the requests the fake recorded. The last test drives the same services through the
 * persistent queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "cloud/api.h"
#include "cloud/network.h"
#include "folders/folders.h"
#include "folders/queue.h"
#include "inference/embeddings.h"
#include "inference/face_embeddings.h"
#include "inference/inference_services.h"
#include "inference/local_embeddings.h"
#include "library/app_settings.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/imaging.h"
#include "support/cloud_env.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"

namespace kestrova::embeddings {
namespace {

using fake_cloud::RecordedRequest;
using fake_cloud::Reply;

// The fake service is told to answer with this many components. At four bytes per float it gives
// the 4608-byte blob that the storage test expects.
constexpr std::size_t kDim = 1152;

// The length is exactly 1 and two different axes give different vectors, so a stored row can be
// traced back to the vector it came from. The modulo keeps the index in range for a short `dim`,
// which the tests use to build vectors of a width the tables refuse.
std::vector<float> unit_vector(std::size_t axis, std::size_t dim = kDim) {
  std::vector<float> v(dim, 0.0f);
  v[axis % dim] = 1.0f;
  return v;
}

// A small RGB picture with a gradient, so that lossless payloads differ between images.
imaging::Image gradient(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  imaging::Image image{width, height, 3, {}};
  image.pixels.resize(std::size_t{width} * height * 3);
  // The cast wraps the ramp at 256: with seed 0, byte 36 is 252 and byte 37 is 259 - 256 = 3.
  // Different seeds shift the whole ramp.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return image;
}

// Holds the fake cloud, the library directory and one folder row. Every image and video row the
// helpers insert points to that folder through `folder_id`, so SetUp has to run before them.
class EmbeddingsTest : public ::testing::Test {
 protected:
  // The same key goes to both sides: the fake accepts it and the client stores it, so hosted calls
  // are authorized. The extension is registered before the first connection of the test is opened.
  void SetUp() override {
    ASSERT_TRUE(db::register_vector_extension());
    env.cloud.accept_app_key("dev-key");
    env.cloud.state().embedding_dimension = kDim;
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    auto conn = open();
    conn.execute("INSERT INTO folders (path) VALUES (?1)", lib().string());
    folder_id = conn.last_insert_rowid();
  }

  std::filesystem::path lib() const { return env.dir.path(); }
  // Each call opens a new connection. Checks made through it therefore see what a storage call
  // committed, not the state of the connection that did the writing.
  db::Db open() { return std::move(db::open_library_database(lib()).value()); }

  void set_setting(const std::string& key, const std::string& value) {
    auto conn = open();
    put_app_setting(conn, key, value);
  }

  // With `write` false the row exists but no file does. That serves the tests of unreadable
  // pictures, and it spares the storage tests an encode since they never decode anything. The hash
  // is built from the name and not from the content, so expected fingerprints can be written out
  // as literals.
  ImageRecord add_image(const std::string& name, std::uint32_t w = 40, std::uint32_t h = 30, bool write = true) {
    const auto path = lib() / name;
    if (write) {
      std::vector<std::uint8_t> png;
      std::string error;
      // The seed depends only on the length and first letter of the name: "a.png" gives 5 * 13 +
      // 97 = 162 and "b.png" gives 163. Names such as img10.png and img11.png therefore share one
      // picture at equal sizes.
      EXPECT_TRUE(imaging::encode_png(gradient(w, h, static_cast<std::uint8_t>(name.size() * 13 + name[0])), png, error));
      test::write_file_bytes(path, png);
    }
    auto conn = open();
    conn.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3)", path.string(), folder_id,
                 "hash-" + name);
    ImageRecord record;
    record.id = conn.last_insert_rowid();
    record.path = path.string();
    record.hash = "hash-" + name;
    record.folder_id = folder_id;
    return record;
  }

  // Makes a real clip of the given length, because the video tests sample frames from it. As with
  // images, the hash comes from the name, which lets a test state the fingerprint it expects.
  VideoRecord add_video(const std::string& name, double seconds) {
    const auto path = lib() / name;
    test::make_test_clip(path, seconds);
    auto conn = open();
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES (?1, ?2, ?3)", path.string(), folder_id,
                 "vhash-" + name);
    VideoRecord record;
    record.id = conn.last_insert_rowid();
    record.path = path.string();
    record.hash = "vhash-" + name;
    record.folder_id = folder_id;
    return record;
  }

  // A query without a value gives -1, which cannot be mistaken for an empty table. The table name
  // is pasted into the SQL, so it has to be a plain identifier.
  std::int64_t count(const std::string& table) {
    auto conn = open();
    return conn.query_int64("SELECT count(*) FROM " + table).value_or(-1);
  }

  // Rebuilds the expected payload from the file on disk with the same decoder and encoder helpers,
  // so that whole request bodies can be compared as strings. Faces pass 640 for `side` instead of
  // the default.
  std::string payload_hex(const ImageRecord& image, std::uint32_t side = kEmbeddingPayloadSide) {
    auto decoded = image_decoding::read_image(image.path);
    EXPECT_TRUE(decoded.ok());
    std::string hex, error;
    EXPECT_TRUE(hosted_picture_hex(decoded->image, side, hex, error)) << error;
    return hex;
  }

  test::CloudEnv env;
  std::int64_t folder_id = 0;
};

TEST(HostedPayloadTest, ShorterSideBecomesTheTargetInFloatArithmetic) {
  struct Case {
    std::uint32_t w, h, side, out_w, out_h;
  };
  // The shorter side becomes `side` and the longer one is scaled by the same factor with the
  // fraction dropped: 4000x3000 at 512 gives 512 * 4000 / 3000 = 682.67, so 682. Small pictures
  // are enlarged, as 100x100 shows. The last case gives 18285, beyond WebP's limit of 16383 pixels
  // a side: the size calculation does not clamp, and the refusal comes later, from the encoding
  // helper.
  const Case cases[] = {
      {4000, 3000, 512, 682, 512}, {3000, 4000, 512, 512, 682}, {100, 100, 512, 512, 512},
      {1920, 1080, 512, 910, 512}, {3000, 1000, 640, 1920, 640}, {1000, 3000, 640, 640, 1920},
      {64, 48, 640, 853, 640},     {20000, 700, 640, 18285, 640},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hosted_payload_size(c.w, c.h, c.side), (imaging::Size{c.out_w, c.out_h})) << c.w << "x" << c.h;
  }
}

TEST(HostedPayloadTest, PayloadIsLowercaseHexOfALosslessWebpAtTheTargetSize) {
  const auto picture = gradient(40, 30, 3);
  std::string hex, error;
  ASSERT_TRUE(hosted_picture_hex(picture, 512, hex, error)) << error;
  ASSERT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }));
  std::vector<std::uint8_t> bytes;
  // Two hex digits make one byte, which undoes the encoding so that the payload can be decoded as
  // an ordinary WebP file.
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  imaging::Image decoded;
  ASSERT_TRUE(imaging::decode_webp(bytes.data(), bytes.size(), decoded, error)) << error;
  // 40x30 at a target of 512 gives 512 * 40 / 30 = 682.67 for the width, cut to 682.
  EXPECT_EQ(decoded.width, 682u);
  EXPECT_EQ(decoded.height, 512u);
  // Lossless: the payload holds exactly the Lanczos3 resample.
  const auto expected = imaging::resize(picture, 682, 512, imaging::Filter::Lanczos3);
  EXPECT_EQ(imaging::to_rgb8(decoded).pixels, expected.pixels);

  // Wider than WebP can hold: refused, not crashed.
  EXPECT_FALSE(hosted_picture_hex(gradient(20000, 700, 1), 640, hex, error));
}

TEST_F(EmbeddingsTest, HostedRequestBodiesAreByteExact) {
  const auto a = add_image("a.png"), b = add_image("b.png", 30, 40);
  auto result = get_image_embeddings(lib(), {a, b});
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  EXPECT_EQ(result->images.size(), 2u);
  ASSERT_EQ(result->vectors.size(), 2u);

  auto sent = env.cloud.requests_to("/api/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  const std::string id = body.at("request_id");
  // This is the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The request id differs on every run, so it is read from the parsed body and spliced into the
  // expected text. Comparing raw strings then pins the order of the keys, the explicit null for
  // `text` and the absence of whitespace, none of which a comparison of parsed JSON would notice.
  const std::string expected = R"({"request_id":")" + id + R"(","request_type":"image","image_bytes":[")" +
                               payload_hex(a) + R"(",")" + payload_hex(b) +
                               R"("],"text":null,"media":[{"media_type":"image","fingerprint":"hash-a.png"},)"
                               R"({"media_type":"image","fingerprint":"hash-b.png"}]})";
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[0].header("x-app-key"), "dev-key");

  // Faces: {"request_id", "image_bytes"} with 640-pixel payloads.
  auto faces = get_face_image_embeddings(lib(), {a});
  ASSERT_TRUE(faces.ok()) << faces.error().display_message;
  auto face_sent = env.cloud.requests_to("/api/embed_faces");
  ASSERT_EQ(face_sent.size(), 1u);
  const std::string face_id = nlohmann::json::parse(face_sent[0].body).at("request_id");
  EXPECT_EQ(face_sent[0].body, R"({"request_id":")" + face_id + R"(","image_bytes":[")" + payload_hex(a, 640) + "\"]}");
  ASSERT_EQ(faces->faces.size(), 1u);
  ASSERT_EQ(faces->faces[0].size(), 1u);
  const FaceInfo& face = faces->faces[0][0];
  // A face straight from the service has not been stored yet: its own id is 0, and -1 in `face_id`
  // means that no person is assigned. A still picture has no frame time, hence 0.
  EXPECT_EQ(face.frame_ms, 0);
  EXPECT_EQ(face.id, 0);
  EXPECT_EQ(face.face_id, -1);
  EXPECT_EQ(face.image_id, a.id);
  EXPECT_EQ(face.x_end, 30.0f);  // hosted boxes are taken as received
}

TEST_F(EmbeddingsTest, HostedVideoSendsOneRequestWithOneVideoMediaEntry) {
  const auto video = add_video("clip.mp4", 7.0);
  auto result = get_video_embeddings(lib(), {video});
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  auto sent = env.cloud.requests_to("/api/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(sent[0].body);
  EXPECT_EQ(body.at("request_type"), "image");
  EXPECT_EQ(body.at("text"), nullptr);
  EXPECT_EQ(body.at("media"), nlohmann::ordered_json::parse(R"([{"media_type":"video","fingerprint":"vhash-clip.mp4"}])"));
  // The number of frames is taken from the request and not fixed here. What matters is that one
  // video sends a single media entry however many pictures it sends, and that each picture comes
  // back as one frame.
  const std::size_t frames = body.at("image_bytes").size();
  ASSERT_GE(frames, 1u);
  ASSERT_EQ(result->frames.size(), 1u);
  ASSERT_EQ(result->frames[0].size(), frames);
  // Frames lie five seconds apart from the start of the clip: frame 0 at 0 ms, frame 1 at 5000 ms.
  for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(result->frames[0][i].time_ms, static_cast<std::int64_t>(i) * 5000);
}

TEST_F(EmbeddingsTest, RequestFailuresMapToTheirRecords) {
  const auto key = network::RemoteCredential::developer_key("dev-key");
  // The request stays the same for all cases; only the reply and the method name change. The
  // method name matters for 402, which means exhausted search credits for a text query but a plain
  // connection failure without a code for images.
  network::GetEmbeddingRequest request{"id", "image", {"00"}, std::nullopt, {{"image", "h"}}};
  struct Case {
    const char* name;
    Reply reply;
    std::string method;
    std::optional<AppErrorCode> code;
    std::string display;
  };
  const std::string image_connection = "Could not connect to the image analysis service";
  const std::string image_invalid = "Received an invalid response from the image analysis service";
  // 503 and 429 carry the code that makes callers wait, while the other image failures carry none.
  // The number 1e39 is valid JSON but exceeds the largest float, about 3.4e38, so the reply counts
  // as invalid. An empty `display` leaves the message unchecked.
  const Case cases[] = {
      {"503", Reply::json(503, {}), "get_image_embeddings", AppErrorCode::RemoteUnavailable, "Waiting for connection"},
      {"429", Reply::json(429, {}), "get_image_embeddings", AppErrorCode::RemoteUnavailable, "Waiting for connection"},
      {"400", Reply::json(400, {}), "get_image_embeddings", std::nullopt, image_connection},
      {"402 on images", Reply::json(402, {}), "get_image_embeddings", std::nullopt, image_connection},
      {"402 on text", Reply::json(402, {}), "get_text_embedding", AppErrorCode::SearchCreditsExhausted, ""},
      {"not JSON", Reply::text(200, "<html>"), "get_image_embeddings", std::nullopt, image_invalid},
      {"no result", Reply::json(200, {{"other", 1}}), "get_image_embeddings", std::nullopt, image_invalid},
      {"beyond float", Reply::text(200, R"({"result": [[0.5, 1e39]]})"), "get_image_embeddings", std::nullopt,
       image_invalid},
  };
  for (const auto& c : cases) {
    // A 503 or 429 starts a back-off window for the host. Without this reset the next case would
    // be refused before its scripted reply was ever requested.
    network::reset_backoff_for_tests();
    env.cloud.script("POST", "/api/embeddings", c.reply);
    auto result = call_embedding_service(env.cloud.api_url() + "/embeddings", key, request, c.method, {},
                                         image_invalid, image_connection);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().display_message, c.display) << c.name;
    }
  }
  network::reset_backoff_for_tests();

  // While the host is in its back-off window nothing is read or sent.
  env.cloud.script("POST", "/api/embeddings", Reply::json(503, {}));
  const auto a = add_image("a.png");
  // This call uses up the scripted 503 and so opens the back-off window that the rest of the test
  // relies on.
  EXPECT_EQ(get_image_embeddings(lib(), {a}).error().code, AppErrorCode::RemoteUnavailable);
  env.cloud.clear_requests();
  // The file does not exist, so reading it would fail with the error of `read_image`. Getting
  // RemoteUnavailable instead shows that the window is checked before any file is touched. The
  // requests were cleared just above, so the count of 0 covers this call alone.
  auto refused = get_image_embeddings(lib(), {add_image("missing.png", 1, 1, false)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, AppErrorCode::RemoteUnavailable);
  EXPECT_EQ(refused.error().method_name, "get_image_embeddings");
  EXPECT_EQ(env.cloud.count("/api/embeddings"), 0u);
}

TEST_F(EmbeddingsTest, AReplyWithFewerVectorsThanPicturesIsRefused) {
  // The route answers with a single vector however many pictures arrive. One vector for two images
  // cannot be paired reliably, so the whole reply has to be refused instead of being stored for
  // the first image.
  env.cloud.route("POST", "/api/embeddings", [](const RecordedRequest&) {
    return Reply::json(200, {{"result", {std::vector<float>(kDim, 0.5f)}}});
  });
  auto images = get_image_embeddings(lib(), {add_image("a.png"), add_image("b.png")});
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().code, std::nullopt);
  EXPECT_EQ(images.error().display_message, "Could not align image analysis results with their images");

  // At one frame per five seconds a 12-second clip has room for frames at 0, 5 and 10 seconds,
  // more than the single vector in the reply.
  auto videos = get_video_embeddings(lib(), {add_video("clip.mp4", 12.0)});
  ASSERT_FALSE(videos.ok());
  EXPECT_EQ(videos.error().method_name, "get_video_embeddings");
  EXPECT_EQ(videos.error().display_message, "Could not align video frames with their timestamps");
  EXPECT_EQ(videos.error().action, "Please retry indexing the video");
}

TEST_F(EmbeddingsTest, OneUnreadableImageFailsTheHostedBatchAndSendsNothing) {
  // The missing file sits between two readable ones, and the batch ends with that file's own read
  // error before any request is made. The local path differs: it leaves the unreadable picture out
  // and goes on.
  auto result = get_image_embeddings(lib(), {add_image("a.png"), add_image("gone.png", 1, 1, false), add_image("c.png")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().method_name, "read_image");
  EXPECT_EQ(env.cloud.count("/api/embeddings"), 0u);
}

TEST_F(EmbeddingsTest, VectorsAreStoredAsLittleEndianBlobsPairedByPosition) {
  const auto a = add_image("a.png", 1, 1, false), b = add_image("b.png", 1, 1, false), c = add_image("c.png", 1, 1, false);
  std::vector<float> first(kDim);
  // The components rise from -0.3 to about 0.851 in steps of 0.001, so a swapped or shifted
  // component changes the blob.
  for (std::size_t i = 0; i < kDim; ++i) first[i] = static_cast<float>(i) * 0.001f - 0.3f;
  // Three records meet two vectors. Pairing is by position and stops at the shorter list, so the
  // last record gets no row and the call still succeeds.
  ASSERT_TRUE(add_image_embeddings_to_db(lib(), {a, b, c}, {first, unit_vector(1)}).ok());

  auto conn = open();
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM image_embeddings").value(), 2);
  EXPECT_FALSE(conn.query_int64("SELECT id FROM image_embeddings WHERE id = ?1", c.id).has_value());
  auto read = conn.prepare("SELECT vector FROM image_embeddings WHERE id = ?1");
  read.bind(1, a.id);
  ASSERT_TRUE(read.step());
  const auto blob = read.column_blob(0);
  ASSERT_EQ(blob.size(), 4608u);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &first[0], 4);
  // Shifting the integer value picks out the lowest and highest byte whatever the byte order of
  // the machine, so these two checks fix the stored order as lowest byte first.
  EXPECT_EQ(blob[0], bits & 0xFF);
  EXPECT_EQ(blob[3], bits >> 24);
  EXPECT_EQ(blob, vector_blob(first));
}

TEST_F(EmbeddingsTest, AStorageFailureLeavesNoRowOfTheBatch) {
  const auto a = add_image("a.png", 1, 1, false), b = add_image("b.png", 1, 1, false);
  ASSERT_TRUE(add_image_embeddings_to_db(lib(), {b}, {unit_vector(2)}).ok());
  // b already has a vector: the second insert fails and a's row goes with it.
  auto failed = add_image_embeddings_to_db(lib(), {a, b}, {unit_vector(0), unit_vector(1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_message, "Could not save analysis data for an image");
  // The one row left is the vector stored for `b` before the failing batch.
  EXPECT_EQ(count("image_embeddings"), 1);
  // A vector of another length is refused by the table.
  EXPECT_FALSE(add_image_embeddings_to_db(lib(), {a}, {unit_vector(0, 8)}).ok());
  EXPECT_EQ(count("image_embeddings"), 1);

  // Video: a bad time on the second frame drops the first frame as well.
  VideoRecord v;
  {
    auto conn = open();
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES ('/v.mp4', ?1, 'vh')", folder_id);
    v.id = conn.last_insert_rowid();
    v.folder_id = folder_id;
  }
  // The braces nest from video to frame to a vector with its time in milliseconds. The first frame
  // is valid, so the empty tables below can only come from undoing its insert after the negative
  // time was refused.
  auto bad = add_video_embeddings_to_db(lib(), {v}, {{{unit_vector(0), 0}, {unit_vector(1), -5}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display_message, "Could not save video frame timing");
  EXPECT_EQ(count("video_embeddings"), 0);
  EXPECT_EQ(count("video_embedding_timestamps"), 0);
}

TEST_F(EmbeddingsTest, VideoFramesGetOneTimestampRowEach) {
  VideoRecord v;
  {
    auto conn = open();
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES ('/v.mp4', ?1, 'vh')", folder_id);
    v.id = conn.last_insert_rowid();
  }
  ASSERT_TRUE(
      add_video_embeddings_to_db(lib(), {v}, {{{unit_vector(0), 0}, {unit_vector(1), 5000}, {unit_vector(2), 10000}}})
          .ok());
  auto conn = open();
  // The join drops a vector that has no timestamp and repeats one that has two. Exactly three
  // times here, together with the separate count of three vectors below, prove one row for each
  // frame.
  auto rows = conn.prepare(
      "SELECT t.timestamp_ms, t.video_id FROM video_embeddings e "
      "JOIN video_embedding_timestamps t ON t.embedding_id = e.id ORDER BY t.timestamp_ms");
  std::vector<std::int64_t> times;
  while (rows.step()) {
    times.push_back(rows.column_int64(0));
    EXPECT_EQ(rows.column_int64(1), v.id);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 5000, 10000}));
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM video_embeddings WHERE video_id = ?1", v.id).value(), 3);
}

TEST_F(EmbeddingsTest, IndexedCountGrowsAndAMissingFolderIsNoError) {
  ASSERT_TRUE(folders::add_to_indexed_count(lib(), folder_id, 7, "fill_image_embeddings", {}).ok());
  ASSERT_TRUE(folders::add_to_indexed_count(lib(), folder_id, 3, "fill_image_embeddings", {}).ok());
  // No folder has this id, so nothing is updated, yet the call succeeds. The total read below is 7
  // + 3 = 10, which also shows that the count is added to and not replaced.
  EXPECT_TRUE(folders::add_to_indexed_count(lib(), folder_id + 100, 3, "fill_image_embeddings", {}).ok());
  auto conn = open();
  EXPECT_EQ(conn.query_int64("SELECT indexed_count FROM folders WHERE id = ?1", folder_id).value(), 10);
}

// A picture whose file changed is searched for faces again: a face found where an assigned one
// was (each edge within a tenth of the box's size) keeps its person and the mark of a person it
// was taken off; one found elsewhere belongs to no one, and the old face goes with its marks.
TEST_F(EmbeddingsTest, FacesFoundAgainKeepTheAssignmentsOfFacesInTheSameBox) {
  struct Case {
    const char* what;
    float shift;  // of the face's left and right edges, as a share of the picture
    bool kept;
  };
  // The first box runs from 0.1 to 0.4, so its width is 0.3 and a tenth of it is 0.03. A shift of
  // 0.02 stays within that and keeps the marks; a shift of 0.05 does not.
  const Case cases[] = {
      {"the same box", 0.0f, true},
      {"a box moved by less than a tenth of its width", 0.02f, true},
      {"a box moved by more than a tenth of its width", 0.05f, false},
  };
  // Only the left and right edges and the vector vary; the other two edges stay at 0.1 and 0.6, so
  // a match is decided by the horizontal shift alone.
  auto face = [](float x_start, float x_end, std::size_t axis) {
    return FaceInfo{0, 0, -1, 0, x_start, 0.1f, x_end, 0.6f, unit_vector(axis)};
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a picture of its own, so faces and marks left by an earlier case cannot enter
    // its counts.
    const auto image = add_image("f" + std::to_string(n++) + ".png", 1, 1, false);
    ASSERT_TRUE(add_face_image_embeddings_to_db(lib(), {image}, {{face(0.1f, 0.4f, 1)}}).ok());
    auto conn = open();
    const std::int64_t old_face =
        conn.query_int64("SELECT id FROM face_image_embeddings WHERE image_id = ?1", image.id).value();
    conn.execute("INSERT INTO faces (name, folder_id) VALUES ('Pia', ?1)", folder_id);
    const std::int64_t pia = conn.last_insert_rowid();
    conn.execute("INSERT INTO faces (name, folder_id) VALUES ('Rex', ?1)", folder_id);
    const std::int64_t rex = conn.last_insert_rowid();
    // The old face carries both kinds of mark: it was assigned by hand to one person and, in the
    // next insert, taken off another. Both have to survive a match, the second so that the face is
    // not seen as never having been removed.
    conn.execute("INSERT INTO face_images (face_id, embedding_id, image_id, added_manually) VALUES (?1, ?2, ?3, 1)",
                 pia, old_face, image.id);
    conn.execute(
        "INSERT INTO face_images (face_id, embedding_id, image_id, added_manually, is_removed) VALUES (?1, ?2, ?3, 0, 1)",
        rex, old_face, image.id);
    // Puts the picture back to unsearched, so the value 1 checked at the end must come from the
    // second store.
    conn.execute("UPDATE images SET face_processed = 0 WHERE id = ?1", image.id);

    ASSERT_TRUE(add_face_image_embeddings_to_db(
                    lib(), {image}, {{face(0.1f + c.shift, 0.4f + c.shift, 2), face(0.6f, 0.9f, 3)}})
                    .ok());
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM face_image_embeddings WHERE image_id = ?1", image.id).value(), 2);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM face_image_embeddings WHERE id = ?1", old_face).value(), 0);
    // Picks the shifted face: even the largest shift ends at 0.45, while the second face ends at
    // 0.9. The lookup goes by position because the old row is gone and the new id is not known.
    const auto moved = conn.query_int64(
        "SELECT id FROM face_image_embeddings WHERE image_id = ?1 AND x_end < 0.5", image.id);
    ASSERT_TRUE(moved.has_value());
    auto vector = conn.prepare("SELECT vector FROM face_image_embeddings WHERE id = ?1");
    vector.bind(1, *moved);
    ASSERT_TRUE(vector.step());
    EXPECT_EQ(vector.column_blob(0), db::vector_blob(unit_vector(2))) << "the face has the new content's vector";
    auto marks = conn.prepare(
        "SELECT face_id, is_removed FROM face_images WHERE image_id = ?1 AND embedding_id = ?2 ORDER BY face_id");
    marks.bind_all(image.id, *moved);
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    while (marks.step()) found.emplace_back(marks.column_int64(0), marks.column_int64(1));
    using Marks = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // The rows are ordered by person id, and the assigned person was inserted first, so the pairs
    // have a fixed order: assigned with 0, then removed with 1.
    EXPECT_EQ(found, c.kept ? (Marks{{pia, 0}, {rex, 1}}) : Marks{});
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM face_images WHERE image_id = ?1", image.id).value(),
              c.kept ? 2 : 0)
        << "no mark is left on a face that is gone, and the new face is no one's";
    EXPECT_EQ(conn.query_int64("SELECT face_processed FROM images WHERE id = ?1", image.id).value(), 1);
  }
}

// Faces are stored while other work writes the library: a batch begun while another writer holds
// it waits for that writer and then stores its faces. Begun as a read, the batch's first look at
// the picture's earlier faces held a snapshot that the other commit made stale, and its insert
// then failed at once with "database is locked".
TEST_F(EmbeddingsTest, AFaceBatchBesideAnotherWriterWaitsForItAndStoresItsFaces) {
  const auto image = add_image("busy.png", 1, 1, false);
  auto other = open();
  db::Transaction writing(other);
  // The update makes this connection hold the write lock, and it keeps it until the commit below.
  other.execute("UPDATE images SET hash = 'rewritten' WHERE id = ?1", image.id);
  // Written by the batch thread and read only after `join`, so it needs no lock of its own.
  std::optional<Result<void>> stored;
  std::thread batch([&] {
    stored = add_face_image_embeddings_to_db(lib(), {image},
                                             {{FaceInfo{0, 0, -1, 0, 0.1f, 0.1f, 0.5f, 0.6f, unit_vector(3)}}});
  });
  // Gives the batch time to reach its first statement while the other writer still holds the
  // library; however long it takes, the batch must wait for the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The commit has to come before `join`. The batch waits for the lock this thread holds, so
  // joining first would leave each side waiting for the other.
  writing.commit();
  batch.join();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->ok()) << stored->error().display_message;
  EXPECT_EQ(count("face_image_embeddings"), 1);
  EXPECT_EQ(other.query_text("SELECT hash FROM images WHERE id = ?1", image.id).value(), "rewritten");
}

TEST_F(EmbeddingsTest, FaceStorageSetsFlagsMarksTheFolderAndIsAllOrNothing) {
  const auto a = add_image("a.png", 1, 1, false), b = add_image("b.png", 1, 1, false), c = add_image("c.png", 1, 1, false);
  auto face = [](float x) { return FaceInfo{0, 0, -1, 0, x, 0.1f, 0.5f, 0.6f, unit_vector(3)}; };
  // The marks are kept by the folder's `source_uuid`, hence the inner query. A folder that has not
  // been marked yet has no row and reads as 0.
  auto generation = [this] {
    auto conn = open();
    return conn
        .query_int64("SELECT generation FROM sync_domain_dirty WHERE source_id = (SELECT source_uuid FROM folders WHERE id = ?1)",
                     folder_id)
        .value_or(0);
  };
  const auto before = generation();
  // Only two face lists for three images: the third stays unprocessed.
  ASSERT_TRUE(add_face_image_embeddings_to_db(lib(), {a, b, c}, {{face(0.1f), face(0.2f)}, {}}).ok());
  {
    auto conn = open();
    EXPECT_EQ(conn.query_int64("SELECT count(*) FROM face_image_embeddings WHERE face_id = -1 AND image_id = ?1", a.id).value(), 2);
    // An empty face list still counts as a finished search, so `b` is flagged along with `a`. Only
    // `c`, which had no list at all, stays at 0.
    EXPECT_EQ(conn.query_int64("SELECT sum(face_processed) FROM images").value(), 2);
    EXPECT_EQ(conn.query_int64("SELECT face_processed FROM images WHERE id = ?1", c.id).value(), 0);
  }
  // The mark rises once for the batch, not once for each picture or face.
  EXPECT_EQ(generation(), before + 1);

  // A vector the table refuses on the second face: no face stored, no flag set, no mark.
  FaceInfo wrong = face(0.3f);
  // Four components do not fit the table. The face before it in the list is valid, so the
  // unchanged count of 2 shows that its insert was undone too.
  wrong.embedding = unit_vector(0, 4);
  auto failed = add_face_image_embeddings_to_db(lib(), {c}, {{face(0.3f), wrong}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display_message, "Could not save analysis data for a face embedding");
  EXPECT_EQ(count("face_image_embeddings"), 2);
  EXPECT_EQ(generation(), before + 1);

  VideoRecord v;
  {
    auto conn = open();
    conn.execute("INSERT INTO videos (path, folder_id, hash) VALUES ('/v.mp4', ?1, 'vh')", folder_id);
    v.id = conn.last_insert_rowid();
    v.folder_id = folder_id;
  }
  FaceInfo timed = face(0.4f);
  timed.frame_ms = 5000;
  ASSERT_TRUE(add_face_video_embeddings_to_db(lib(), v, {timed, face(0.5f)}).ok());
  auto conn = open();
  // Both faces are stored with -1 for the frame index and the person, whether or not they carry a
  // frame time.
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM face_video_embeddings WHERE frame_idx = -1 AND face_id = -1 AND video_id = ?1",
                             v.id).value(), 2);
  EXPECT_EQ(conn.query_int64("SELECT face_processed FROM videos WHERE id = ?1", v.id).value(), 1);
}

class LocalEmbeddingsPathTest : public EmbeddingsTest {
 protected:
  // The order matters: the base creates the library, the models directory is configured from it,
  // and the model file has to be in place before the encoder is initialized from it.
  void SetUp() override {
    EmbeddingsTest::SetUp();
    local_embeddings::configure_local_models(lib(), [] {
      return local_embeddings::LocalModelSwitches{false, true, false};
    });
    std::filesystem::create_directories(local_embeddings::models_dir());
    test::make_onnx_model("image", local_embeddings::models_dir() / local_embeddings::kImageModelFile);
    set_setting("use_local_indexing", "true");
    ASSERT_TRUE(local_embeddings::initialize_local_image_embeddings(true).ok());
  }
};

TEST_F(LocalEmbeddingsPathTest, LocalBatchSkipsUnreadableImagesAndStoresUnitVectors) {
  const auto a = add_image("a.png"), missing = add_image("gone.png", 1, 1, false), c = add_image("c.png", 64, 64);
  auto result = get_image_embeddings(lib(), {a, missing, c});
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  ASSERT_EQ(result->images.size(), 2u);
  EXPECT_EQ(result->images[0].id, a.id);
  EXPECT_EQ(result->images[1].id, c.id);
  for (const auto& v : result->vectors) {
    ASSERT_EQ(v.size(), kDim);
    float sum = 0;
    for (float x : v) sum += x * x;
    EXPECT_NEAR(sum, 1.0f, 1e-4f);
  }
  EXPECT_EQ(env.cloud.count("/api/embeddings"), 0u);
  // The records returned with the vectors are stored, not the three passed in. Storage pairs by
  // position, so with the input list the vector of `c` would land on the row of the missing
  // picture.
  ASSERT_TRUE(add_image_embeddings_to_db(lib(), result->images, result->vectors).ok());
  EXPECT_EQ(count("image_embeddings"), 2);

  // When nothing in the batch can be read the call fails, so the caller does not take an empty
  // result for finished work.
  auto none = get_image_embeddings(lib(), {missing});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().method_name, "get_local_image_embeddings");
  EXPECT_EQ(none.error().display_message, "Could not analyze any images in this batch");
}

// The batch prepares its pictures side by side; each vector is still the one the picture gives on
// its own, and the records keep their input order with the unreadable ones left out.
TEST_F(LocalEmbeddingsPathTest, ABatchPreparedInParallelGivesEachPicturesOwnVector) {
  std::vector<ImageRecord> batch;
  for (int i = 0; i < 10; ++i) {
    // The missing picture sits in the middle, so every later vector would be off by one if the gap
    // were not closed in both lists.
    if (i == 4) {
      batch.push_back(add_image("gone.png", 1, 1, false));
      continue;
    }
    // Sizes grow from 40x30 to 913x579, so the pictures take different amounts of work to prepare
    // and a result placed by order of completion would show up as a mismatch.
    batch.push_back(add_image("p" + std::to_string(i) + ".png", 40 + 97 * static_cast<std::uint32_t>(i),
                              30 + 61 * static_cast<std::uint32_t>(i)));
  }
  auto result = get_image_embeddings(lib(), batch);
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  ASSERT_EQ(result->images.size(), 9u);
  ASSERT_EQ(result->vectors.size(), 9u);
  std::size_t at = 0;
  for (const auto& record : batch) {
    if (record.path.ends_with("gone.png")) continue;
    SCOPED_TRACE(record.path);
    EXPECT_EQ(result->images[at].id, record.id);
    // The vectors are compared for exact equality, so the picture has to reach the encoder with
    // the same pixels as in the batch. This hint governs how it is decoded.
    auto decoded = image_decoding::read_image(record.path, image_decoding::DecodeHint{512, 1});
    ASSERT_TRUE(decoded.ok());
    auto alone = local_embeddings::get_local_embedding_for_image(decoded->image);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(result->vectors[at], alone.value());
    ++at;
  }
}

// A run that fails on one face crop is that crop's error, not the encoder's end: the other face
// of the same picture keeps its vector and later calls still reach the session.
TEST_F(EmbeddingsTest, AFailingFaceCropKeepsTheOtherFacesAndTheEncoder) {
  using namespace local_embeddings;
  configure_local_models(lib(), [] { return LocalModelSwitches{false, true, true}; });
  std::filesystem::create_directories(models_dir());
  test::make_onnx_model("image-failing-when-bright", models_dir() / kImageModelFile);
  // Two faces: the white left half first (higher score), then the black right half.
  test::make_onnx_model("face", models_dir() / kFaceModelFile,
                        R"({"shape": [1, 2, 6], "values": [0, 0, 320, 640, 0.9, 0, 320, 0, 640, 640, 0.8, 0]})");
  ASSERT_TRUE(initialize_local_image_embeddings(true).ok());
  ASSERT_TRUE(initialize_local_face_detector(true).ok());

  imaging::Image halves{64, 32, 3, std::vector<std::uint8_t>(64 * 32 * 3, 0)};
  // A row is 64 * 3 = 192 bytes, and the first 32 * 3 = 96 of them are set to 255, which makes the
  // left half white and leaves the right half black.
  for (std::size_t y = 0; y < 32; ++y) std::fill_n(halves.pixels.begin() + y * 64 * 3, 32 * 3, 255);
  std::vector<std::uint8_t> png;
  std::string error;
  ASSERT_TRUE(imaging::encode_png(halves, png, error)) << error;
  test::write_file_bytes(lib() / "halves.png", png);
  // The file is already in place, so only the row is added; letting the helper write would replace
  // the two halves with a gradient.
  const ImageRecord image = add_image("halves.png", 64, 32, false);

  auto result = get_local_face_image_embeddings({image});
  ASSERT_TRUE(result.ok()) << result.error().display_message;
  ASSERT_EQ(result->faces.size(), 1u);
  ASSERT_EQ(result->faces[0].size(), 1u);
  // The remaining face is the right one: its left edge at 320 of 640 becomes 0.5. The face whose
  // crop failed is left out of the list and does not appear with an empty vector.
  EXPECT_FLOAT_EQ(result->faces[0][0].x_start, 0.5f);
  EXPECT_EQ(result->faces[0][0].embedding.size(), kDim);

  const imaging::Image white{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 255)};
  const imaging::Image black{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 0)};
  // The second round fails and succeeds once more, which shows that the session outlives repeated
  // failures and not just the first.
  for (int round = 0; round < 2; ++round) {
    auto failed = get_local_embedding_for_image(white);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display_message, "Local image model inference failed");
    EXPECT_TRUE(get_local_embedding_for_image(black).ok()) << "round " << round;
  }
  EXPECT_TRUE(get_local_model_status().image_encoder_loaded);
}

// The fill step through the queue's own executor with these services: the third batch meets
// a 503, the first two stay stored and the step fails with the wait-for-connection record.
class HostedAccount final : public library_services::AccountServices {
 public:
  bool has_oauth_session() override { return false; }
  bool app_key_available() override { return true; }
  bool app_key_configured() override { return true; }
  // More than the 25 pictures the test adds, so the step is not held back by credits and stops
  // only at the 503.
  Result<std::int64_t> indexing_credits_remaining() override { return std::int64_t{100}; }
};

TEST_F(EmbeddingsTest, ServiceLostInTheThirdBatchKeepsTheFirstTwo) {
  std::vector<ImageRecord> images;
  for (int i = 0; i < 25; ++i) images.push_back(add_image("img" + std::to_string(i) + ".png", 8, 6));
  auto calls = std::make_shared<std::atomic<int>>(0);
  env.cloud.route("POST", "/api/embeddings", [calls](const RecordedRequest& request) {
    // Only the third call fails and a fourth would succeed. The count of exactly 3 below therefore
    // shows that the step stopped there and did not send the batch again.
    if (++*calls == 3) return Reply::json(503, {{"error", "down"}});
    const auto body = nlohmann::json::parse(request.body);
    nlohmann::json result = nlohmann::json::array();
    for (std::size_t i = 0; i < body.at("image_bytes").size(); ++i) result.push_back(std::vector<float>(kDim, 0.5f));
    return Reply::json(200, {{"result", result}});
  });

  auto services = library_services::default_library_services(lib());
  // The real embedding services are put into the default set, so the executor runs the same hosted
  // path as the tests above; only the account is a stub.
  services.inference = make_inference_services(lib());
  services.account = std::make_shared<HostedAccount>();
  auto events = std::make_shared<NullEventSink>();
  auto queue = PersistentQueueHandle::start(events, services);
  auto outcome = queue::run_queue_operation(
      "Indexing", queue::OperationKind::of(queue::OperationVariant::FillImageEmbeddings, folder_id), *queue);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, AppErrorCode::RemoteUnavailable);
  EXPECT_EQ(calls->load(), 3);
  auto conn = open();
  // Batches of ten make 10, 10 and 5 pictures out of 25, so two complete batches leave 20 rows.
  // The ids follow the order of insertion, which makes the highest stored id that of the twentieth
  // picture, and the folder's count has to agree with the rows.
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM image_embeddings").value(), 20);
  EXPECT_EQ(conn.query_int64("SELECT max(id) FROM image_embeddings").value(), images[19].id);
  EXPECT_EQ(conn.query_int64("SELECT indexed_count FROM folders WHERE id = ?1", folder_id).value(), 20);
}

}  // namespace
}  // namespace kestrova::embeddings
