// The embedding pipeline end to end through the test host: adding a folder runs the scan, the fill
// steps and the duplicate clusters, with the local stand-in image model or the hosted service of
// the fake cloud, and the queue drains (or waits for the connection when the service goes away).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "fake_cloud/fake_cloud.h"
#include "inference/local_embeddings.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/onnx_fixtures.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using fake_cloud::RecordedRequest;
using fake_cloud::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kDim = 1152;

// `count` noise pictures img00.png …, plus img01b.png, the twin of img01.png: one pixel's red
// value off by one ("pixel"), or the very same pixels with a text chunk ("same-pixels"), so
// that the files, and so their hashes, differ.
void write_pictures(const std::filesystem::path& dir, int count, const std::string& twin_mode) {
  test::run_python(R"(
import sys
import numpy as np
from PIL import Image
from PIL.PngImagePlugin import PngInfo
out, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(3)
for i in range(count):
    a = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
    Image.fromarray(a).save(f"{out}/img{i:02d}.png")
    if i == 1:
        twin = a.copy()
        info = PngInfo()
        if mode == "pixel":
            twin[0, 0, 0] ^= 1
        else:
            info.add_text("Comment", "twin")
        Image.fromarray(twin).save(f"{out}/img{i:02d}b.png", pnginfo=info)
)",
                   {dir.string(), std::to_string(count), twin_mode});
}

struct StoredVector {
  std::int64_t image_id = 0;
  std::string path;
  std::vector<float> vector;
};

class EmbedPipelineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::register_vector_extension());
    cloud.accept_app_key("dev-key");
  }

  // A failed run shows what the host logged.
  void TearDown() override {
    if (!HasFailure()) return;
    std::ifstream log(library.path() / "xdg" / "com.lumenfold.client.app" / "logs" / "app.log");
    std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
  }

  void start_host() {
    host.emplace(library.path(), std::map<std::string, std::string>{
                                     {"SERVER_URL", cloud.api_url()},
                                     {"INDEX_SERVER_URL", cloud.index_url()},
                                     {"KESTROVA_MODEL_HUB_URL", cloud.base_url() + "/models"},
                                     // The credential store falls back to its key file under the test's directory.
                                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                                 });
    ASSERT_EQ(call("complete_onboarding"), nullptr);
  }

  // The command's value; a failed command fails the test.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  void save_settings(bool local_indexing) {
    call("update_app_settings", {{"settings",
                                  {{"local_inference_backend", "cpu"},
                                   {"cloud_sync_enabled", false},
                                   {"remote_media_access_enabled", false},
                                   {"use_local_search", false},
                                   {"use_local_indexing", local_indexing},
                                   {"use_local_face_detection", false},
                                   {"gallery_size", "md"}}}});
  }

  std::int64_t add_folder() {
    const json folder = call("add_folder", {{"folderPath", photos.path().string()},
                                            {"toOptimize", false},
                                            {"detectFaces", false},
                                            {"maxSideSize", 0}});
    return folder.is_object() ? folder.value("id", std::int64_t{0}) : 0;
  }

  // Polls the queue status until `done` holds for it twice in a row (100 ms apart); false when
  // the deadline passes first.
  bool wait_for_queue(const std::function<bool(const json&)>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int hits = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      last_status = call("get_queue_status");
      hits = done(last_status) ? hits + 1 : 0;
      if (hits == 2) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static bool idle(const json& status) {
    return status.is_object() && status["current_operation"].is_null() && status["pending_count"] == 0;
  }

  db::Db open() { return std::move(db::open_library_database(library.path()).value()); }

  std::vector<StoredVector> stored_vectors() {
    db::Db conn = open();
    auto q = conn.prepare(
        "SELECT e.id, i.path, e.vector FROM image_embeddings e JOIN images i ON i.id = e.id ORDER BY e.id");
    std::vector<StoredVector> out;
    while (q.step()) {
      StoredVector row{q.column_int64(0), q.column_text(1), {}};
      const std::vector<std::uint8_t> blob = q.column_blob(2);
      row.vector.resize(blob.size() / 4);
      std::memcpy(row.vector.data(), blob.data(), row.vector.size() * 4);
      out.push_back(std::move(row));
    }
    return out;
  }

  // (cluster id, file name) per duplicate row of the folder, in insertion order.
  std::vector<std::pair<std::int64_t, std::string>> duplicate_rows(std::int64_t folder_id) {
    db::Db conn = open();
    auto q = conn.prepare(
        "SELECT d.cluster_id, i.path FROM duplicate_items d JOIN images i ON i.id = d.image_id "
        "WHERE d.folder_id = ? ORDER BY d.id");
    q.bind(1, folder_id);
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (q.step()) out.emplace_back(q.column_int64(0), std::filesystem::path(q.column_text(1)).filename().string());
    return out;
  }

  std::int64_t count(const std::string& sql) { return open().query_int64(sql).value(); }

  // Every image has exactly one stored vector of 1152 components and unit length.
  void expect_one_unit_vector_per_image(std::size_t images) {
    const auto vectors = stored_vectors();
    EXPECT_EQ(vectors.size(), images);
    EXPECT_EQ(count("SELECT count(*) FROM images"), static_cast<std::int64_t>(images));
    for (const auto& row : vectors) {
      ASSERT_EQ(row.vector.size(), kDim) << row.path;
      double norm = 0;
      for (float x : row.vector) norm += static_cast<double>(x) * x;
      EXPECT_NEAR(norm, 1.0, 1e-4) << row.path;
    }
  }

  fake_cloud::FakeCloud cloud;
  test::TempDir library{"kestrova-embed-host"};
  test::TempDir photos{"kestrova-embed-photos"};
  std::optional<test::HostProcess> host;
  json last_status;
};

