// The action table of `onedrive_request`: argument checks before any request, the cache options,
// the order of "add", the local facts of "status", the browse query and the vault record of
// "disconnect".
#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/vault.h"
#include "library/db.h"
#include "onedrive/commands.h"
#include "support/cloud_env.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;

class CommandsTest : public ::testing::Test {
 protected:
  // The fake has to know the key before actions send requests under it. Opening the database here
  // makes a test stop in the set-up if the library cannot be opened at all.
  void SetUp() override {
    env.cloud.accept_app_key("dev-key");
    ASSERT_TRUE(api::store_app_key("dev-key").ok());
    auto opened = db::open_library_database(library());
    ASSERT_TRUE(opened.ok());
  }
  std::filesystem::path library() const { return env.dir.path(); }
  // Returns the error text of an action that must fail. If the action succeeds, the empty string
  // is returned, so the caller's comparison fails as well and error() is not called on a success.
  std::string failure(const std::string& action, const json& args) {
    auto done = dispatch_onedrive_action(library(), action, args);
    EXPECT_FALSE(done.ok()) << action << " " << args.dump();
    return done.ok() ? std::string() : done.error().message();
  }
  // Opens its own connection for each query, so it sees what the action has committed. The result
  // is -1 when the query yields no value, which cannot be mistaken for a count of zero.
  std::int64_t count(const std::string& sql) {
    auto opened = db::open_library_database(library());
    return opened.value().query_int64(sql).value_or(-1);
  }
  test::CloudEnv env;
};

