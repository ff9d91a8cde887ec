// Watermarks, exports and reimagine end to end through the test host: a preset is created and
// previewed on a scanned picture, a group and a collection are exported with their journal and
// summary, and a generated picture from the fake cloud is kept as WebP with its row.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/crash_point.h"
#include "exports/media_exports.h"
#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "media/imaging.h"
#include "support/host_process.h"
#include "support/media_fixtures.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// The host sends binary data as a JSON array of numbers, so it is turned back into bytes element
// by element. An empty array gives an empty vector, and an element that is no number makes get
// throw.
std::vector<std::uint8_t> bytes_of(const json& array) {
  std::vector<std::uint8_t> out;
  for (const auto& b : array) out.push_back(b.get<std::uint8_t>());
  return out;
}

// Each test gets its own temporary directory, fake cloud and host process. The order of the
// members matters: media is built from dir, so dir must stand before it, and since members are
// destroyed in reverse, the host goes before the cloud it talks to and before the directory that
// holds its library.
class ExportsHostTest : public ::testing::Test {
 protected:
  // The pictures are written before add_folder, so they are there when the folder is scanned.
  // SetUp returns once both images have rows, which lets the tests look up ids and send commands
  // at once.
  void SetUp() override {
    cloud.accept_app_key("dev-key");
    fs::create_directories(media);
    test::write_jpeg(media / "big.jpg", test::noise_image(400, 300, 3, 7));
    test::write_png(media / "small.png", test::noise_image(40, 30, 4, 9));
    // Eight bytes are no playable video. No test relies on this file getting a row: the one that
    // uses it asks for the row first and goes on without it.
    test::write_file_bytes(media / "clip.mp4", {0, 0, 0, 24, 'f', 't', 'y', 'p'});
    std::map<std::string, std::string> env{{"SERVER_URL", cloud.api_url()},
                                           {"INDEX_SERVER_URL", cloud.index_url()},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""}};
    // map::insert leaves a key that is already present as it is, so a derived fixture can add
    // variables here but can't replace the three above.
    env.insert(extra_env.begin(), extra_env.end());
    host.emplace(dir.path() / "library", env);
    call("complete_onboarding");
    const json folder = call("add_folder", {{"folderPath", media.string()},
                                            {"toOptimize", false},
                                            {"detectFaces", false},
                                            {"maxSideSize", 0}});
    folder_id = folder.at("id").get<std::int64_t>();
    // The scan runs in the host while this loop polls it every 100 ms. When 60 seconds pass the
    // loop just ends, and the assertions below it report which picture has no row.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json status = call("get_queue_status");
      // An idle queue is not yet a finished scan: the images' rows are what the tests use.
      if (status["current_operation"].is_null() && status["pending_count"] == 0 && image_id("big.jpg") != 0 &&
          image_id("small.png") != 0) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an image id of
    // 0.
    ASSERT_NE(image_id("big.jpg"), 0);
    ASSERT_NE(image_id("small.png"), 0);
  }

  // Sends a command that is expected to succeed and unwraps its value. The check is an EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value. After a failed
  // command the caller therefore goes on with whatever "value" held, or with JSON null. Tests that
  // expect a refusal use host->ipc and read the whole reply.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }

  // Opens a new connection from the test process to the library the host works on, so tests can
  // read rows the host has committed and insert rows without going through a command.
  db::Db open_db() { return std::move(db::open_library_database(dir.path() / "library").value()); }

  // Gives 0 when the path has no row. SQLite numbers automatic row ids from 1, so 0 can't be
  // mistaken for an image, and SetUp uses it as "not scanned yet".
  std::int64_t image_id(const std::string& name) {
    auto conn = open_db();
    return conn.query_int64("SELECT id FROM images WHERE path = ?1", (media / name).string()).value_or(0);
  }

  std::map<std::string, std::string> extra_env;  // set by a derived fixture before SetUp
  test::TempDir dir{"kestrova-exports-host"};
  // Lies beside the "library" directory and not inside it; a picture inside the library directory
  // is refused, as a later test checks.
  fs::path media = dir.path() / "photos";
  fake_cloud::FakeCloud cloud;
  // Optional because the host may start only after SetUp has put its environment together, and
  // because the kill tests stop it with reset() to run other host processes on the same library.
  std::optional<test::HostProcess> host;
  std::int64_t folder_id = 0;
};

TEST_F(ExportsHostTest, PresetPreviewAndExportsOfAGroupAndACollection) {
  const json input = {{"name", "Signature"},      {"watermark_type", "text"}, {"text_content", "Kestrova"},
                      {"text_color", "#FF0000"},   {"mode", "tiled"},         {"position", "bottom_right"},
                      {"tile_spacing_x", 25},      {"tile_spacing_y", 25},    {"size_percent", 10},
                      {"opacity", 80},             {"rotation", 30},          {"margin_percent", 5}};
  const json preset = call("create_watermark", {{"input", input}});
  ASSERT_TRUE(preset.is_object());
  EXPECT_EQ(preset["text_content"], "Kestrova");
  // A text preset still carries the image_data key, with JSON null in it.
  EXPECT_EQ(preset["image_data"], nullptr);
  EXPECT_EQ(call("list_watermarks").size(), 1u);

  // The reply is the encoded JPEG itself. Its size must equal that of the source, 400 by 300, so a
  // picture this small is previewed without scaling.
  const json preview = call("generate_watermark_preview",
                            {{"imagePath", (media / "big.jpg").string()}, {"watermarkId", preset["id"]}});
  const auto jpeg = bytes_of(preview);
  std::uint32_t width = 0, height = 0;
  ASSERT_TRUE(imaging::jpeg_dimensions(jpeg.data(), jpeg.size(), width, height));
  EXPECT_EQ(width, 400u);
  EXPECT_EQ(height, 300u);
  // Just one preset exists at this point, so 999 names none. The command goes through host->ipc
  // because call would count the refusal as a failure.
  const json missing = host->ipc("generate_watermark_preview", {{"imagePath", (media / "big.jpg").string()},
                                                                 {"watermarkId", 999}});
  EXPECT_EQ(missing["error"]["display_message"], "Watermark not found");

  std::int64_t group = 0, collection = 0;
  {
    // The group and the collection are made straight in the database. The block ends the
    // connection's scope before the export commands run.
    auto conn = open_db();
    conn.execute("INSERT INTO groups (name, folder_id) VALUES ('Trip', ?1)", folder_id);
    group = conn.last_insert_rowid();
    conn.execute("INSERT INTO collections (name, folder_id) VALUES ('Best', ?1)", folder_id);
    collection = conn.last_insert_rowid();
    for (const char* name : {"big.jpg", "small.png"}) {
      conn.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, image_id(name));
      conn.execute("INSERT INTO collection_images (collection_id, image_id) VALUES (?1, ?2)", collection,
                   image_id(name));
    }
    const auto video = conn.query_int64("SELECT id FROM videos WHERE path = ?1", (media / "clip.mp4").string());
    // The clip joins the collection only if the scan gave it a row, so the collection may hold two
    // or three items. The line count below allows for both.
    if (video) conn.execute("INSERT INTO collection_videos (collection_id, video_id) VALUES (?1, ?2)", collection, *video);
  }

  // Two exports run through the same checks: the group with the watermark and the collection
  // without one. The watermark is held as JSON so that it can be either the preset's id or null.
  struct Case {
    const char* command;
    const char* key;
    std::int64_t id;
    json watermark;
    const char* parent;
  } cases[] = {{"materialize_group", "groupId", group, preset["id"], "_groups"},
               {"materialize_collection", "collectionId", collection, nullptr, "_collections"}};
  for (const auto& c : cases) {
    // With downloadDirectory null the export goes into the library folder itself, under _groups or
    // _collections.
    const json manifest = call(c.command, {{c.key, c.id}, {"watermarkId", c.watermark}, {"downloadDirectory", nullptr}});
    ASSERT_TRUE(manifest.is_object()) << c.command;
    const fs::path destination = manifest["destination"].get<std::string>();
    // The temporary directory may be reached through a symbolic link. The destination comes back
    // resolved, so the expected parent is resolved as well before the two are compared.
    EXPECT_EQ(destination.parent_path(), fs::canonical(media) / c.parent);
    EXPECT_EQ(manifest["failed"], 0);
    // result.json is the summary the command returned; every journal line names a file on disk.
    auto stored = media_exports::parse_export_manifest([&] {
      std::ifstream in(destination / "result.json");
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }());
    ASSERT_TRUE(stored.ok());
    // The file is parsed and turned back into JSON before the comparison, so a field lost in
    // writing or in parsing shows up as a difference from the reply.
    EXPECT_EQ(json(media_exports::to_json(stored.value())), manifest);
    std::ifstream journal(destination / "manifest.jsonl");
    std::size_t lines = 0;
    // Counts one journal line per pass; the total must match the "exported" number of the summary.
    for (std::string line; std::getline(journal, line); ++lines) {
      auto item = media_exports::parse_export_item(line);
      ASSERT_TRUE(item.ok() && item->output_path);
      EXPECT_TRUE(fs::is_regular_file(*item->output_path));
      // A watermarked picture is written as JPEG whatever its source was, so small.png becomes a
      // .jpg too. Without a watermark the extension is not checked.
      if (!c.watermark.is_null()) {
        EXPECT_EQ(fs::path(*item->output_path).extension(), ".jpg");
      }
    }
    EXPECT_EQ(lines, manifest["exported"].get<std::size_t>());
    // Both pictures must be in the journal. A third line is possible for the collection when the
    // clip was scanned.
    EXPECT_GE(lines, 2u);
    // The host's test endpoint lists what it was asked to open. The last entry belongs to the
    // export that just ended, and it must be the export's folder.
    const auto opened = json::parse(host->request(http::verb::get, "/__test/opener").body());
    EXPECT_EQ(opened.back()["target"], destination.string());
  }
}

