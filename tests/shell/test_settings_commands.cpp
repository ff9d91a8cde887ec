/*
 * Follows the app settings from stored text and page JSON to the commands that save and read them.
 * The first two tests call the readers and the JSON decoder directly; the last two register the
 * command bodies into a map and call them on a temporary library. Within a test the steps build on
 * the database state left by earlier ones, so their order matters. A recorder stands in for the
 * inference and relay services and logs what a save asks of them.
 */
#include <gtest/gtest.h>

#include "base/command_registry.h"
#include "library/app_settings.h"
#include "shell/commands.h"
#include "shell/settings_commands.h"
#include "support/idle_inference.h"
#include "support/queue_test_support.h"

namespace kestrova::settings_commands {
namespace {

using namespace testing_support;

// Collects the registered bodies by name so that tests can call them without the dispatcher. A
// second registration under the same name replaces the first, and looking up an unknown name with
// [] inserts an empty entry instead of failing.
struct Bodies final : CommandBodies {
  std::map<std::string, CommandBody> map;
  void add(std::string_view name, CommandBody body) override { map[std::string(name)] = std::move(body); }
};

// One object plays both services, so their calls land in a single list and the order between
// inference and relay calls can be checked.
class Recorder final : public test::IdleInference, public library_services::RelayServices {
 public:
  // The answer given to whether the image model files exist. The onboarding test sets it to true,
  // which is the condition under which it expects a preload.
  bool image = false;
  std::vector<std::string> calls;
  bool image_model_files_exist() override { return image; }
  void set_active_inference_backend(const std::string& b) override { calls.push_back("backend:" + b); }
  void unload_disabled_local_models() override { calls.push_back("unload"); }
  void start_model_preload() override { calls.push_back("preload"); }
  void set_relay_access(bool on) override { calls.push_back(on ? "relay:on" : "relay:off"); }
};

TEST(SettingsFlagsTest, StoredTextsReadStrictly) {
  TestLibrary lib;
  const auto dir = lib.library_dir();
  // Just the exact texts "true" and "1" switch a flag on. Other casing, a leading blank, other
  // words and empty text read as off, without an error.
  const std::vector<std::pair<std::string, bool>> cases = {{"true", true}, {"1", true}, {"TRUE", false},
                                                           {"yes", false}, {"", false},  {" true", false}};
  for (const auto& [text, expected] : cases) {
    set_setting(dir, "use_local_indexing", text);
    EXPECT_EQ(kestrova::is_local_indexing_enabled(dir), expected) << text;
  }
  set_setting(dir, "operating_mode", "remote_sync");
  {
    auto conn = open_db(dir);
    // The row has to be gone, not merely off: the older operating_mode setting is consulted when
    // cloud_sync_enabled is absent. Once the row is back as "false" below, it wins although the
    // mode still says remote_sync.
    conn.execute("DELETE FROM app_settings WHERE key = 'cloud_sync_enabled'");
  }
  EXPECT_TRUE(kestrova::is_cloud_sync_enabled(dir));
  set_setting(dir, "cloud_sync_enabled", "false");
  EXPECT_FALSE(kestrova::is_cloud_sync_enabled(dir));
  // An unknown backend name in the database reads as Auto, so a stale value does not block
  // loading. The JSON decoder is stricter and refuses unknown names. No gallery size is stored by
  // this test, and "md" is what comes back.
  set_setting(dir, "local_inference_backend", "DirectML");
  auto read = read_app_settings(lib.services);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->local_inference_backend, InferenceBackend::Auto);
  EXPECT_EQ(read->gallery_size, "md");
}

TEST(SettingsFlagsTest, SettingsJsonDecoding) {
  // The missing backend becomes Auto and the unknown key is tolerated. The list of available
  // backends is ignored when sent in, so the decoded list stays empty.
  auto ok = app_settings_from_json(nlohmann::json{{"cloud_sync_enabled", false}, {"use_local_search", true},
                                                  {"use_local_indexing", false}, {"use_local_face_detection", false},
                                                  {"gallery_size", "lg"}, {"available_inference_backends", {"cuda"}},
                                                  {"extra", 1}});
  ASSERT_TRUE(std::holds_alternative<AppSettings>(ok));
  EXPECT_EQ(std::get<AppSettings>(ok).local_inference_backend, InferenceBackend::Auto);
  EXPECT_TRUE(std::get<AppSettings>(ok).available_inference_backends.empty());
  // gallery_size is required, unlike the backend, which is absent here too: the error names the
  // size and not the backend.
  auto missing = app_settings_from_json(nlohmann::json{{"cloud_sync_enabled", false}, {"use_local_search", true},
                                                       {"use_local_indexing", false}, {"use_local_face_detection", false}});
  EXPECT_EQ(std::get<std::string>(missing), "missing field `gallery_size`");
  // Settings may also come as an array, read by position. The backend is first and the gallery
  // size last, and a single-element array is refused with a message giving the seven elements
  // expected.
  auto array = app_settings_from_json(nlohmann::json::array({"cpu", true, false, true, false, true, "sm"}));
  ASSERT_TRUE(std::holds_alternative<AppSettings>(array));
  EXPECT_EQ(std::get<AppSettings>(array).local_inference_backend, InferenceBackend::Cpu);
  EXPECT_NE(std::get<std::string>(app_settings_from_json(nlohmann::json::array({1}))).find("struct AppSettings with 7 elements"),
            std::string::npos);
  EXPECT_NE(std::get<std::string>(app_settings_from_json(nlohmann::json(3))).find("struct AppSettings"), std::string::npos);
  // A backend name that is present but unknown is an error quoting the name, not a silent Auto.
  auto bad_backend = app_settings_from_json(nlohmann::json{{"cloud_sync_enabled", false}, {"use_local_search", true},
                                                           {"use_local_indexing", false}, {"use_local_face_detection", false},
                                                           {"gallery_size", "lg"}, {"local_inference_backend", "gpu"}});
  EXPECT_NE(std::get<std::string>(bad_backend).find("gpu"), std::string::npos);
}

TEST(SettingsCommandsTest, SaveOnboardingAndResume) {
  TestLibrary lib;
  auto recorder = std::make_shared<Recorder>();
  recorder->image = true;
  lib.services.inference = recorder;
  // This form of shared_ptr shares ownership with recorder while pointing at its RelayServices
  // base, so the object lives until both service pointers and the local one are gone.
  lib.services.relay = std::shared_ptr<library_services::RelayServices>(recorder, recorder.get());
  const auto dir = lib.library_dir();
  auto queue = lib.start();
  Bodies bodies;
  register_settings_commands(bodies);
  AppServices app;
  app.library_dir = dir;
  app.queue = queue;

  auto show = bodies.map["should_show_onboarding"](app, nlohmann::json::object());
  ASSERT_TRUE(show.ok());
  // True on a new library, and false once complete_onboarding has run, so the answer is kept
  // between calls.
  EXPECT_EQ(show.value(), true);
  ASSERT_TRUE(bodies.map["complete_onboarding"](app, nlohmann::json::object()).ok());
  EXPECT_EQ(bodies.map["should_show_onboarding"](app, nlohmann::json::object()).value(), false);

  // An unavailable backend is refused and nothing is written.
  nlohmann::json settings = {{"local_inference_backend", "cuda"}, {"cloud_sync_enabled", false},
                             {"remote_media_access_enabled", true}, {"use_local_search", false},
                             {"use_local_indexing", true}, {"use_local_face_detection", false}, {"gallery_size", "lg"}};
  auto refused = bodies.map["update_app_settings"](app, nlohmann::json{{"settings", settings}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display_message, "Could not save the app settings");
  // The refused request asked for local indexing. That it still reads as off shows the backend is
  // checked before the settings are written.
  EXPECT_FALSE(kestrova::is_local_indexing_enabled(dir));

  // Local indexing on with the model present: preload, follow-ups for every folder.
  const auto folder = insert_folder(dir, "/photos/Trip");
  settings["local_inference_backend"] = "cpu";
  auto saved = bodies.map["update_app_settings"](app, nlohmann::json{{"settings", settings}});
  ASSERT_TRUE(saved.ok()) << saved.error().display_message;
  EXPECT_TRUE(kestrova::is_local_indexing_enabled(dir));
  // The whole list is compared, so it also proves that the refused save made no service calls. The
  // relay is told off although the request enables remote media access, since cloud sync is off in
  // the same request.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"backend:cpu", "unload", "preload", "relay:off"}));
  // The jobs are polled for instead of being read once after the save. At least five must appear
  // for the single folder; more are accepted.
  ASSERT_TRUE(wait_until([&] { return all_jobs(dir).size() >= 5; }));
  auto read = bodies.map["get_app_settings"](app, nlohmann::json::object());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value()["gallery_size"], "lg");
  // The list is filled in on reading and holds auto and cpu. The refused "cuda" is not in it.
  EXPECT_EQ(read.value()["available_inference_backends"], nlohmann::json::array({"auto", "cpu"}));
  (void)folder;

  // Switching sync on cannot succeed without the sync subsystem, and leaves the mode local.
  settings["cloud_sync_enabled"] = true;
  auto sync = bodies.map["update_app_settings"](app, nlohmann::json{{"settings", settings}});
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().display_message, "Could not configure media index sync");
  EXPECT_FALSE(kestrova::is_cloud_sync_enabled(dir));
  EXPECT_TRUE(bodies.map["resume_pending_indexing"](app, nlohmann::json::object()).ok());
  EXPECT_TRUE(queue->shutdown(10s));
}

