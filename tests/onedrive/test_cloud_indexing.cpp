// Cloud local indexing: the inference mode kept in line with the settings, the capability check,
// the claimed job indexed, completed or reported with one of two texts, and the one pull after.
#include <cmath>

#include "cloud/network.h"
#include "library/app_settings.h"
#include "onedrive/cloud_media_cache.h"
#include "onedrive/indexing.h"
#include "onedrive/transport.h"
#include "support/idle_inference.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
namespace ls = library_services;

// Models that answer what a test sets: `image_vectors` vectors per image, the frames of every
// video, `faces` faces per picture, or the error when `fail` is set.
class ScriptedModels : public test::IdleInference {
 public:
  bool image_model = true;
  bool face_model = true;
  // Total for the whole batch, not for each image in it; the two agree for a batch of one.
  std::size_t image_vectors = 1;
  std::vector<std::int64_t> frames = {0, 2000};
  std::size_t faces = 1;
  bool fail = false;
  std::vector<std::string> paths;  // the files the models were given

  bool image_model_files_exist() override { return image_model; }
  bool face_model_files_exist() override { return face_model; }
  Result<ls::ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>& batch) override {
    if (fail) return failure();
    for (const auto& image : batch) paths.push_back(image.path);
    ls::ImageEmbeddingBatch out{batch, {}};
    // 0.25 has an exact float value, so the test of the completed job can compare it for equality
    // after the trip through JSON.
    for (std::size_t i = 0; i < image_vectors; ++i) out.vectors.push_back(vector(0.25f));
    return out;
  }
  Result<ls::VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>& batch) override {
    if (fail) return failure();
    ls::VideoEmbeddingBatch out{batch, {}};
    // One frame list is added however many videos the batch holds, so the answer fits a batch of
    // one.
    auto& list = out.frames.emplace_back();
    for (auto time : frames) list.emplace_back(time, vector(0.5f));
    return out;
  }
  Result<ls::FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>& batch) override {
    if (fail) return failure();
    return ls::FaceImageEmbeddingBatch{batch, {face_list(0)}};
  }
  Result<ls::FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord& video) override {
    if (fail) return failure();
    return ls::FaceVideoEmbeddings{video, face_list(2000)};
  }

 private:
  static std::vector<float> vector(float value) { return std::vector<float>(1152, value); }
  std::vector<ls::FaceEmbedding> face_list(std::int64_t frame_ms) const {
    std::vector<ls::FaceEmbedding> out;
    for (std::size_t i = 0; i < faces; ++i) {
      out.push_back(ls::FaceEmbedding{0.1f, 0.2f, 0.3f, 0.4f, {1.0f, std::nanf("")}, frame_ms});
    }
    return out;
  }
  static AppError failure() { return AppError{std::nullopt, "get_image_embeddings", "No images could be processed", ""}; }
};

class CloudIndexingTest : public test::OneDriveLibraryTest {
 protected:
  void SetUp() override {
    test::OneDriveLibraryTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so without this check the
    // rest would run on a library that was not set up.
    if (HasFatalFailure()) return;
    // The assets are made pending at the service first and pulled afterwards, so both sides agree
    // before indexing starts. The request log is cleared last, or the requests of the setup would
    // count in the tests.
    with_account([](auto& account) {
      for (const char* id : {"a1", "a2", "v1"}) account.set_index_status(id, "pending");
    });
    pull_all();
    setting("cloud_sources_enabled", "true");
    indexing = CloudIndexing{env.dir.path(), models};
    env.cloud.clear_requests();
  }