// The fake's embedding service: a unit vector seeded by the picture's payload, so identical
// pictures get identical vectors. The call numbered `fail_from` and every later one answer 503.
void serve_embeddings(fake_cloud::FakeCloud& cloud, std::shared_ptr<std::atomic<int>> calls, int fail_from) {
  cloud.route("POST", "/api/embeddings", [calls, fail_from](const RecordedRequest& request) {
    if (++*calls >= fail_from) return Reply::json(503, {{"error", "service unavailable"}});
    const json body = json::parse(request.body);
    json result = json::array();
    for (const auto& hex : body.at("image_bytes")) {
      std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string>{}(hex.get<std::string>())));
      std::normal_distribution<float> normal;
      std::vector<float> v(kDim);
      double norm = 0;
      for (float& x : v) {
        x = normal(rng);
        norm += static_cast<double>(x) * x;
      }
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
      result.push_back(v);
    }
    return Reply::json(200, {{"result", result}});
  });
}

TEST_F(EmbedPipelineHostTest, LocalModelRunsScanFillAndClustersToIdle) {
  std::filesystem::create_directories(library.path() / "models");
  test::make_onnx_model("image", library.path() / "models" / local_embeddings::kImageModelFile);
  write_pictures(photos.path(), 4, "pixel");
  ASSERT_NO_FATAL_FAILURE(start_host());
  save_settings(true);
  const std::int64_t folder_id = add_folder();
  ASSERT_GT(folder_id, 0);

  ASSERT_TRUE(wait_for_queue(idle)) << last_status.dump();
  expect_one_unit_vector_per_image(5);
  EXPECT_EQ(duplicate_rows(folder_id), (std::vector<std::pair<std::int64_t, std::string>>{
                                           {0, "img01.png"}, {0, "img01b.png"}}));
  // Analysis stayed on this machine.
  EXPECT_EQ(cloud.count("/api/embeddings"), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM persistent_jobs WHERE state IN ('queued', 'running', 'retry')"), 0);
}

TEST_F(EmbedPipelineHostTest, HostedServiceRunsScanFillAndClustersToIdle) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  serve_embeddings(cloud, calls, 1000);
  write_pictures(photos.path(), 11, "same-pixels");
  ASSERT_NO_FATAL_FAILURE(start_host());
  call("set_app_key", {{"appKey", "dev-key"}});
  save_settings(false);
  const std::int64_t folder_id = add_folder();
  ASSERT_GT(folder_id, 0);

  ASSERT_TRUE(wait_for_queue(idle)) << last_status.dump();
  expect_one_unit_vector_per_image(12);
  EXPECT_EQ(calls->load(), 2);  // batches of 10 and 2
  for (const auto& request : cloud.requests_to("/api/embeddings")) {
    const json body = json::parse(request.body);
    EXPECT_EQ(body["request_type"], "image");
    EXPECT_TRUE(body["text"].is_null());
    EXPECT_EQ(body["media"].size(), body["image_bytes"].size());
  }
  EXPECT_EQ(duplicate_rows(folder_id), (std::vector<std::pair<std::int64_t, std::string>>{
                                           {0, "img01.png"}, {0, "img01b.png"}}));
}

TEST_F(EmbedPipelineHostTest, HostedServiceLostInTheThirdBatchKeepsTwoBatchesAndWaits) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  serve_embeddings(cloud, calls, 3);
  write_pictures(photos.path(), 24, "same-pixels");
  ASSERT_NO_FATAL_FAILURE(start_host());
  call("set_app_key", {{"appKey", "dev-key"}});
  save_settings(false);
  const std::int64_t folder_id = add_folder();
  ASSERT_GT(folder_id, 0);

  const auto waiting = [](const json& status) {
    if (!status.is_object() || !status["current_operation"].is_null()) return false;
    for (const auto& op : status["pending_operations"]) {
      if (op["operation_kind"] == "fill_image_embeddings" && op["status"] == "waiting_for_connection") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for_queue(waiting)) << last_status.dump();
  EXPECT_EQ(calls->load(), 3);
  // The first two batches (the twenty lowest ids) stay stored; nothing of the third.
  const auto vectors = stored_vectors();
  ASSERT_EQ(vectors.size(), 20u);
  EXPECT_EQ(count("SELECT count(*) FROM images"), 25);
  EXPECT_EQ(vectors.back().image_id, count("SELECT id FROM images ORDER BY id LIMIT 1 OFFSET 19"));
  EXPECT_EQ(count("SELECT indexed_count FROM folders WHERE id = " + std::to_string(folder_id)), 20);
}

