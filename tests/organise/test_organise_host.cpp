// Groups, collections and favourites through the test host: a keyword brings matching images
// into a group once ExtendGroups has run and removing it takes them out again; images added to a
// collection and to the favourites list per folder; a group exports through materialize_group.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "fake_cloud/fake_cloud.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/paths.h"

namespace kestrova {
namespace {

using fake_cloud::RecordedRequest;
using fake_cloud::Reply;
using nlohmann::json;
// The stored image vectors and the faked keyword embedding are both built at this one length, so
// the two sides can be compared.
constexpr std::size_t kDim = 1152;

// Vectors on the same axis are identical and those on different axes are orthogonal, so a match is
// either perfect or absent and no check hangs on a value near a threshold. The index must stay
// below kDim, since the write to the element is unchecked.
std::vector<float> axis(std::size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// The host is not started by SetUp: each test first writes its rows straight into the library
// database, then emplaces the host on that directory and talks to it only through ipc calls. The
// fake cloud is ready before either step.
class OrganiseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before a test body opens the database, because the first test inserts into the vector
    // table itself.
    ASSERT_TRUE(db::register_vector_extension());
    // The same key that the first test hands to the host with set_app_key.
    cloud.accept_app_key("dev-key");
    // Every keyword embeds to axis 0.
    cloud.route("POST", "/api/embeddings",
                [](const RecordedRequest&) { return Reply::json(200, {{"result", {axis(0)}}}); });
  }
  void TearDown() override {
    // The log is printed only for a failed test. Fixture members are destroyed after TearDown, so
    // the library directory object is still alive here.
    if (!HasFailure()) return;
    std::ifstream log(library.path() / "xdg" / "com.lumenfold.client.app" / "logs" / "app.log");
    std::cerr << "--- host log ---\n" << log.rdbuf() << "--- end of host log ---\n";
  }
  // Unwraps the reply envelope. A reply without "ok" counts as a failure, but the check is
  // non-fatal: the caller then carries on with whatever "value" held, or null if there was none,
  // which is also what a successful command without a result yields.
  json ok(const std::string& cmd, const json& args) {
    const json reply = host->ipc(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << reply.dump();
    return reply.value("value", json());
  }
  // A set makes comparisons independent of the order of the listing; a record without an id throws
  // rather than being passed over.
  std::set<std::int64_t> ids(const json& records) {
    std::set<std::int64_t> out;
    for (const auto& r : records) out.insert(r.at("id").get<std::int64_t>());
    return out;
  }
  // The group's members once the queue has run the extension (or the time is up).
  std::set<std::int64_t> members_when(std::int64_t group, std::int64_t folder, const std::set<std::int64_t>& want) {
    std::set<std::int64_t> got;
    // 300 rounds with 50 ms of sleep give the queue about 15 seconds, plus the time of the calls.
    // An empty wanted set is met at once by a group that has no members yet, so waiting for one
    // proves something only after members were seen.
    for (int i = 0; i < 300; ++i) {
      got = ids(ok("get_group_images", {{"groupId", group}, {"folderId", folder}, {"limit", -1}, {"offset", 0}}));
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On a timeout this is the last listing seen, which is why callers compare the result with the
    // wanted set again.
    return got;
  }

  // Members are destroyed in reverse order, so the host goes first, while both directories and the
  // cloud it was pointed at still exist.
  fake_cloud::FakeCloud cloud;
  test::TempDir library{"kestrova-organise-host"};
  test::TempDir photos{"kestrova-organise-photos"};
  std::optional<test::HostProcess> host;
};

TEST_F(OrganiseHostTest, GroupsCollectionsAndFavouritesEndToEnd) {
  std::int64_t folder = 0, other = 0;
  std::vector<std::int64_t> cats, dogs;
  {
    // The enclosing block closes this connection before the host is started on the same library.
    db::Db db = std::move(db::open_library_database(library.path()).value());
    db.execute("INSERT INTO folders (path) VALUES (?1)", photos.path().string());
    folder = db.last_insert_rowid();
    // A second folder that exists only as a row, used to show that counts and favourites stay
    // within their own folder.
    db.execute("INSERT INTO folders (path) VALUES ('/elsewhere')");
    other = db.last_insert_rowid();
    for (int i = 0; i < 4; ++i) {
      const auto path = photos.path() / fmt::format("{}.jpg", i);
      // The temporary stream closes at the end of this statement, so the size and times read by
      // stat below are final.
      std::ofstream(path) << "not really a jpeg " << i;
      db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, 1)",
                 path.string(), folder);
      const auto id = db.last_insert_rowid();
      // The file's stamp as the indexer records it, so the host's start-up scan takes the row as
      // read (its made-up hash would otherwise make it an edited picture, whose vector goes).
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Times are stored as whole nanoseconds: 2 s and 5 ns become 2,000,000,005. The cast comes
      // before the multiplication so that the product is computed in 64 bits.
      db.execute("UPDATE images SET file_size = ?1, file_mtime_ns = ?2, file_device = ?3, file_inode = ?4, "
                 "file_ctime_ns = ?5 WHERE id = ?6",
                 static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, id);
      // The vector row shares the image's id. Images 0 and 1 lie on axis 0, exactly where the
      // cloud puts each keyword, while 2 and 3 lie on axis 1 and have nothing in common with it.
      db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
          .bind(1, id).bind_blob(2, db::vector_blob(axis(i < 2 ? 0 : 1))).run();
      (i < 2 ? cats : dogs).push_back(id);
    }
    db.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES ('/elsewhere/x.jpg', ?1, 'h', 1, 1)", other);
  }
  // The environment sends the host's server and index traffic to the fake cloud, so the embedding
  // route set in SetUp answers it.
  host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                   {"INDEX_SERVER_URL", cloud.index_url()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ok("complete_onboarding", json::object());
  ok("set_app_key", {{"appKey", "dev-key"}});

  // Groups: create, add a keyword, the cats join; remove it, they leave.
  EXPECT_TRUE(ok("create_group", {{"folderId", folder}, {"name", " Cats "}}).is_null());
  // Creating a group returns null, so its id has to be taken from the listing.
  json groups = ok("list_groups", {{"folderId", folder}});
  ASSERT_EQ(groups.size(), 1u);
  const auto group = groups[0]["id"].get<std::int64_t>();
  // Stored without the spaces that surrounded the name in the request.
  EXPECT_EQ(groups[0]["name"], "Cats");
  ok("add_group_keyword", {{"groupId", group}, {"keyword", "cat"}});
  EXPECT_EQ(members_when(group, folder, {cats[0], cats[1]}), (std::set<std::int64_t>{cats[0], cats[1]}));
  // Listed again because the earlier copy predates the keyword; the keyword's id is needed for the
  // removal further down.
  groups = ok("list_groups", {{"folderId", folder}});
  ASSERT_EQ(groups[0]["keywords"].size(), 1u);
  EXPECT_EQ(groups[0]["image_count"], 2);
  // Four images in the folder less the two cats. The image in the other folder is ungrouped too
  // but must not be counted.
  EXPECT_EQ(ok("get_ungrouped_image_count", {{"folderId", folder}}), 2);

  // Export through the shared export while the cats are members.
  const json exported = ok("materialize_group", {{"groupId", group}});
  // The export lands inside the photo folder itself. The reply serves only as the failure message.
  EXPECT_TRUE(std::filesystem::is_directory(photos.path() / "_groups")) << exported.dump();

  ok("remove_group_keyword", {{"keywordId", groups[0]["keywords"][0]["id"]}});
  // The cats were confirmed as members above, so an empty group here is a real change and not a
  // queue that has yet to run.
  EXPECT_EQ(members_when(group, folder, {}), std::set<std::int64_t>{});

  // A blank group name is refused with words that say so and creates nothing.
  const json refused = host->ipc("create_group", {{"folderId", folder}, {"name", "   "}});
  // Sent with a plain ipc call, since ok() would record the expected refusal as a test failure.
  EXPECT_EQ(refused["error"].value("display_message", ""), "A group name cannot be empty") << refused.dump();
  EXPECT_EQ(ok("list_groups", {{"folderId", folder}}).size(), 1u);

  // Collections and favourites.
  ok("create_collection", {{"folderId", folder}, {"name", "Best"}});
  const json collections = ok("list_collections", {{"folderId", folder}, {"loadImages", true}, {"limit", 10}, {"offset", 0}});
  ASSERT_EQ(collections.size(), 1u);
  const auto collection = collections[0]["id"].get<std::int64_t>();
  ok("add_image_to_collection", {{"collectionId", collection}, {"imageId", dogs[0]}});
  const json listed = ok("list_collections", {{"folderId", folder}, {"loadImages", true}, {"limit", 10}, {"offset", 0}});
  EXPECT_EQ(ids(listed[0]["images"]), std::set<std::int64_t>{dogs[0]});
  // The five images inserted above are the only ones, so an id 100 past the first dog belongs to
  // no image.
  const json foreign = host->ipc("add_image_to_collection", {{"collectionId", collection}, {"imageId", dogs[0] + 100}});
  EXPECT_EQ(foreign["error"].value("display_message", ""), "Unable to update collection");

  ok("add_image_to_favorites", {{"imageId", cats[1]}});
  // Adding the same favourite twice must succeed both times, and the single delete below must
  // leave the list empty.
  ok("add_image_to_favorites", {{"imageId", cats[1]}});
  EXPECT_EQ(ids(ok("get_favorite_images", {{"folderId", folder}, {"offset", 0}, {"limit", 36}})),
            std::set<std::int64_t>{cats[1]});
  EXPECT_TRUE(ok("get_favorite_images", {{"folderId", other}, {"offset", 0}, {"limit", 36}}).empty());
  ok("delete_image_from_favorites", {{"imageId", cats[1]}});
  EXPECT_TRUE(ok("get_favorite_images", {{"folderId", folder}, {"offset", 0}, {"limit", 36}}).empty());
}

// Collection, group and watermark names are capped as folder names are: 200 characters after
// trimming (counted as characters, not bytes), refused past it with the command's own text and
// nothing stored, where a name of megabytes was accepted and then carried by every listing.
TEST_F(OrganiseHostTest, NamesPastTheFolderNameCapAreRefused) {
  std::int64_t folder = 0;
  {
    db::Db db = std::move(db::open_library_database(library.path()).value());
    db.execute("INSERT INTO folders (path) VALUES (?1)", photos.path().string());
    folder = db.last_insert_rowid();
  }
  host.emplace(library.path(), std::map<std::string, std::string>{{"SERVER_URL", cloud.api_url()},
                                                                   {"INDEX_SERVER_URL", cloud.index_url()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ok("complete_onboarding", json::object());
  // Gives rename_group an existing group to work on.
  ok("create_group", {{"folderId", folder}, {"name", "Trip"}});
  const auto group = ok("list_groups", {{"folderId", folder}})[0]["id"].get<std::int64_t>();
  // Builds a complete preset in which only the name varies, so a refusal can be put down to the
  // name.
  auto preset = [](const std::string& name) {
    return json{{"name", name},          {"watermark_type", "text"}, {"text_content", "K"}, {"text_color", nullptr},
                {"mode", "position"},    {"position", "bottom_right"}, {"tile_spacing_x", 0}, {"tile_spacing_y", 0},
                {"size_percent", 10},    {"opacity", 80},           {"rotation", 0},      {"margin_percent", 5}};
  };
  const auto watermark = ok("create_watermark", {{"input", preset("Mark")}})["id"].get<std::int64_t>();

  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  struct Name {
    std::string text;
    bool fits;
  } names[] = {
      {"  " + accented + "  ", true},  // 400 bytes, 200 characters once trimmed
      {accented + "é", false},
      {std::string(1 << 20, 'n'), false},
  };
  // Each command wraps the name in its own arguments. The lambdas capture the ids by reference,
  // and those locals outlive the loop.
  struct Command {
    const char* name;
    std::function<json(const std::string&)> args;
    const char* refusal;
    const char* hint;
  } commands[] = {
      {"create_collection", [&](const std::string& n) { return json{{"folderId", folder}, {"name", n}}; },
       "Collection names must contain at most 200 characters", "Choose a shorter collection name"},
      {"create_group", [&](const std::string& n) { return json{{"folderId", folder}, {"name", n}}; },
       "Group names must contain at most 200 characters", "Choose a shorter group name"},
      {"rename_group", [&](const std::string& n) { return json{{"groupId", group}, {"name", n}}; },
       "Group names must contain at most 200 characters", "Choose a shorter group name"},
      {"create_watermark", [&](const std::string& n) { return json{{"input", preset(n)}}; },
       "Watermark names must contain at most 200 characters", "Choose a shorter watermark name"},
      {"update_watermark", [&](const std::string& n) { return json{{"watermarkId", watermark}, {"input", preset(n)}}; },
       "Watermark names must contain at most 200 characters", "Choose a shorter watermark name"},
  };
  // Five commands with three names each, in table order. The fitting name is given to create_group
  // and then to rename_group, so the host has to accept two groups of one name in the same folder.
  for (const auto& command : commands) {
    for (const auto& name : names) {
      // Traces the size, not the text, which keeps the megabyte name out of failure messages.
      SCOPED_TRACE(fmt::format("{} with {} bytes", command.name, name.text.size()));
      const json reply = host->ipc(command.name, command.args(name.text));
      if (name.fits) {
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump().substr(0, 300);
        continue;
      }
      // The default is true here, so a reply that lacks "ok" fails the check instead of passing as
      // a refusal.
      EXPECT_EQ(reply.value("ok", true), false);
      const json error = reply.value("error", json::object());
      EXPECT_EQ(error.value("display_message", ""), command.refusal);
      EXPECT_EQ(error.value("action", ""), command.hint);
    }
  }
  // Only names that fit were stored (a preset keeps its name untrimmed).
  std::size_t longest = 0;
  const json collections =
      ok("list_collections", {{"folderId", folder}, {"loadImages", false}, {"limit", 10}, {"offset", 0}});
  // Every listing must have rows, otherwise an empty one would add nothing to the maximum and go
  // unnoticed.
  for (const json& listed : {collections, ok("list_groups", {{"folderId", folder}}), ok("list_watermarks", json::object())}) {
    ASSERT_FALSE(listed.empty());
    for (const auto& row : listed) longest = std::max(longest, row["name"].get<std::string>().size());
  }
  // The maximum is in bytes: the preset name with its four spaces is 404, while the trimmed names
  // come to 400.
  EXPECT_EQ(longest, names[0].text.size());
}

}  // namespace
}  // namespace kestrova
