// The settings store: flag reading, fallbacks, the settings record and its JSON forms.
#include <gtest/gtest.h>

#include "library/app_settings.h"
#include "library/db.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using test::TempDir;

// Writes the rows through a connection of its own and closes it before the caller reads by path.
// Unless `clear` is set, rows from earlier calls stay, and several tests build on that. A failed
// ASSERT leaves only this helper, not the calling test.
void store(const TempDir& dir, std::initializer_list<std::pair<const char*, const char*>> rows, bool clear = false) {
  auto opened = db::open_library_database(dir.path());
  ASSERT_TRUE(opened.ok());
  if (clear) opened->execute_batch("DELETE FROM app_settings");
  for (const auto& [key, value] : rows) put_app_setting(*opened, key, value);
  ASSERT_TRUE(db::close_database(std::move(*opened)).ok());
}

TEST(AppSettingsStore, FlagsReadTrueOnlyForExactTrueOrOne) {
  TempDir dir;
  const struct {
    const char* stored;
    bool expected;
  } cases[] = {{"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {"", false}, {" true", false}, {"false", false}};
  for (const auto& c : cases) {
    // Each pass overwrites the same key, so "TRUE" is expected to read false right after "1" read
    // true.
    store(dir, {{"use_local_indexing", c.stored}});
    EXPECT_EQ(is_local_indexing_enabled(dir.path()), c.expected) << '"' << c.stored << '"';
  }
  // An absent key is a successful read without a value, not an error.
  auto missing = get_app_setting(dir.path(), "no_such_key");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
}

TEST(AppSettingsStore, CloudSyncFallsBackToTheOperatingMode) {
  TempDir dir;
  // Clearing first guarantees that no `cloud_sync_enabled` row exists, so the operating mode alone
  // decides.
  store(dir, {{"operating_mode", "remote_sync"}}, true);
  EXPECT_TRUE(is_cloud_sync_enabled(dir.path()));
  // The mode row is still stored, so this shows that an explicit flag overrides it.
  store(dir, {{"cloud_sync_enabled", "false"}});
  EXPECT_FALSE(is_cloud_sync_enabled(dir.path()));
}

TEST(AppSettingsStore, ReadSettingsDefaultsAndStoredValues) {
  TempDir dir;
  store(dir, {}, true);
  auto empty = read_app_settings(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), AppSettings{});
  // Backend names are matched by exact case: "DirectML" is not recognised and reads as Auto rather
  // than failing.
  store(dir, {{"gallery_size", "xl"}, {"local_inference_backend", "DirectML"}, {"use_local_search", "1"},
              {"remote_media_access_enabled", "true"}});
  auto stored = read_app_settings(dir.path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->gallery_size, "xl");
  EXPECT_EQ(stored->local_inference_backend, InferenceBackend::Auto);
  EXPECT_TRUE(stored->use_local_search);
  EXPECT_TRUE(stored->remote_media_access_enabled);
  store(dir, {{"local_inference_backend", "cuda"}, {"gallery_size", ""}});
  InferenceProbes backends;
  // The list leaves out Cuda on purpose: the stored choice must still come back as Cuda, so
  // reading does not check it against the available backends.
  backends.list_available_inference_backends = [] {
    return std::vector<InferenceBackend>{InferenceBackend::Auto, InferenceBackend::Cpu};
  };
  set_inference_probes(backends);
  stored = read_app_settings(dir.path());
  // The probes are global, so they are reset before the ASSERT that could leave the test early.
  // The JSON below still lists "auto" and "cpu" because the record took them in during the read.
  set_inference_probes({});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->gallery_size, "");
  EXPECT_EQ(stored->local_inference_backend, InferenceBackend::Cuda);
  // Comparing the whole string fixes the key order as well as the values. `use_local_search` and
  // `remote_media_access_enabled` are still true from the earlier store.
  EXPECT_EQ(app_settings_to_json(stored.value()).dump(),
            R"({"local_inference_backend":"cuda","available_inference_backends":["auto","cpu"],)"
            R"("cloud_sync_enabled":false,"remote_media_access_enabled":true,"use_local_search":true,)"
            R"("use_local_indexing":false,"use_local_face_detection":false,"gallery_size":""})");
}