// A model (or a service) that cannot give vectors the tables store: the fill job fails with the
// cause instead of completing with nothing indexed, nothing is counted, and for a local model the
// status says why, again after a restart.
struct UnusableCase {
  const char* name;
  const char* model;  // "garbage", "768", or "" for the hosted service
  const char* job_error_has;
  const char* problem_kind;  // of the image model in the status; "" for the hosted service
};

class UnusableModelHostTest : public EmbedPipelineHostTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableModelHostTest, FillJobFailsWithTheCauseAndNothingIsIndexed) {
  const UnusableCase& c = GetParam();
  const bool local = std::string(c.model) != "";
  const std::filesystem::path model = library.path() / "models" / local_embeddings::kImageModelFile;
  if (local) {
    std::filesystem::create_directories(model.parent_path());
    if (std::string(c.model) == "garbage") {
      std::ofstream(model, std::ios::binary) << "not an ONNX file";
    } else {
      test::make_onnx_model("image", model, c.model);
    }
  } else {
    cloud.route("POST", "/api/embeddings", [](const RecordedRequest& request) {
      const json body = json::parse(request.body);
      json result = json::array();
      for (std::size_t i = 0; i < body.at("image_bytes").size(); ++i) result.push_back(std::vector<float>(768, 0.036f));
      return Reply::json(200, {{"result", result}});
    });
  }
  write_pictures(photos.path(), 3, "pixel");
  ASSERT_NO_FATAL_FAILURE(start_host());
  if (!local) call("set_app_key", {{"appKey", "dev-key"}});
  save_settings(local);
  const std::int64_t folder_id = add_folder();
  ASSERT_GT(folder_id, 0);

  const auto job_error = [&]() -> std::string {
    db::Db conn = open();
    auto q = conn.prepare(
        "SELECT last_error FROM persistent_jobs WHERE kind = 'fill_image_embeddings' AND last_error IS NOT NULL");
    return q.step() ? q.column_text(0) : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (job_error().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const std::string error = job_error();
  EXPECT_NE(error.find(c.job_error_has), std::string::npos) << error;
  EXPECT_TRUE(stored_vectors().empty());
  EXPECT_EQ(count("SELECT indexed_count FROM folders WHERE id = " + std::to_string(folder_id)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM persistent_jobs WHERE kind = 'fill_image_embeddings' AND state = 'completed'"),
            0);
  // The folder's record names the failure while the job waits for another try and once it has
  // given up, where the folder said "ready" with nothing indexed.
  const auto folder_problem = [&]() -> json {
    for (const auto& folder : call("list_folders")) {
      if (folder["id"] == folder_id) return folder["problem"];
    }
    return nullptr;
  };
  EXPECT_EQ(folder_problem().value("display_message", ""), error);
  const auto given_up = std::chrono::steady_clock::now() + 60s;
  while (count("SELECT count(*) FROM persistent_jobs WHERE kind = 'fill_image_embeddings' AND state = 'failed'") == 0 &&
         std::chrono::steady_clock::now() < given_up) {
    std::this_thread::sleep_for(100ms);
  }
  const json failed = folder_problem();
  EXPECT_EQ(failed.value("display_message", ""), job_error()) << failed.dump();
  EXPECT_EQ(failed["values"].value("job", ""), "Indexing images") << failed.dump();
  EXPECT_EQ(failed.value("action", ""), "Refresh the folder to try again");
  if (!local) return;
  EXPECT_EQ(call("get_local_model_status")["image_model_error"]["kind"], c.problem_kind);

  // A restart finds the same file and says so before any job runs.
  host.reset();
  ASSERT_NO_FATAL_FAILURE(start_host());
  json status;
  for (int i = 0; i < 100 && !(status = call("get_local_model_status"))["image_model_error"].is_object(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status["image_model_error"]["kind"], c.problem_kind) << status.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableModelHostTest,
    ::testing::Values(UnusableCase{"corrupt_file", "garbage", "Could not load local image model", "unreadable"},
                      UnusableCase{"output_768_wide", "768", "not the model this app needs", "wrong_shape"},
                      UnusableCase{"hosted_768_wide", "", "vectors of the wrong size", ""}),
    [](const ::testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