  void setting(const std::string& key, const std::string& value) {
    db().execute("INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 key, value);
  }
  std::string stored_mode() {
    return db().query_text("SELECT inference_mode FROM cloud_source_cache WHERE source_id=?1", source_id).value_or("");
  }
  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : env.cloud.requests_to(path)) out.push_back(json::parse(r.body));
    return out;
  }
  std::vector<json> failures() {
    std::lock_guard lock(env.cloud.state().mutex);
    return env.cloud.state().onedrive.indexing.failures;
  }
  // Returns a copy made while the lock is held, so the caller can read it without racing the fake.
  std::vector<json> completed() {
    std::lock_guard lock(env.cloud.state().mutex);
    return env.cloud.state().onedrive.indexing.completed;
  }
  // The source set "local" at the service and here, as after a first configuring step.
  void make_local() {
    // Afterwards the stored mode is "local", so a test's own step sends no configure request and
    // goes straight to the claim. A failed ASSERT in here ends this helper, not the calling test.
    setting("use_local_indexing", "true");
    // Without the model file the step only configures.
    models->image_model = false;
    auto step = cloud_local_indexing_step(indexing);
    models->image_model = true;
    ASSERT_TRUE(step.ok()) << step.error().full_text();
    ASSERT_EQ(stored_mode(), "local");
    env.cloud.clear_requests();
    with_account([](auto& account) {
      account.indexing.completed.clear();
      account.indexing.failures.clear();
    });
  }
  void knobs(const std::function<void(fake_cloud::OneDriveIndexing&)>& edit) {
    with_account([&](auto& account) { edit(account.indexing); });
  }

  // Shared with `indexing`, so a test that changes *models in place changes what the next step
  // sees; assigning a new pointer would not.
  std::shared_ptr<ScriptedModels> models = std::make_shared<ScriptedModels>();
  CloudIndexing indexing;
};

TEST_F(CloudIndexingTest, NothingIsAskedWhileCloudSourcesAreOff) {
  // With no row at all the setting counts as off. Local indexing is switched on, so cloud sources
  // being off is what stops the step.
  db().execute("DELETE FROM app_settings WHERE key='cloud_sources_enabled'");
  setting("use_local_indexing", "true");
  auto step = cloud_local_indexing_step(indexing);
  ASSERT_TRUE(step.ok());
  EXPECT_FALSE(step.value());
  EXPECT_TRUE(env.cloud.requests().empty());
}

// Configuring and claiming are decided apart. The wanted mode is "local" when local indexing is
// on, or when local face detection is on and the folder wants faces; a request goes out when it
// differs from the stored mode. The claim also needs the model files: "local indexing without the
// model" is configured "local" and yet claims nothing.
TEST_F(CloudIndexingTest, ModeFollowsTheSettingsAndOnlyCapableLocalSourcesClaim) {
  struct Case {
    const char* name;
    bool local_indexing, local_faces, folder_faces, image_model;
    std::string stored;          // the mode stored before the step
    std::optional<std::string> configured;  // the mode sent, if any
    bool claims;
  } cases[] = {
      {"faces only, folder without faces", false, true, false, true, "remote", std::nullopt, false},
      {"faces only, folder with faces", false, true, true, true, "remote", "local", true},
      {"stored local, settings remote", false, false, false, true, "local", "remote", false},
      {"local indexing without the model", true, false, false, false, "remote", "local", false},
      {"local indexing with the model", true, false, false, true, "local", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setting("use_local_indexing", c.local_indexing ? "true" : "false");
    setting("use_local_face_detection", c.local_faces ? "true" : "false");
    db().execute("UPDATE folders SET detect_faces=?1 WHERE id=?2", c.folder_faces ? 1 : 0, cloud_folder());
    db().execute("UPDATE cloud_source_cache SET inference_mode=?1", c.stored);
    models->image_model = c.image_model;
    knobs([](auto& k) { k.claim_status = 404, k.claim_count = 1; });  // a claim, if any, ends the step here
    env.cloud.clear_requests();
    auto step = cloud_local_indexing_step(indexing);
    auto configures = bodies("/providers/onedrive/configure");
    if (c.configured) {
      ASSERT_EQ(configures.size(), 1u);
      EXPECT_EQ(configures[0], (json{{"detect_faces", c.folder_faces}, {"inference_mode", *c.configured},
                                     {"non_repeating_groups", false}, {"source_id", source_id}}));
      EXPECT_EQ(stored_mode(), *c.configured);
    } else {
      EXPECT_TRUE(configures.empty());
      EXPECT_EQ(stored_mode(), c.stored);
    }
    EXPECT_EQ(env.cloud.count("/providers/onedrive/index/claim"), c.claims ? 1u : 0u);
    // The scripted 404 makes a step that claims fail, while one that does not claim succeeds, so
    // this checks the same fact from the returned result.
    EXPECT_EQ(step.ok(), !c.claims);
    knobs([](auto& k) { k.claim_count = 0; });
    // The next step finds the mode in line and sends no configure request.
    env.cloud.clear_requests();
    (void)cloud_local_indexing_step(indexing);
    EXPECT_EQ(env.cloud.count("/providers/onedrive/configure"), 0u);
    // The second step may have claimed and finished a job, so the asset states and leases are put
    // back for the next row.
    with_account([](auto& account) {
      for (const char* id : {"a1", "a2", "v1"}) account.assets.at(id).index_status = "pending";
      account.indexing.leases.clear();
    });
  }
}

TEST_F(CloudIndexingTest, AnImageJobIsCompletedWithOneSegmentThenOnePull) {
  make_local();
  auto step = cloud_local_indexing_step(indexing);
  ASSERT_TRUE(step.ok()) << step.error().full_text();
  EXPECT_TRUE(step.value());
  auto done = completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["asset_id"], "a1");
  const json& result = done[0]["result"];
  // The models have one face ready for a picture, so an empty list shows that no faces were taken
  // for this job.
  EXPECT_EQ(result["faces"], json::array());
  ASSERT_EQ(result["segments"].size(), 1u);
  // A still image is one segment of zero length at time 0.
  EXPECT_EQ(result["segments"][0]["start_ms"], 0);
  EXPECT_EQ(result["segments"][0]["end_ms"], 0);
  EXPECT_EQ(result["segments"][0]["embedding"].size(), 1152u);
  EXPECT_EQ(result["segments"][0]["embedding"][0], 0.25);
  EXPECT_EQ(env.cloud.count("/sync/pull"), 1u);
  EXPECT_TRUE(failures().empty());
  // The model read the fetched original, and the file went with its lease.
  ASSERT_EQ(models->paths.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(models->paths[0]));
  // The pull brought the new index state.
  EXPECT_EQ(value("SELECT status='ready' FROM cloud_asset_index_state WHERE asset_id='a1'"), 1);
}

TEST_F(CloudIndexingTest, WithoutAJobTheStepIsIdle) {
  make_local();
  with_account([](auto& account) {
    // Nothing is left pending, so the claim is sent and comes back without a job, which is not a
    // failure.
    for (const char* id : {"a1", "a2", "v1"}) account.assets.at(id).index_status = "ready";
  });
  auto step = cloud_local_indexing_step(indexing);
  ASSERT_TRUE(step.ok()) << step.error().full_text();
  EXPECT_FALSE(step.value());
  EXPECT_EQ(env.cloud.count("/providers/onedrive/index/claim"), 1u);
  EXPECT_EQ(env.cloud.count("/sync/pull"), 0u);
}

TEST_F(CloudIndexingTest, FacesAndVideoSegmentsCarryTheirTimes) {
  json job = {{"asset_id", "v1"}, {"lease_id", "l"}, {"media_type", "video"}, {"fingerprint", "fp-v1"},
              {"duration_ms", 12000}, {"detect_faces", true}};
  models->frames = {0, 10000, 11500};
  auto result = index_cloud_asset(indexing, job);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  const json& segments = result.value()["segments"];
  ASSERT_EQ(segments.size(), 3u);
  // A segment lasts 5000 ms and is cut at the video's end: 0 gives 5000, 10000 would give 15000
  // and is cut to 12000, and so is 11500.
  const std::int64_t ends[] = {5000, 12000, 12000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i]["start_ms"], models->frames[i]);
    EXPECT_EQ(segments[i]["end_ms"], ends[i]);
  }
  const json& face = result.value()["faces"][0];
  EXPECT_EQ(face["frame_ms"], 2000);
  // Compared with float literals because the values were widened from float: 0.1f as a double
  // differs from 0.1.
  EXPECT_EQ(face["bbox"], (json{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(face["embedding"], (json{1.0, nullptr}));  // NaN has no JSON number

  // The end may not fall before the start: 13000 in a video of 12000 gives 13000, and a duration
  // of 0 gives the start itself. Near the largest int64 the sum must not overflow: from a start of
  // max - 10, adding 5000 would pass the limit, and the expected end is max.
  struct End {
    std::int64_t start, duration, end;
  } table[] = {{0, 12000, 5000},    {10000, 12000, 12000}, {11500, 12000, 12000}, {13000, 12000, 13000},
               {0, 0, 0},           {std::numeric_limits<std::int64_t>::max() - 10, 0,
                                     std::numeric_limits<std::int64_t>::max() - 10},
               {std::numeric_limits<std::int64_t>::max() - 10, std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::int64_t>::max()}};
  for (const auto& e : table) EXPECT_EQ(segment_end_ms(e.start, e.duration), e.end) << e.start;
}

TEST_F(CloudIndexingTest, JobsThatBreakTheRulesAreReportedAsFailed) {
  struct Case {
    const char* name;
    std::function<void(ScriptedModels&)> setup;
    json job;
    const char* error;
  } cases[] = {
      {"101 segments", [](auto& m) { m.frames = std::vector<std::int64_t>(101, 0); },
       {{"media_type", "video"}}, "Incomplete or oversized indexing result"},
      {"2001 faces", [](auto& m) { m.faces = 2001; }, {{"detect_faces", true}}, "Incomplete or oversized indexing result"},
      {"two vectors for one image", [](auto& m) { m.image_vectors = 2; }, json::object(), "Incomplete image indexing result"},
      {"embedding failure", [](auto& m) { m.fail = true; }, json::object(), "No images could be processed"},
      {"no fingerprint", [](auto&) {}, {{"fingerprint", nullptr}}, "Missing content fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *models = ScriptedModels{};
    c.setup(*models);
    // No media_type is given, and the row with two vectors shows that the job is then treated as
    // an image.
    json job = {{"asset_id", "a1"}, {"lease_id", "l"}, {"fingerprint", "fp-a1"}};
    job.update(c.job);
    // update() can overwrite a member but not remove it, so null in a row marks the fingerprint
    // for removal.
    if (job["fingerprint"].is_null()) job.erase("fingerprint");
    auto result = index_cloud_asset(indexing, job);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    // The detailed message stays on this side; the report carries one fixed text for all of these
    // errors.
    EXPECT_EQ(index_failure_report(result.error()), kIndexingFailedText);
  }
  // 100 segments and 2000 faces are still a result.
  *models = ScriptedModels{};
  models->frames = std::vector<std::int64_t>(100, 0);
  // The two limits are counted apart: 2100 entries together pass, while 101 segments or 2001 faces
  // alone do not.
  models->faces = 2000;
  EXPECT_TRUE(index_cloud_asset(indexing, json{{"asset_id", "v1"}, {"lease_id", "l"}, {"fingerprint", "f"},
                                               {"media_type", "video"}, {"detect_faces", true}})
                  .ok());

  // Through a step: the failure is reported with the lease and returned.
  make_local();
  models->fail = true;
  auto step = cloud_local_indexing_step(indexing);
  ASSERT_FALSE(step.ok());
  auto reported = failures();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["asset_id"], "a1");
  EXPECT_EQ(reported[0]["error"], kIndexingFailedText);
  EXPECT_FALSE(reported[0]["lease_id"].get<std::string>().empty());
  EXPECT_TRUE(completed().empty());
  // A pull follows a completion; a reported failure triggers none.
  EXPECT_EQ(env.cloud.count("/sync/pull"), 0u);
}

TEST_F(CloudIndexingTest, AnUnreachableCompletionAsksTheServiceToWaitForThisDevice) {
  make_local();
  knobs([](auto& k) { k.complete_status = 503, k.complete_count = 1; });
  // The 503 opens the host's back-off window, which would refuse the report on this computer; a
  // clock that moves a minute per reading lets it through, so the test sees what was sent.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda holds the shared pointer by value, which keeps the time point alive for as long as
  // the clock is installed. A reading moves it on by a minute for good.
  network::set_backoff_clock_for_tests([now] { return *now += std::chrono::minutes(1); });
  auto step = cloud_local_indexing_step(indexing);
  // Removed before the ASSERT can return, or later tests would run on the moving clock.
  network::set_backoff_clock_for_tests(nullptr);
  ASSERT_FALSE(step.ok());
  auto reported = failures();
  ASSERT_EQ(reported.size(), 1u);
  // The text depends on what failed: an unreachable service gives the reconnect text, while a
  // model or result error gives kIndexingFailedText.
  EXPECT_EQ(reported[0]["error"], kIndexingReconnectText);
  EXPECT_EQ(env.cloud.count("/sync/pull"), 0u);
}

TEST_F(CloudIndexingTest, ClaimFailuresEndTheStepWithoutAReport) {
  make_local();
  struct Case {
    const char* name;
    std::function<void(fake_cloud::OneDriveIndexing&)> knob;
    const char* error;
  } cases[] = {
      {"401", [](auto& k) { k.claim_status = 401, k.claim_count = 1; }, "Reconnect your Zelm account"},
      {"no asset", [](auto& k) { k.drop_key = "asset_id"; }, "Missing indexing asset"},
      {"no lease", [](auto& k) { k.drop_key = "lease_id"; }, "Missing indexing lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knobs([&](auto& k) {
      // A fresh struct clears the previous row's fault as well as the leases and the lists of
      // completed and failed jobs, so the empty checks below speak for this row alone.
      k = fake_cloud::OneDriveIndexing{};
      c.knob(k);
    });
    auto step = cloud_local_indexing_step(indexing);
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error().message(), c.error);
    // A report names the asset and the lease, so a claim that fails or lacks one of them cannot be
    // reported.
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(env.cloud.count("/providers/onedrive/index/complete"), 0u);
  }
}

