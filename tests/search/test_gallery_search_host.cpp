// The gallery's search path end to end through the test host: `list_images` with a search term
// ranks the folder's indexed images through the hosted text embedding of the fake cloud, with an
// image id it lists similar images without the picked one, and a 402 of the embedding service
// reaches the front end as `search_credits_exhausted`.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "fake_cloud/fake_cloud.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using fake_cloud::RecordedRequest;
using fake_cloud::Reply;
using nlohmann::json;
constexpr std::size_t kDim = 1152;

std::vector<float> direction(double theta) {
  std::vector<float> v(kDim, 0.0f);
  v[0] = static_cast<float>(std::cos(theta));
  v[1] = static_cast<float>(std::sin(theta));
  return v;
}

class GallerySearchHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::register_vector_extension());
    cloud.accept_app_key("dev-key");
    // The text vector: axis 0, a unit vector the search accepts.
    cloud.route("POST", "/api/embeddings", [](const RecordedRequest&) {
      return Reply::json(200, {{"result", {direction(0.0)}}});
    });
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::ifstream log(library.path() / "xdg" / "com.lumenfold.client.app" / "logs" / "app.log");
    std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
  }

  json ok(const std::string& cmd, const json& args) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  fake_cloud::FakeCloud cloud;
  test::TempDir library{"kestrova-search-host"};
  std::optional<test::HostProcess> host;
};

TEST_F(GallerySearchHostTest, TextAndSimilarSearchesAndExhaustedCredits) {
  // The library is written before the host starts: only the owning process writes it afterwards.
  std::int64_t folder = 0;
  std::vector<std::int64_t> images;  // by rising angle from axis 0; the last is beyond the cut-off
  {
    db::Db db = std::move(db::open_library_database(library.path()).value());
    db.execute("INSERT INTO folders (path) VALUES ('/photos')");
    folder = db.last_insert_rowid();
    const double angles[] = {0.3, 0.1, 0.6, 0.2, 1.5};
    for (std::size_t i = 0; i < std::size(angles); ++i) {
      db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, 1)",
                 fmt::format("/photos/{}.jpg", i), folder);
      const auto id = db.last_insert_rowid();
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, id).bind_blob(2, db::vector_blob(direction(angles[i]))).run();
      images.push_back(id);
    }
  }
  host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                   {"INDEX_SERVER_URL", cloud.index_url()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ok("complete_onboarding", json::object());
  ok("set_app_key", {{"appKey", "dev-key"}});

  auto ids = [](const json& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.at("id").get<std::int64_t>());
    return out;
  };
  const json text = ok("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}, {"searchTerm", " cat "}});
  EXPECT_EQ(ids(text), (std::vector<std::int64_t>{images[1], images[3], images[0], images[2]}));
  ASSERT_EQ(cloud.count("/api/embeddings"), 1u);
  EXPECT_EQ(json::parse(cloud.requests_to("/api/embeddings")[0].body).at("text"), "cat");

  const json similar = ok("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 3}, {"imageId", images[1]}});
  EXPECT_EQ(ids(similar), (std::vector<std::int64_t>{images[3], images[0], images[2]}));

  cloud.script("POST", "/api/embeddings", Reply::json(402, {{"error", "payment required"}}));
  const json refused = host->ipc("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}, {"searchTerm", "dog"}});
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused["error"].value("code", ""), "search_credits_exhausted") << refused.dump();
  EXPECT_EQ(refused["error"].value("method_name", ""), "get_text_embedding");
}

// With local search switched on, the search term goes through the stand-in text model on this
// machine (its vector holds the token ids and the mask), never to the embedding service.
TEST_F(GallerySearchHostTest, TextSearchWithTheLocalTextModel) {
  namespace fs = std::filesystem;
  const fs::path models = library.path() / "models";
  fs::create_directories(models);
  test::make_onnx_model("text", models / local_embeddings::kTextModelFile);
  std::ofstream(models / local_embeddings::kTokenizerFile) << R"({
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3}},
    "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}
  })";
  // "hello" becomes [CLS] hello [SEP] = 1, 3, 2 with the mask 1, 1, 1 from position 32, normalised.
  std::vector<float> query(kDim, 0.0f);
  const float n = std::sqrt(17.0f);
  query[0] = 1 / n, query[1] = 3 / n, query[2] = 2 / n, query[32] = query[33] = query[34] = 1 / n;
  auto at_angle = [&](double theta) {  // theta away from the query, towards axis 100
    std::vector<float> v(kDim);
    for (std::size_t i = 0; i < kDim; ++i) v[i] = static_cast<float>(std::cos(theta) * query[i]);
    v[100] = static_cast<float>(std::sin(theta));
    return v;
  };
  std::int64_t folder = 0;
  std::vector<std::int64_t> images;
  {
    db::Db db = std::move(db::open_library_database(library.path()).value());
    db.execute("UPDATE app_settings SET value = 'true' WHERE key = 'use_local_search'");
    db.execute("INSERT INTO folders (path) VALUES ('/photos')");
    folder = db.last_insert_rowid();
    const double angles[] = {0.4, 0.05, 1.5, 0.25};  // 1.5 lies beyond the relevance cut-off
    for (std::size_t i = 0; i < std::size(angles); ++i) {
      db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, 1)",
                 fmt::format("/photos/{}.jpg", i), folder);
      images.push_back(db.last_insert_rowid());
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)").bind(1, images.back()).bind_blob(2, db::vector_blob(at_angle(angles[i]))).run();
    }
  }
  host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                   {"INDEX_SERVER_URL", cloud.index_url()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ok("complete_onboarding", json::object());
  ok("set_app_key", {{"appKey", "dev-key"}});
  const json found = ok("list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 10}, {"searchTerm", "Hello"}});
  std::vector<std::int64_t> ids;
  for (const auto& r : found) ids.push_back(r.at("id").get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{images[1], images[3], images[0]}));
  EXPECT_EQ(cloud.count("/api/embeddings"), 0u);
}

}  // namespace
}  // namespace kestrova