TEST_F(CommandsTest, ArgumentChecksFailBeforeAnyRequest) {
  // "Status" differs from the real action only by its capital letter, so names are matched
  // exactly. The text "true" does not count as a boolean and reads as an absent option. The limits
  // 0 and 10241 lie just outside the accepted range of 1 to 10240.
  struct Case {
    const char* action;
    json args;
    const char* message;
  } cases[] = {
      {"Status", json::object(), "Unknown OneDrive action"},
      {"teleport", json::object(), "Unknown OneDrive action"},
      {"cache", {{"retain_originals", true}}, "Missing source"},
      {"cache", {{"source_id", "s"}, {"retain_originals", "true"}}, "Missing cache option"},
      {"cache", {{"source_id", "s"}, {"retain_originals", true}, {"limit_gib", 0}}, "Cache limit must be between 1 and 10240 GiB"},
      {"cache", {{"source_id", "s"}, {"retain_originals", true}, {"limit_gib", -1}}, "Cache limit must be between 1 and 10240 GiB"},
      {"cache", {{"source_id", "s"}, {"retain_originals", true}, {"limit_gib", 10241}}, "Cache limit must be between 1 and 10240 GiB"},
      {"download", {{"destination", "/tmp/x"}}, "Missing asset ID"},
      {"download", {{"asset_id", "a"}}, "Choose a download destination"},
      {"playback_close", json::object(), "Missing playback session"},
      {"command_status", json::object(), "Missing command ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.action, c.args), c.message) << c.action << " " << c.args.dump();
  EXPECT_EQ(env.cloud.requests().size(), 0u);

  // "playback" checks the session before the asset.
  auto playback = onedrive_request(library(), "playback", json::object());
  ASSERT_FALSE(playback.ok());
  // Both the session and the asset are absent, so the message shows which is checked first. This
  // call goes through onedrive_request, which adds the method name and the suggested action to the
  // plain error of the dispatcher.
  EXPECT_EQ(playback.error().display_message, "Missing playback session");
  EXPECT_EQ(playback.error().method_name, "onedrive_request");
  EXPECT_EQ(playback.error().action, "Try again");
}

TEST_F(CommandsTest, CacheLimitsAreStoredInBytes) {
  // A limit that is absent, fractional, text or too large for a signed 64-bit integer falls back
  // to 20 GiB, which is 20 * 2^30 = 21474836480 bytes, and is not refused as 0 or 10241 are. The
  // shifts start from a 64-bit value because 10240 * 2^30 does not fit in an int.
  const std::pair<json, std::int64_t> cases[] = {
      {json(nullptr), 21474836480}, {json(2.5), 21474836480}, {json("5"), 21474836480},
      {json(18446744073709551615ULL), 21474836480}, {json(10240), std::int64_t{10240} << 30}, {json(1), std::int64_t{1} << 30},
  };
  for (const auto& [limit, bytes] : cases) {
    json args = {{"source_id", "s1"}, {"retain_originals", true}};
    // The null case stands for an argument that is left out; no null is sent. Every pass uses the
    // source s1, so the last two cases also show a new limit replacing the stored one.
    if (!limit.is_null()) args["limit_gib"] = limit;
    auto done = dispatch_onedrive_action(library(), "cache", args);
    ASSERT_TRUE(done.ok()) << limit.dump() << ": " << done.error().message();
    EXPECT_EQ(done.value(), (json{{"updated", true}}));
    EXPECT_EQ(count("SELECT max_bytes FROM cloud_source_cache WHERE source_id='s1' AND retain_originals=1"), bytes)
        << limit.dump();
  }
}

TEST_F(CommandsTest, AddCreatesTheSourceThenChecksTheLimitBeforeAnyLocalWrite) {
  {
    // The fake's state is shared with the code that answers requests, so it is changed under its
    // mutex. The block releases the lock before the action below sends anything.
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.add_folder("f1", "Trip", "root");
    env.cloud.state().onedrive.add_folder("f2", "Work", "root");
  }
  EXPECT_EQ(failure("add", {{"drive", "drive-1"}, {"item", "f1"}, {"limit_gib", 0}}),
            "Cache limit must be between 1 and 10240 GiB");
  // The limit is checked only after the service has created the source, so one request is on
  // record despite the failure. On the local side nothing has happened yet: no pull, no cache row
  // and no setting.
  EXPECT_EQ(env.cloud.count("/providers/onedrive/sources"), 1u);
  EXPECT_EQ(env.cloud.count("/sync/pull"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_source_cache"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key='cloud_sources_enabled'"), 0);

  // The reply has status 200 but no source_id. Without the id there is nothing to store cache
  // options under, so the action stops there.
  env.cloud.script("POST", "/providers/onedrive/sources", fake_cloud::Reply::json(200, {{"ok", true}}));
  EXPECT_EQ(failure("add", {{"drive", "drive-1"}, {"item", "f1"}}), "Missing cloud source");

  // The sources the failed adds created come down with the pull too; folder names are unique, so
  // this one is another folder.
  env.cloud.script("POST", "/providers/onedrive/sources", fake_cloud::Reply::json(200, {{"source_id", "src-9"}}));
  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.sources.clear();
    env.cloud.state().onedrive.log.clear();
    // The scripted reply answers in place of the fake's own handler, which would have created the
    // source. It is put in by hand so that the pull has a "Work" folder to bring down.
    env.cloud.state().onedrive.add_source("f2", true, "remote");
  }
  auto added = dispatch_onedrive_action(library(), "add", {{"drive", "drive-1"}, {"item", "f2"}, {"detect_faces", true}});
  ASSERT_TRUE(added.ok()) << added.error().message();
  const auto sent = env.cloud.requests_to("/providers/onedrive/sources").back();
  // The inference mode is sent although the caller did not give one, and the cache options are not
  // sent, since they are kept locally.
  EXPECT_EQ(json::parse(sent.body),
            (json{{"drive", "drive-1"}, {"item", "f2"}, {"detect_faces", true}, {"inference_mode", "remote"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name='Work'"), 1);
  // The cache row is filed under the id from the service's reply, with the 20 GiB default because
  // no limit was given.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_source_cache WHERE source_id='src-9' AND max_bytes=21474836480"), 1);
  EXPECT_EQ(count("SELECT value='true' FROM app_settings WHERE key='cloud_sources_enabled'"), 1);
}

TEST_F(CommandsTest, StatusAddsLocalFactsOrPassesTheAnswerThrough) {
  env.cloud.script("GET", "/providers/onedrive/status",
                   fake_cloud::Reply::json(200, {{"connected", true}, {"sources", {{{"source_id", "new"}, {"name", "N"}}}}}));
  auto status = dispatch_onedrive_action(library(), "status", json::object());
  ASSERT_TRUE(status.ok());
  // The library has no folder or cache row for this source, so the added facts are the defaults:
  // no folder, originals not retained, 20 GiB and nothing cached. The fields from the service are
  // kept beside them.
  EXPECT_EQ(status.value()["sources"][0],
            (json{{"source_id", "new"}, {"name", "N"}, {"folder_id", nullptr}, {"retain_originals", false},
                  {"max_bytes", 21474836480}, {"cached_bytes", 0}}));

  env.cloud.script("GET", "/providers/onedrive/status", fake_cloud::Reply::json(200, {{"connected", false}}));
  auto plain = dispatch_onedrive_action(library(), "status", json::object());
  ASSERT_TRUE(plain.ok());
  // An answer without a sources list has nothing to add facts to and comes back unchanged.
  EXPECT_EQ(plain.value(), (json{{"connected", false}}));

  // The id is a number where text is required. One such entry fails the whole status; it is not
  // skipped.
  env.cloud.script("GET", "/providers/onedrive/status", fake_cloud::Reply::json(200, {{"sources", {{{"source_id", 7}}}}}));
  EXPECT_EQ(failure("status", json::object()), "Invalid OneDrive source");
}

TEST_F(CommandsTest, BrowseSendsOnlyTextArgumentsFormEncoded) {
  // The drive is a number and is dropped without an error. In the item the space becomes "+" and
  // the "&" becomes "%26", as a bare "&" would start a new parameter. Without arguments the "?"
  // still ends the target.
  for (const auto& args : {json{{"drive", 5}, {"item", "a b&c"}}, json::object()}) {
    env.cloud.clear_requests();
    ASSERT_TRUE(dispatch_onedrive_action(library(), "browse", args).ok());
    const auto sent = env.cloud.requests_to("/providers/onedrive/browse");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, args.empty() ? "/providers/onedrive/browse?" : "/providers/onedrive/browse?item=a+b%26c");
  }
}

TEST_F(CommandsTest, DisconnectDeletesTheOneDriveSessionRecord) {
  // The record is written directly so that the disconnect has something to delete. Reading it
  // afterwards succeeds without a value, which tells a deleted record from a vault that cannot be
  // read.
  ASSERT_TRUE(vault::write_vault_record(kOneDriveSessionRecord, "session").ok());
  auto done = dispatch_onedrive_action(library(), "disconnect", json::object());
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto record = vault::read_vault_record(kOneDriveSessionRecord);
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(record.value().has_value());
  EXPECT_EQ(env.cloud.count("/providers/onedrive/disconnect"), 1u);
}

}  // namespace
}  // namespace kestrova