// The page may leave out, or send as null, the two optional fields; the dispatcher turns a
// missing one into null, so the saved settings must read both as their defaults.
TEST(SettingsCommandsTest, OptionalFieldsLeftOutOrNullSaveAsTheirDefaults) {
  TestLibrary lib;
  const auto dir = lib.library_dir();
  // Both optional settings start away from their defaults. A save that skipped an absent field
  // would leave "true" and "cpu" behind, and the checks in the loop would catch it.
  set_setting(dir, "remote_media_access_enabled", "true");
  set_setting(dir, "local_inference_backend", "cpu");
  Bodies bodies;
  register_settings_commands(bodies);
  AppServices app;
  app.library_dir = dir;
  const nlohmann::json base = {{"cloud_sync_enabled", false}, {"use_local_search", false},
                               {"use_local_indexing", false}, {"use_local_face_detection", false},
                               {"gallery_size", "sm"}};
  struct Case {
    const char* name;
    nlohmann::json settings;
  };
  nlohmann::json with_nulls = base;
  with_nulls["remote_media_access_enabled"] = nullptr;
  with_nulls["local_inference_backend"] = nullptr;
  // In the array form the two nulls sit at the first and third positions, which are the backend
  // and remote media access.
  const Case cases[] = {
      {"left out", base},
      {"null", with_nulls},
      {"array with nulls", nlohmann::json::array({nullptr, false, nullptr, false, false, false, "sm"})},
  };
  for (const auto& c : cases) {
    // The arguments pass through the dispatcher's own decoding first, so the body receives what it
    // would get from a real call, including the nulls put in for missing fields.
    const commands::Decoded decoded = commands::decode_arguments(
        *commands::find_command("update_app_settings"), nlohmann::json{{"settings", c.settings}}, false, app, false);
    ASSERT_TRUE(decoded.ok) << c.name << ": " << decoded.failure;
    auto saved = bodies.map["update_app_settings"](app, decoded.args);
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().display_message;
    auto read = bodies.map["get_app_settings"](app, nlohmann::json::object());
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read.value()["remote_media_access_enabled"], false) << c.name;
    EXPECT_EQ(read.value()["local_inference_backend"], "auto") << c.name;
    EXPECT_EQ(read.value()["gallery_size"], "sm") << c.name;
    // Puts the non-default values back. The save has just reset both to their defaults, so without
    // this the next case would pass even if it wrote nothing.
    set_setting(dir, "remote_media_access_enabled", "true");
    set_setting(dir, "local_inference_backend", "cpu");
  }
}

}  // namespace
}  // namespace kestrova::settings_commands