TEST(AppSettingsStore, AvailabilityFollowsTheLocalSwitch) {
  TempDir dir;
  InferenceProbes probes;
  // Only the image and face probes report on model files; the text model has none set, which the
  // visual search check below relies on.
  probes.image_model_files_exist = [] { return true; };
  probes.face_model_files_exist = [] { return false; };
  probes.has_oauth_session = [] { return true; };
  set_inference_probes(probes);
  store(dir, {{"use_local_indexing", "false"}, {"use_local_face_detection", "true"}});
  EXPECT_TRUE(indexing_inference_available(dir.path()));   // signed in
  EXPECT_FALSE(face_inference_available(dir.path()));      // local, face model missing
  store(dir, {{"use_local_search", "true"}});
  EXPECT_FALSE(visual_search_available(dir.path()));       // local text model not reported present
  set_inference_probes({});
  // With local search off the answer depends on a session, and the reset has just removed the
  // probe that reported one.
  store(dir, {{"use_local_search", "false"}});
  EXPECT_FALSE(visual_search_available(dir.path()));
}

TEST(AppSettingsStore, SettingsJsonObjectAndArrayForms) {
  // The backend and remote access keys are left out and take their defaults. The unknown key is
  // ignored, and so is the list of available backends, which is not taken from input.
  const auto decoded = app_settings_from_json(nlohmann::json::parse(
      R"({"cloud_sync_enabled":true,"use_local_search":false,"use_local_indexing":true,)"
      R"("use_local_face_detection":false,"gallery_size":"lg","extra":1,"available_inference_backends":["cuda"]})"));
  EXPECT_TRUE(decoded.cloud_sync_enabled);
  EXPECT_FALSE(decoded.remote_media_access_enabled);
  EXPECT_EQ(decoded.local_inference_backend, InferenceBackend::Auto);
  EXPECT_TRUE(decoded.available_inference_backends.empty());
  EXPECT_EQ(decoded.gallery_size, "lg");

  // The array form goes by position, in the order of the JSON output without the available
  // backends: backend, cloud sync, remote access, search, indexing, face detection, gallery size.
  const auto from_array = app_settings_from_json(nlohmann::json::parse(R"(["cpu",false,true,true,false,true,"sm"])"));
  EXPECT_EQ(from_array.local_inference_backend, InferenceBackend::Cpu);
  EXPECT_TRUE(from_array.remote_media_access_enabled);
  EXPECT_TRUE(from_array.use_local_search);
  EXPECT_TRUE(from_array.use_local_face_detection);
  EXPECT_EQ(from_array.gallery_size, "sm");

  // Each input breaks one rule: a missing required field, null for a flag, an unknown backend, six
  // elements instead of seven, or a bare string. Where several fields are missing, the message
  // names `cloud_sync_enabled`.
  const struct {
    const char* input;
    const char* message_part;
  } refused[] = {
      {R"({"cloud_sync_enabled":true,"use_local_search":false,"use_local_indexing":true,"use_local_face_detection":false})",
       "missing field `gallery_size`"},
      {R"({"use_local_search":false})", "missing field `cloud_sync_enabled`"},
      {R"({"cloud_sync_enabled":null,"use_local_search":false,"use_local_indexing":true,"use_local_face_detection":false,"gallery_size":"md"})",
       "`cloud_sync_enabled`"},
      {R"({"cloud_sync_enabled":true,"use_local_search":false,"use_local_indexing":true,"use_local_face_detection":false,"gallery_size":"md","local_inference_backend":"gpu"})",
       "expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`"},
      {R"(["cpu",false,true,true,false,true])", "struct AppSettings with 7 elements"},
      {R"("md")", "expected struct AppSettings"},
  };
  for (const auto& c : refused) {
    try {
      app_settings_from_json(nlohmann::json::parse(c.input));
      // Reached only when decoding did not throw; the failure is not fatal, so the remaining
      // inputs still run.
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const RecordDecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrova
