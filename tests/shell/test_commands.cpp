// The command table and the dispatcher's decoding rules: names, argument kinds, the exact
// failure texts, the order in which failures are found, and the record forms.
#include <gtest/gtest.h>

#include <set>

#include "base/app_state.h"
#include "base/types.h"
#include "shell/commands.h"

namespace kestrova::commands {
namespace {

using nlohmann::json;

// Decodes with every injected service present (a stand-in pointer is enough: decoding only
// checks that the registry holds one).
Decoded decode(std::string_view name, const json& payload, bool bytes = false) {
  // Static, so the registry is built on the first call and shared by the later ones. Tests that
  // need a service to be absent pass their own `AppServices` to `decode_arguments` instead.
  static AppServices services = [] {
    AppServices s;
    s.state = std::make_shared<AppState>();
    // Non-null handles that own nothing and are never used: the aliasing form, since a handle
    // type that shares itself would otherwise write through the pointer on construction.
    s.queue = std::shared_ptr<PersistentQueueHandle>(std::shared_ptr<void>(), reinterpret_cast<PersistentQueueHandle*>(0x1));
    s.sync = std::shared_ptr<SyncWorkerHandle>(std::shared_ptr<void>(), reinterpret_cast<SyncWorkerHandle*>(0x1));
    return s;
  }();
  // The name must be in the table, as the row is dereferenced below. Unknown names are tested
  // through `find_command` directly.
  const CommandRow* row = find_command(name);
  EXPECT_NE(row, nullptr) << name;
  return decode_arguments(*row, payload, bytes, services);
}

// Returns the failure text for an exact comparison. If decoding succeeds against expectation, the
// check here reports the payload, which the caller's text comparison alone wouldn't show.
std::string failure(std::string_view name, const json& payload) {
  Decoded d = decode(name, payload);
  EXPECT_FALSE(d.ok) << name << " " << payload.dump();
  return d.failure;
}

TEST(CommandTable, HoldsTheHundredAndThreeNamesWithTheirModes) {
  auto rows = all_commands();
  ASSERT_EQ(rows.size(), 103u);
  std::set<std::string_view> names;
  int inline_rows = 0;
  for (const auto& row : rows) {
    names.insert(row.name);
    if (row.mode == Mode::Inline) ++inline_rows;
    // Compares addresses, not contents: `all_commands` and `find_command` must both hand out the
    // same stored rows, so a copy of the table would fail here.
    EXPECT_EQ(find_command(row.name), &row) << row.name;
  }
  // The set drops repeats, so reaching 103 again proves that no name occurs twice.
  EXPECT_EQ(names.size(), 103u);
  // Adding a row or changing its mode means updating these counts. The mode decides how the Bridge
  // runs the body: inline rows one at a time, task rows side by side.
  EXPECT_EQ(inline_rows, 36);
  EXPECT_EQ(find_command("get_folder")->mode, Mode::Inline);
  EXPECT_EQ(find_command("add_folder")->mode, Mode::Task);
  EXPECT_EQ(find_command("sync_now")->mode, Mode::Inline);
  EXPECT_EQ(find_command("get_face_by_id")->mode, Mode::Inline);
}

TEST(CommandTable, UnknownNamesAreNotFound) {
  // Lookup takes the whole name in its exact case. `sync_no` is a cut-off `sync_now`,
  // `get_folders` is `get_folder` with a letter added, and shell services such as
  // `plugin:dialog|ask` aren't in this table.
  for (std::string_view name : {"sync_no", "list_folder", "LIST_FOLDERS", "List_folders", "get_folders",
                                "generate_watermark_preview_from_inputs", "", "plugin:dialog|ask"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_EQ(command_not_found_text("Sync_now"), "Command Sync_now not found");
}

// `expected` is the complete text, compared character by character, so a change of wording in the
// decoder shows up as a failure here.
struct FailureCase {
  const char* command;
  json payload;
  std::string expected;
};

TEST(Decoding, FailureTextsOfEveryKind) {
  // Kind is checked before range. `2.0` is refused as a floating point although it is whole, while
  // 9223372036854775808, one above the largest i64, is an integer and so fails as an invalid
  // value. The i32 rows do the same one step outside each end. For pairs, `[1]` is too short and
  // `[1,2,3]` too long, and the two have different wording.
  const std::vector<FailureCase> cases = {
      {"delete_folder", json::object(),
       "invalid args `folderId` for command `delete_folder`: command delete_folder missing required key folderId"},
      {"delete_folder", {{"folderId", "1"}},
       "invalid args `folderId` for command `delete_folder`: invalid type: string \"1\", expected i64"},
      {"delete_folder", {{"folderId", 1.5}},
       "invalid args `folderId` for command `delete_folder`: invalid type: floating point `1.5`, expected i64"},
      {"delete_folder", {{"folderId", 2.0}},
       "invalid args `folderId` for command `delete_folder`: invalid type: floating point `2.0`, expected i64"},
      {"delete_folder", {{"folderId", 18446744073709551615ULL}},
       "invalid args `folderId` for command `delete_folder`: invalid value: integer `18446744073709551615`, expected "
       "i64"},
      {"delete_folder", {{"folderId", 9223372036854775808ULL}},
       "invalid args `folderId` for command `delete_folder`: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"delete_folder", {{"folderId", nullptr}},
       "invalid args `folderId` for command `delete_folder`: invalid type: null, expected i64"},
      {"delete_folder", {{"folderId", true}},
       "invalid args `folderId` for command `delete_folder`: invalid type: boolean `true`, expected i64"},
      {"delete_folder", {{"folderId", json::array()}},
       "invalid args `folderId` for command `delete_folder`: invalid type: sequence, expected i64"},
      {"delete_folder", {{"folderId", json::object()}},
       "invalid args `folderId` for command `delete_folder`: invalid type: map, expected i64"},
      {"get_face_by_id", {{"id", 2147483648LL}},
       "invalid args `id` for command `get_face_by_id`: invalid value: integer `2147483648`, expected i32"},
      {"get_face_by_id", {{"id", -2147483649LL}},
       "invalid args `id` for command `get_face_by_id`: invalid value: integer `-2147483649`, expected i32"},
      {"cancel_queue_operation", {{"id", 7}},
       "invalid args `id` for command `cancel_queue_operation`: invalid type: integer `7`, expected a string"},
      {"list_images", {{"folderId", 1}, {"offset", 0}, {"limit", 1}, {"searchTerm", 5}},
       "invalid args `searchTerm` for command `list_images`: invalid type: integer `5`, expected a string"},
      {"list_images", {{"folderId", 1}, {"offset", 0}, {"limit", 1}, {"peopleIds", {1, "2"}}},
       "invalid args `peopleIds` for command `list_images`: invalid type: string \"2\", expected i64"},
      {"recovery_history", {{"offset", 0}, {"limit", 5}, {"cloud", "yes"}},
       "invalid args `cloud` for command `recovery_history`: invalid type: string \"yes\", expected a boolean"},
      {"set_non_duplicates", {{"imageIds", 3}},
       "invalid args `imageIds` for command `set_non_duplicates`: invalid type: integer `3`, expected a sequence"},
      {"save_image_face_assignments", {{"imageId", 1}, {"additions", {{1}}}, {"removals", json::array()}},
       "invalid args `additions` for command `save_image_face_assignments`: invalid length 1, expected a tuple of "
       "size 2"},
      {"save_image_face_assignments", {{"imageId", 1}, {"additions", {{1, 2, 3}}}, {"removals", json::array()}},
       "invalid args `additions` for command `save_image_face_assignments`: invalid length 3, expected fewer "
       "elements in array"},
      {"save_image_face_assignments", {{"imageId", 1}, {"additions", {1, 2}}, {"removals", json::array()}},
       "invalid args `additions` for command `save_image_face_assignments`: invalid type: integer `1`, expected a "
       "tuple of size 2"},
      {"onedrive_request", {{"action", "status"}},
       "invalid args `args` for command `onedrive_request`: command onedrive_request missing required key args"},
      {"onedrive_request", {{"action", "playback"}, {"args", json::object()}, {"progress", "channel-1"}},
       "invalid args `progress` for command `onedrive_request`: invalid value: string \"channel-1\", expected a "
       "string in the `__CHANNEL__:ID` format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.command, c.payload), c.expected) << c.command << " " << c.payload.dump();
  }
}

TEST(Decoding, QuotedStringsEscapeLikeTheReader) {
  // The value holds a quote, a newline and a backslash. Each comes out as a two-character escape
  // in the message, so the text stays on one line.
  EXPECT_EQ(failure("delete_folder", {{"folderId", "a\"b\n\\"}}),
            "invalid args `folderId` for command `delete_folder`: invalid type: string \"a\\\"b\\n\\\\\", expected i64");
}

TEST(Decoding, AcceptedValuesReachTheBodyDecoded) {
  // `payload` is what the page sends and `args` is what a body would be given, so the difference
  // between the two columns is the work of the decoder.
  struct Accepted {
    const char* command;
    json payload;
    json args;
  };
  // Three rules show in the rows: keys the command doesn't declare are dropped, an optional
  // argument that was left out arrives as an explicit null, and values at the very ends of i64 and
  // i32 pass. So `recovery_history` without `cloud` still yields `cloud: null`. `onedrive_request`
  // takes a null `args`, though leaving the key out is a failure.
  const std::vector<Accepted> cases = {
      {"list_folders", {{"extra", 1}, {"folderId", "x"}}, json::object()},
      {"delete_folder", {{"folderId", 2147483648LL}}, {{"folderId", 2147483648LL}}},
      {"delete_folder", {{"folderId", -9223372036854775807LL - 1}}, {{"folderId", -9223372036854775807LL - 1}}},
      {"get_face_by_id", {{"id", -2147483648LL}}, {{"id", -2147483648LL}}},
      {"recovery_history", {{"offset", 0}, {"limit", 5}}, {{"offset", 0}, {"limit", 5}, {"cloud", nullptr}}},
      {"create_group",
       {{"folderId", 1}, {"name", "g"}, {"startTimestamp", nullptr}},
       {{"folderId", 1}, {"name", "g"}, {"startTimestamp", nullptr}, {"endTimestamp", nullptr}}},
      {"delete_image_from_face",
       {{"faceId", 2}, {"imageId", 3}},
       {{"embeddingId", nullptr}, {"faceId", 2}, {"imageId", 3}}},
      {"save_image_face_assignments",
       {{"imageId", 1}, {"additions", {{1, 2}}}, {"removals", json::array()}},
       {{"imageId", 1}, {"additions", {{1, 2}}}, {"removals", json::array()}}},
      {"onedrive_request",
       {{"action", "status"}, {"args", nullptr}},
       {{"action", "status"}, {"args", nullptr}, {"progress", nullptr}}},
      {"onedrive_request",
       {{"action", "playback"}, {"args", {{"asset_id", "a"}}}, {"progress", "__CHANNEL__:12"}},
       {{"action", "playback"}, {"args", {{"asset_id", "a"}}}, {"progress", "__CHANNEL__:12"}}},
      {"set_non_duplicates", {{"imageIds", json::array()}}, {{"imageIds", json::array()}}},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.command, c.payload);
    // ASSERT, because the arguments of a failed decode would just add a second, misleading
    // message.
    ASSERT_TRUE(d.ok) << c.command << ": " << d.failure;
    EXPECT_EQ(d.args, c.args) << c.command;
  }
  // An absent search term and a null one decode alike.
  EXPECT_EQ(decode("list_images", {{"folderId", 1}, {"offset", 0}, {"limit", 96}}).args,
            decode("list_images", {{"folderId", 1}, {"offset", 0}, {"limit", 96}, {"searchTerm", nullptr}}).args);
}

TEST(Decoding, OnlyTheFirstBadArgumentIsReported) {
  // Two values are wrong, `toOptimize` and `folderPath`. The JSON object keeps its keys sorted,
  // which puts `folderPath` first, yet `toOptimize` is the one reported. The order therefore comes
  // from the command's own list of parameters, not from the payload.
  json payload = {{"folderId", 1},          {"toOptimize", "no"}, {"maxSideSize", 1920},
                  {"folderPath", 5},        {"detectFaces", true}, {"nonRepeatingGroups", false}};
  EXPECT_EQ(failure("update_folder_settings", payload),
            "invalid args `toOptimize` for command `update_folder_settings`: invalid type: string \"no\", expected a "
            "boolean");
}

TEST(Decoding, BytesPayloadFailsTheFirstArgument) {
  // With the flag set there are no keys to look up, so the first argument fails whatever the
  // payload holds.
  Decoded d = decode("delete_folder", json(nullptr), /*bytes=*/true);
  EXPECT_EQ(d.failure,
            "invalid args `folderId` for command `delete_folder`: command delete_folder expected a value for key "
            "folderId but the IPC call used a bytes payload");
  // A command without arguments has nothing to look up, so a bytes payload does it no harm.
  EXPECT_TRUE(decode("list_folders", json(nullptr), true).ok);
}

TEST(Decoding, MissingInjectedStateIsReportedByParameterName) {
  // A registry with no service set, unlike the one in `decode`, so the lookup of injected handles
  // has something to miss.
  AppServices empty;
  Decoded d = decode_arguments(*find_command("get_queue_status"), json::object(), false, empty);
  EXPECT_EQ(d.failure,
            "state not managed for field `queue` on command `get_queue_status`. You must call `.manage()` before "
            "using this command");
  // The payload lacks `settings` as well, but the missing handle is what gets reported: it is
  // looked up before that argument is read.
  d = decode_arguments(*find_command("update_app_settings"), json::object(), false, empty);
  EXPECT_EQ(d.failure,
            "state not managed for field `syncHandle` on command `update_app_settings`. You must call `.manage()` "
            "before using this command");
  // The application handle is never missing.
  EXPECT_TRUE(decode_arguments(*find_command("open_log_file"), json::object(), false, empty).ok);
}

// A complete and valid record that the settings tests copy and then damage in one place, so a
// failure can be traced to that change.
json settings_object() {
  return {{"local_inference_backend", "cpu"}, {"cloud_sync_enabled", true},  {"remote_media_access_enabled", false},
          {"use_local_search", true},         {"use_local_indexing", false}, {"use_local_face_detection", true},
          {"gallery_size", "md"}};
}

TEST(Decoding, AppSettingsAsObjectAndAsArrayDecodeAlike) {
  // Values go by position, in the order in which `settings_object` lists its fields. Neighbouring
  // flags differ, so two adjacent ones swapped by mistake would break the comparison below.
  json as_array = {"cpu", true, false, true, false, true, "md"};
  Decoded from_object = decode("update_app_settings", {{"settings", settings_object()}});
  Decoded from_array = decode("update_app_settings", {{"settings", as_array}});
  ASSERT_TRUE(from_object.ok) << from_object.failure;
  ASSERT_TRUE(from_array.ok) << from_array.failure;
  EXPECT_EQ(from_object.args, from_array.args);
  // The array form comes out as an object with named fields, so a body handles one shape whichever
  // form the page sent.
  EXPECT_EQ(from_object.args["settings"], settings_object());

  // Optional fields may be left out; unknown keys and the reported backends are ignored.
  json minimal = settings_object();
  minimal.erase("local_inference_backend");
  minimal.erase("remote_media_access_enabled");
  minimal["available_inference_backends"] = {"cpu"};
  minimal["whatever"] = 1;
  Decoded d = decode("update_app_settings", {{"settings", minimal}});
  ASSERT_TRUE(d.ok) << d.failure;
  // Reads as null when left out, so a body can tell "not given" from a chosen backend.
  EXPECT_TRUE(d.args["settings"]["local_inference_backend"].is_null());
  EXPECT_FALSE(d.args["settings"].contains("whatever"));
}

TEST(Decoding, AppSettingsFailures) {
  const std::string prefix = "invalid args `settings` for command `update_app_settings`: ";
  json no_gallery = settings_object();
  no_gallery.erase("gallery_size");
  // Unlike the two fields dropped in the test before, this one is required. The text after the
  // prefix names the inner field, while the prefix names just the outer argument.
  EXPECT_EQ(failure("update_app_settings", {{"settings", no_gallery}}), prefix + "missing field `gallery_size`");

  // Several missing: the first in declaration order.
  json several = settings_object();
  // The fields are removed from last to first in declaration order: seventh, fifth, second. The
  // second, `cloud_sync_enabled`, is the one reported.
  several.erase("gallery_size");
  several.erase("use_local_indexing");
  several.erase("cloud_sync_enabled");
  EXPECT_EQ(failure("update_app_settings", {{"settings", several}}), prefix + "missing field `cloud_sync_enabled`");

  json wrong = settings_object();
  // A wrong kind inside the record is reported without the field's name, unlike a missing field.
  // The message says `settings` and a boolean, no more.
  wrong["use_local_search"] = "true";
  EXPECT_EQ(failure("update_app_settings", {{"settings", wrong}}),
            prefix + "invalid type: string \"true\", expected a boolean");

  // The backend is one of five names, in both forms; anything else never reaches the body.
  const std::string backends = "expected one of `auto`, `cpu`, `coreml`, `cuda`, `directml`";
  // `CPU` is refused although `cpu` is valid, so backend names must match in case. The offending
  // text is quoted back between backticks.
  for (const json& backend : {json("gpu"), json("CPU"), json("")}) {
    json unknown = settings_object();
    unknown["local_inference_backend"] = backend;
    EXPECT_EQ(failure("update_app_settings", {{"settings", unknown}}),
              prefix + "unknown variant `" + backend.get<std::string>() + "`, " + backends);
  }
  // The same bad name in the array form must give the same text, so the two forms can't drift
  // apart in what they accept.
  EXPECT_EQ(failure("update_app_settings", {{"settings", {"gpu", true, false, true, false, true, "md"}}}),
            prefix + "unknown variant `gpu`, " + backends);
  json object_backend = settings_object();
  // An object in place of the name is refused too. Just the refusal is checked, so the wording is
  // free to change.
  object_backend["local_inference_backend"] = {{"cpu", 1}};
  EXPECT_FALSE(decode("update_app_settings", {{"settings", object_backend}}).ok);

  // Both wrong lengths report the real count, 4 and 8, against the 7 fields. Too few and too many
  // differ in what is said to be expected, as with the pairs in the failure table.
  EXPECT_EQ(failure("update_app_settings", {{"settings", {"cpu", true, false, true}}}),
            prefix + "invalid length 4, expected struct AppSettings with 7 elements");
  EXPECT_EQ(failure("update_app_settings", {{"settings", {"cpu", true, false, true, false, true, "md", 1}}}),
            prefix + "invalid length 8, expected fewer elements in array");
  // A plain string is neither of the two accepted forms, so the failure names the record itself
  // and not one of its fields.
  EXPECT_EQ(failure("update_app_settings", {{"settings", "md"}}),
            prefix + "invalid type: string \"md\", expected struct AppSettings");
  EXPECT_EQ(failure("update_app_settings", json::object()),
            prefix + "command update_app_settings missing required key settings");
}

TEST(Decoding, WatermarkInputRecord) {
  // A text watermark, so the image fields are null and that is accepted. `tile_spacing_x` is whole
  // and `tile_spacing_y` is not: number fields here take either form, unlike the i64 arguments,
  // which refuse a decimal point.
  json input = {{"name", "mark"},          {"watermark_type", "text"}, {"text_content", "©"},
                {"text_color", nullptr},   {"image_data", nullptr},    {"image_format", nullptr},
                {"mode", "position"},      {"position", "bottom_right"}, {"tile_spacing_x", 10},
                {"tile_spacing_y", 10.5},  {"size_percent", 20},       {"opacity", 50},
                {"rotation", 0},           {"margin_percent", 2}};
  Decoded d = decode("create_watermark", {{"input", input}});
  ASSERT_TRUE(d.ok) << d.failure;
  // The library compares numbers by value, so this holds even if the decoder turns 10 into 10.0.
  EXPECT_EQ(d.args["input"], input);

  const std::string prefix = "invalid args `input` for command `create_watermark`: ";
  json bad_type = input;
  // With two choices the text reads "expected `text` or `image`", whereas the five backends are
  // listed after "one of".
  bad_type["watermark_type"] = "svg";
  EXPECT_EQ(failure("create_watermark", {{"input", bad_type}}),
            prefix + "unknown variant `svg`, expected `text` or `image`");
  json bad_bytes = input;
  // Each element is checked as a byte, 0 to 255: 1 passes and 256 is one too many. The message
  // gives the value but not its position.
  bad_bytes["image_data"] = {1, 256};
  EXPECT_EQ(failure("create_watermark", {{"input", bad_bytes}}), prefix + "invalid value: integer `256`, expected u8");
  json no_opacity = input;
  no_opacity.erase("opacity");
  EXPECT_EQ(failure("create_watermark", {{"input", no_opacity}}), prefix + "missing field `opacity`");
}

TEST(Dispatcher, RowWithoutBodyAnswersNotAvailableAfterDecoding) {
  // No body is added, so `execute` can do no more than decode and then answer. Good arguments lead
  // to the "not available" error and bad ones to the decoding failure, which shows that decoding
  // comes first.
  Dispatcher dispatcher;
  AppServices services;  // no queue: a row without a body does not look it up
  const CommandRow& row = *find_command("refresh_folder");
  Answer answer = dispatcher.execute(row, {{"folderId", 3}}, false, services);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, serialize_app_error(feature_unavailable_error("refresh_folder")));
  // This failure is an object with fields for the user, while the decoding failure below is a bare
  // string. Code that reads `value` has to handle both.
  EXPECT_EQ(answer.value["display_message"], "This feature is not available yet");
  EXPECT_EQ(answer.value["action"], "Please update the application");

  answer = dispatcher.execute(row, {{"folderId", "3"}}, false, services);
  EXPECT_EQ(answer.value, "invalid args `folderId` for command `refresh_folder`: invalid type: string \"3\", expected i64");
}

TEST(Dispatcher, BodyReceivesDecodedArgumentsAndItsErrorIsSerialised) {
  Dispatcher dispatcher;
  json seen;
  // The body keeps a copy of what it was given, so the test can check the arguments apart from the
  // answer. Folder 404 is the agreed trigger for the error path.
  dispatcher.add("get_folder", [&](AppServices&, const json& args) -> Result<json> {
    seen = args;
    if (args["folderId"] == 404) return app_error_from_str("x", "get_folder", {}, "m", "Could not find the requested folder", kDefaultAction);
    return json{{"id", args["folderId"]}};
  });
  AppServices services;
  Answer ok = dispatcher.execute(*find_command("get_folder"), {{"folderId", 7}, {"junk", true}}, false, services);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (json{{"id", 7}}));
  // `junk` was in the payload but isn't here, so the body is given the decoded arguments and not
  // the raw message.
  EXPECT_EQ(seen, (json{{"folderId", 7}}));
  Answer failed = dispatcher.execute(*find_command("get_folder"), {{"folderId", 404}}, false, services);
  EXPECT_FALSE(failed.ok);
  // The error returned by the body arrives as a JSON object under `value`, with `ok` false, so the
  // page can pick out single fields.
  EXPECT_EQ(failed.value["method_name"], "get_folder");
  EXPECT_EQ(failed.value["display_message"], "Could not find the requested folder");

  // Bad input never reaches the body.
  seen = nullptr;
  Answer refused = dispatcher.execute(*find_command("get_folder"), {{"folderId", 1.5}}, false, services);
  EXPECT_FALSE(refused.ok);
  // Depends on the reset to null above: without it `seen` would still hold folder 404 from the
  // previous call and the check would fail.
  EXPECT_TRUE(seen.is_null());
}

TEST(Dispatcher, BodyWithInjectedStateFailsWhenTheStateIsMissing) {
  Dispatcher dispatcher;
  bool ran = false;
  // Having a body is what makes the difference to `refresh_folder` above: now the queue handle is
  // looked up, and its absence has to stop the call before the body runs.
  dispatcher.add("get_queue_status", [&](AppServices&, const json&) -> Result<json> {
    ran = true;
    return json(nullptr);
  });
  AppServices services;
  Answer answer = dispatcher.execute(*find_command("get_queue_status"), json::object(), false, services);
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(ran);
  // A missing service is reported as plain text, like a decoding failure, and not as the error
  // object that a failing body produces.
  EXPECT_TRUE(answer.value.is_string());
}

}  // namespace
}  // namespace kestrova::commands