TEST_F(ExportsHostTest, ReimagineKeepsTheGeneratedPictureAsWebpWithItsRow) {
  call("set_app_key", {{"appKey", "dev-key"}});
  // The cloud's prompt differs on purpose from the "brighter" that is sent. The listing further
  // down must show "a brighter day", which proves that the row keeps the prompt from the cloud's
  // answer and not the one from the request.
  cloud.state().reimagine_prompt = "a brighter day";
  const std::int64_t id = image_id("big.jpg");
  const json path = call("reimagine", {{"prompt", "brighter"},
                                       {"inputImagePath", (media / "big.jpg").string()},
                                       {"imageId", id},
                                       {"rewrite", true},
                                       {"reimagineAspectRatio", nullptr}});
  ASSERT_TRUE(path.is_string());
  const fs::path output = path.get<std::string>();
  // Generated pictures are sorted by source image: _reimagines, then a folder named after the
  // image's id.
  EXPECT_EQ(output.parent_path(), media / "_reimagines" / std::to_string(id));
  EXPECT_EQ(output.extension(), ".webp");
  const auto webp = test::read_file_bytes(output);
  imaging::Image decoded;
  std::string error;
  ASSERT_TRUE(imaging::decode_webp(webp.data(), webp.size(), decoded, error)) << error;
  // The source is 400 by 300, so a size of 4 by 3 shows that the file holds the generated picture
  // and not a converted copy of the source.
  EXPECT_EQ(decoded.width, 4u);
  EXPECT_EQ(decoded.height, 3u);

  const auto sent = cloud.requests_to("/api/reimagine");
  // One command makes one request. The body must pass on the null aspect ratio as null, and the
  // rewrite flag unchanged.
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["aspect_ratio"], nullptr);
  EXPECT_EQ(body["rewrite"], true);

  const json listed = call("get_reimagines", {{"folderId", folder_id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["image"]["id"], id);
  ASSERT_EQ(listed[0]["reimagines"].size(), 1u);
  EXPECT_EQ(listed[0]["reimagines"][0]["prompt"], "a brighter day");
  EXPECT_EQ(listed[0]["reimagines"][0]["image_path"], output.string());

  // Deleting works upwards from the record: the row goes, then its file, then the folder of the
  // image and _reimagines once they are empty. The source picture stays.
  call("delete_reimagine", {{"reimagineId", listed[0]["reimagines"][0]["id"]}});
  EXPECT_TRUE(call("get_reimagines", {{"folderId", folder_id}}).empty());
  EXPECT_FALSE(fs::exists(output)) << "the file goes with its record";
  EXPECT_FALSE(fs::exists(media / "_reimagines")) << "no empty folder is left beside the pictures";
  EXPECT_TRUE(fs::exists(media / "big.jpg"));

  // With no generations left the service answers 402: the user reads that the credits are used
  // up, not that the connection failed.
  {
    // The lock ends with this block, so it is released before the next command makes the host
    // contact the cloud.
    std::lock_guard lock(cloud.state().mutex);
    cloud.state().user_info["reimagines_remaining"] = 0;
  }
  const json refused = host->ipc("reimagine", {{"prompt", "brighter"},
                                               {"inputImagePath", (media / "big.jpg").string()},
                                               {"imageId", id},
                                               {"rewrite", true},
                                               {"reimagineAspectRatio", nullptr}});
  EXPECT_EQ(refused["error"]["display_message"], "No reimagine credits remaining") << refused.dump();
  EXPECT_EQ(refused["error"]["action"], "The account owner can add credits in Zelm account settings");
  // The refused request must not leave behind the folder it would have written to.
  EXPECT_FALSE(fs::exists(media / "_reimagines"));
}

// A request killed between placing its picture and writing its row leaves a picture no record
// names; the next start removes it and keeps the pictures that have their rows.
TEST_F(ExportsHostTest, AReimagineKilledAfterPlacingItsPictureLeavesNoFileWithoutARow) {
  call("set_app_key", {{"appKey", "dev-key"}});
  cloud.state().reimagine_prompt = "a brighter day";
  const std::int64_t id = image_id("big.jpg");
  const json args = {{"prompt", "brighter"},
                     {"inputImagePath", (media / "big.jpg").string()},
                     {"imageId", id},
                     {"rewrite", false},
                     {"reimagineAspectRatio", nullptr}};
  // This first request runs to its end, so its picture has a row and must survive the cleanup that
  // is tested below.
  const fs::path kept = call("reimagine", args).get<std::string>();
  const fs::path folder = media / "_reimagines" / std::to_string(id);
  // Beside it, a file of the user's that is no generated picture.
  test::write_file_bytes(folder / "notes.webp", {1, 2, 3});
  // The host is stopped first so that the next one has the library to itself.
  host.reset();

  std::map<std::string, std::string> env{{"SERVER_URL", cloud.api_url()},
                                         {"INDEX_SERVER_URL", cloud.index_url()},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""}};
  {
    auto crashing = env;
    // The variable names the step at which the process ends itself. It is set in a copy of env, so
    // the host started later runs without it.
    crashing[crash_point::kEnvironmentVariable] = "reimagine.placed";
    test::HostProcess killed(dir.path() / "library", crashing);
    try {
      (void)killed.ipc("reimagine", args);
    } catch (const std::exception&) {
      // The host ended before it answered.
    }
    // The special exit code tells the planned stop from an ordinary exit or some other crash.
    EXPECT_EQ(killed.wait_exit(60s), crash_point::kCrashPointExitCode);
  }
  // Reads the folder anew on each call, so the same lambda serves before and after the restart.
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
  };
  // The three are the kept picture, notes.webp and the one the killed request placed. Without the
  // third there would be nothing to clean up and the checks after the restart would prove nothing,
  // hence ASSERT. The single row counted next shows that the third has no record.
  ASSERT_EQ(names().size(), 3u) << "the killed request placed no picture";
  EXPECT_EQ(open_db().query_int64("SELECT COUNT(*) FROM reimagines").value_or(0), 1);

  host.emplace(dir.path() / "library", env);
  // Read right after the start, so the cleanup must be done by the time the host is up. notes.webp
  // has no row either and still stays: a missing row alone is not enough for a file to be removed.
  EXPECT_EQ(names(), (std::set<std::string>{kept.filename().string(), "notes.webp"}));
  const json listed = call("get_reimagines", {{"folderId", folder_id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["reimagines"][0]["image_path"], kept.string());
}

// The preview and reimagine commands read a picture by a path the page sends: like read_image_file
// they read one in a library folder and refuse one elsewhere or in the library directory, with its
// refusal, before any pixel leaves (reimagine would upload it).
TEST_F(ExportsHostTest, PreviewsAndReimagineReadOnlyPicturesThePageMayRead) {
  // Three commands are tried on three places, nine requests in all, of which the three for big.jpg
  // must succeed.
  call("set_app_key", {{"appKey", "dev-key"}});
  const json text_preset = {{"name", "Signature"},    {"watermark_type", "text"}, {"text_content", "K"},
                            {"text_color", nullptr},   {"mode", "position"},      {"position", "bottom_right"},
                            {"tile_spacing_x", 0},     {"tile_spacing_y", 0},     {"size_percent", 10},
                            {"opacity", 80},           {"rotation", 0},           {"margin_percent", 5}};
  const json preset = call("create_watermark", {{"input", text_preset}});
  const fs::path outside = dir.path() / "private" / "secret.jpg";
  const fs::path in_library_dir = dir.path() / "library" / "secret.jpg";
  // Both files are real JPEGs, so a refusal can't come from a missing or undecodable file; their
  // place is what differs from big.jpg.
  for (const auto& file : {outside, in_library_dir}) {
    fs::create_directories(file.parent_path());
    test::write_jpeg(file, test::noise_image(40, 30, 3, 11));
  }
  const std::int64_t id = image_id("big.jpg");
  // Each command names its path argument within a different set of arguments, so the table holds a
  // function that builds them for a given path. The lambdas capture by reference, and what they
  // capture outlives the table.
  struct Command {
    const char* name;
    std::function<json(const std::string&)> args;
  } commands[] = {
      {"generate_watermark_preview",
       [&](const std::string& path) { return json{{"imagePath", path}, {"watermarkId", preset["id"]}}; }},
      {"generate_watermark_preview_from_input",
       [&](const std::string& path) { return json{{"imagePath", path}, {"input", text_preset}}; }},
      {"reimagine",
       [&](const std::string& path) {
         return json{{"prompt", "p"},    {"inputImagePath", path},        {"imageId", id},
                     {"rewrite", false}, {"reimagineAspectRatio", nullptr}};
       }},
  };
  struct Place {
    fs::path path;
    bool readable;
  } places[] = {{outside, false}, {in_library_dir, false}, {media / "big.jpg", true}};
  for (const auto& command : commands) {
    for (const auto& place : places) {
      const json reply = host->ipc(command.name, command.args(place.path.string()));
      // Adds the command, the path and the full reply to any failure message in this pass; without
      // it a failure wouldn't say which of the nine requests it belongs to.
      SCOPED_TRACE(std::string(command.name) + " " + place.path.string() + ": " + reply.dump());
      if (place.readable) {
        EXPECT_EQ(reply.value("ok", false), true);
      } else {
        // The default is true here and false in the branch above, so a reply without "ok" fails
        // the check in either case.
        EXPECT_EQ(reply.value("ok", true), false);
        const json error = reply.value("error", json::object());
        EXPECT_EQ(error.value("display_message", ""), "Unable to read the selected image");
        EXPECT_EQ(error.value("action", ""), "Please try a different image");
      }
    }
  }
  // Three reimagine requests were sent, and a single upload means the two refused ones stopped
  // before the cloud was contacted.
  EXPECT_EQ(cloud.requests_to("/api/reimagine").size(), 1u) << "only the readable picture was uploaded";
}

// The media folder on a drive that refuses the no-replace rename and hard links (exFAT through
// a FUSE 2 driver): the generated picture and an export still land, whole, under their names.
class ExportsOnARefusingDriveTest : public ExportsHostTest {
 protected:
  // Set in the constructor because gtest calls SetUp after it, and SetUp is where the environment
  // is handed to the host.
  ExportsOnARefusingDriveTest() { extra_env["KESTROVA_TEST_REFUSED_MOVES"] = "flag-and-links"; }
};

TEST_F(ExportsOnARefusingDriveTest, ReimagineAndAGroupExportWriteTheirFiles) {
  call("set_app_key", {{"appKey", "dev-key"}});
  const std::int64_t id = image_id("big.jpg");
  const json path = host->ipc("reimagine", {{"prompt", "brighter"},
                                            {"inputImagePath", (media / "big.jpg").string()},
                                            {"imageId", id},
                                            {"rewrite", true},
                                            {"reimagineAspectRatio", nullptr}});
  // Checked with ASSERT, since the lines below take the path out of "value" and need a successful
  // reply.
  ASSERT_EQ(path.value("ok", false), true) << path.dump();
  const fs::path output = path["value"].get<std::string>();
  const auto webp = test::read_file_bytes(output);
  imaging::Image decoded;
  std::string error;
  EXPECT_TRUE(imaging::decode_webp(webp.data(), webp.size(), decoded, error)) << error;
  // The generated picture must be alone in its folder, so no temporary file of the fallback is
  // left beside it.
  for (const auto& e : fs::directory_iterator(output.parent_path())) EXPECT_EQ(e.path(), output);

  std::int64_t group = 0;
  {
    auto conn = open_db();
    conn.execute("INSERT INTO groups (name, folder_id) VALUES ('Trip', ?1)", folder_id);
    group = conn.last_insert_rowid();
    conn.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, id);
  }
  const json manifest =
      host->ipc("materialize_group", {{"groupId", group}, {"watermarkId", nullptr}, {"downloadDirectory", nullptr}});
  ASSERT_EQ(manifest.value("ok", false), true) << manifest.dump();
  const fs::path destination = manifest["value"]["destination"].get<std::string>();
  EXPECT_EQ(manifest["value"]["exported"], 1);
  EXPECT_TRUE(fs::is_regular_file(destination / "result.json"));
  // Without a watermark the export is a plain copy, so its bytes must equal those of the source.
  EXPECT_EQ(test::read_file_bytes(manifest["value"]["items"][0]["output_path"].get<std::string>()),
            test::read_file_bytes(media / "big.jpg"));
}