// A device that died mid-job never completes it: the lease runs out, the job is offered again,
// and the next step completes it exactly once.
TEST_F(CloudIndexingTest, AnAbandonedLeaseIsOfferedAgainAndCompletedOnce) {
  make_local();
  // The lease lasts 50 ms and the sleep below 120 ms, so it has run out before this device's first
  // claim.
  knobs([](auto& k) { k.lease_length = std::chrono::milliseconds(50); });
  auto abandoned = cloud_source_request("POST", "/providers/onedrive/index/claim",
                                        json{{"device_id", "another"}, {"source_id", source_id}});
  ASSERT_TRUE(abandoned.ok());
  EXPECT_EQ(abandoned.value()["job"]["asset_id"], "a1");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // Raised before this device claims, so a slow run does not lose its own lease in the middle of a
  // job.
  knobs([](auto& k) { k.lease_length = std::chrono::milliseconds(60000); });
  // Three assets need three steps, one job each; the fourth finds nothing to do and still
  // succeeds.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cloud_local_indexing_step(indexing).ok());
  std::map<std::string, int> per_asset;
  for (const auto& body : completed()) ++per_asset[body["asset_id"].get<std::string>()];
  // a1 was leased twice, first to the other device, and is still completed once.
  EXPECT_EQ(per_asset, (std::map<std::string, int>{{"a1", 1}, {"a2", 1}, {"v1", 1}}));
  EXPECT_FALSE(cloud_local_indexing_step(indexing).value());
  EXPECT_EQ(value("SELECT indexed_count FROM folders WHERE id=" + std::to_string(cloud_folder())), 3);
}

}  // namespace
}  // namespace kestrova