// A kill during an export on such a drive, at each step of putting a copy in place: no file
// under a final name is ever part of a picture, and the next start removes the temporaries.
TEST_F(ExportsOnARefusingDriveTest, AKilledExportLeavesNoPartialFileUnderAFinalName) {
  std::int64_t group = 0;
  {
    auto conn = open_db();
    conn.execute("INSERT INTO groups (name, folder_id) VALUES ('Trip', ?1)", folder_id);
    group = conn.last_insert_rowid();
    for (const char* name : {"big.jpg", "small.png"}) {
      conn.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, image_id(name));
    }
  }
  // The contents are read before the first kill. Exports without a watermark are exact copies, so
  // a finished file must equal one of these two.
  const std::vector<std::vector<std::uint8_t>> originals = {test::read_file_bytes(media / "big.jpg"),
                                                            test::read_file_bytes(media / "small.png")};
  host.reset();
  // The hosts below are started by hand, so the refusal of moves has to be set again. Both the
  // killed and the restarted host use it.
  std::map<std::string, std::string> env = {{"KESTROVA_TEST_REFUSED_MOVES", "flag-and-links"},
                                            {"SERVER_URL", cloud.api_url()},
                                            {"INDEX_SERVER_URL", cloud.index_url()},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  // Each point ends the process in the middle of the first copy's way to its name, whichever
  // way the build takes: the copy fallback of a move, or a rename of the whole temporary.
  int kills = 0;
  for (const char* point : {"file_move.created", "file_move.copied", "export.part_written", "file_place.checked"}) {
    SCOPED_TRACE(point);
    // Starts each point from an empty state, so what is found afterwards comes from this kill and
    // not from the pass before.
    fs::remove_all(media / "_groups");
    {
      auto crashing = env;
      crashing[crash_point::kEnvironmentVariable] = point;
      test::HostProcess killed(dir.path() / "library", crashing);
      // Stays false when the connection ends before a reply. That is how the loop tells a killed
      // export from one that never met the point and finished.
      bool answered = false;
      try {
        answered = killed
                       .ipc("materialize_group",
                            {{"groupId", group}, {"watermarkId", nullptr}, {"downloadDirectory", nullptr}})
                       .contains("ok");
      } catch (const std::exception&) {
        // The host ended before it answered.
      }
      // A build whose export never passes the point finishes it.
      if (!answered) {
        EXPECT_EQ(killed.wait_exit(60s), crash_point::kCrashPointExitCode);
        ++kills;
      }
    }
    ASSERT_TRUE(fs::is_directory(media / "_groups"));
    // Temporaries are allowed at this stage. They are counted for the failure message after the
    // restart, which then tells how many there were.
    std::size_t parts = 0;
    for (const auto& entry : fs::recursive_directory_iterator(media / "_groups")) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".part")) {
        ++parts;
        continue;
      }
      // These two are the export's own records, so they are not compared with the pictures.
      if (name == "manifest.jsonl" || name == "result.json") continue;
      const auto bytes = test::read_file_bytes(entry.path());
      // A copy that was cut short equals neither original, so a partial file under a final name
      // fails here. The message gives its size.
      EXPECT_TRUE(bytes == originals[0] || bytes == originals[1]) << name << " holds " << bytes.size() << " bytes";
    }
    // The next start removes the temporaries of the export folders.
    { test::HostProcess restarted(dir.path() / "library", env); }
    for (const auto& entry : fs::recursive_directory_iterator(media / "_groups")) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path() << " (" << parts << " before)";
    }
  }
  // Guards the loop itself: if no point were reached, every export would finish and the checks
  // above would pass without a single kill. The number has to be adapted when the way a copy is
  // put in place changes.
  EXPECT_EQ(kills, 2) << "two of the points lie on the way this build takes";
}

}  // namespace
}  // namespace kestrova
