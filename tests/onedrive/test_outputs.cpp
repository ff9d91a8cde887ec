// Generated outputs of a OneDrive library: the paged listing with its mirror, prune and offline
// fallback, hiding, the byte-exact multipart upload and the refresh after it.
#include "cloud/network.h"
#include "onedrive/outputs.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using fake_cloud::Reply;

// Tests call the library's output functions against a fake cloud account and then check both ends:
// the requests the fake recorded and the rows left in cloud_output_cache. State comes from two
// sides, since add_outputs and with_account change what the provider knows, while cache_row writes
// a row the provider has never heard of. Request counts are only meaningful after
// env.cloud.clear_requests(), because setup and earlier calls are recorded too.
class OutputsTest : public test::OneDriveLibraryTest {
 protected:
  // A fixed uuid source left behind by one test would give later uploads the same boundary, which
  // UploadRecordsTheOutputRefreshesAndPulls rejects.
  void TearDown() override { set_onedrive_uuid_source({}); }

  // `count` stored outputs of `origin` (ids out-000001, …), as the provider lists them.
  void add_outputs(const std::string& origin, int count, const std::string& purpose = "reimagine") {
    // Prompts count from 0 while ids count from 1, so out-000001 carries "prompt 0".
    with_account([&](fake_cloud::OneDriveAccount& account) {
      for (int i = 0; i < count; ++i) account.add_output(origin, "prompt " + std::to_string(i), purpose, "img");
    });
  }
  std::vector<fake_cloud::RecordedRequest> listings() {
    std::vector<fake_cloud::RecordedRequest> out;
    // Listing and uploading share this path, so the method is what tells a page request from an
    // upload.
    for (const auto& r : env.cloud.requests_to("/providers/onedrive/outputs")) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }
  // `where` is pasted into the SQL as it stands, so callers quote their own values; the default
  // "1" is true for each row and counts the whole table.
  std::int64_t cached(const std::string& where = "1") {
    return value("SELECT COUNT(*) FROM cloud_output_cache WHERE " + where);
  }
  void cache_row(const std::string& request_id, const std::string& origin, const std::string& purpose) {
    // The row goes in through the library's own function instead of a raw INSERT, and its prompt
    // is "old" so that it can be told from a listed one.
    auto cached = cache_onedrive_output(db(), request_id, origin, source_id, purpose, "old",
                                        json{{"asset_id", "asset-" + request_id},
                                             {"filename", request_id + ".webp"},
                                             {"mime_type", "image/webp"},
                                             {"fingerprint", "fp"}});
    // ASSERT_ returns from this helper only: the calling test records the failure and carries on.
    ASSERT_TRUE(cached.ok()) << cached.error().full_text();
  }
  // The request id is always "req-1", which lets a test predict the stored row; tests that store
  // several outputs call save_onedrive_output themselves with an id for each.
  Outcome<json> upload(std::string_view bytes, const std::string& purpose = "reimagine") {
    return save_onedrive_output(env.dir.path(), "a1", purpose, "a prompt", bytes, "req-1");
  }
  // Arms one failing reply, after which the fake answers normally. The failure can leave the
  // client backing off, so tests that go on sending call network::reset_backoff_for_tests() first.
  void fail_next(int status) {
    with_account([status](auto& account) {
      account.faults.status = status;
      account.faults.status_count = 1;
    });
  }
  std::vector<fake_cloud::RecordedRequest> uploads() {
    std::vector<fake_cloud::RecordedRequest> out;
    for (const auto& r : env.cloud.requests_to("/providers/onedrive/outputs")) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

TEST_F(OutputsTest, ListingAsksAgainOnlyAfterAFullPage) {
  // A page holds 100 outputs. With 99 the short page already proves the end; with exactly 100 the
  // listing can't know and sends a second request, which comes back empty; with 150 that second
  // request brings the other 50.
  struct Case {
    int outputs;
    std::vector<std::string> afters;  // the cursor of each request
  } cases[] = {
      {0, {""}},
      {99, {""}},
      {100, {"", "out-000100"}},
      {150, {"", "out-000100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs);
    // Only the provider is emptied, not the cache. Ids start again at out-000001, so going from 99
    // to 100 outputs updates 99 rows in place and adds one, which leaves 100 rows and not 199.
    with_account([](auto& account) { account.outputs.clear(); });
    add_outputs("a1", c.outputs);
    env.cloud.clear_requests();
    auto listed = list_onedrive_outputs(db(), source_id);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    auto requests = listings();
    ASSERT_EQ(requests.size(), c.afters.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].query, "source_id=" + source_id + "&after=" + c.afters[i]);
    }
    // The first page sends `after` with an empty value instead of leaving the parameter out.
    EXPECT_TRUE(requests.front().target.ends_with("&after="));
    EXPECT_EQ(cached("purpose='reimagine'"), c.outputs);
    if (c.outputs == 0) {
      EXPECT_TRUE(listed->empty());
      continue;
    }
    // One group (the image a1), outputs in ascending cache id, listed as their negation.
    ASSERT_EQ(listed->size(), 1u);
    const auto& group = listed->front();
    EXPECT_EQ(group.image.id, image("a1"));
    EXPECT_EQ(group.image.path, "zelm-cloud://a1/one.jpg");
    ASSERT_EQ(group.reimagines.size(), static_cast<std::size_t>(c.outputs));
    // Cache ids 1, 2, 3 are listed as -1, -2, -3, so ascending cache order shows up as strictly
    // falling ids.
    for (std::size_t i = 1; i < group.reimagines.size(); ++i) {
      EXPECT_LT(group.reimagines[i].id, group.reimagines[i - 1].id);
    }
    const auto first_row = value("SELECT MIN(id) FROM cloud_output_cache");
    EXPECT_EQ(group.reimagines.front().id, -first_row);
    EXPECT_EQ(group.reimagines.front().image_id, image("a1"));
    EXPECT_EQ(group.reimagines.front().prompt, "prompt 0");
  }
}

// The cursor is an id of the service's choosing: inserted verbatim, an id holding
// "&source_id=…" would list another source's outputs under this one.
TEST_F(OutputsTest, SourceAndCursorAreFormEncoded) {
  std::string other;
  with_account([&](auto& account) {
    account.add_folder("f-other", "Other", account.root, {file("b1", "b.jpg")});
    other = account.add_source("f-other", false, "remote");
  });
  pull_all();
  add_outputs("a1", 99);
  // The crafted id is the 100th output of the source: it fills the page exactly, which makes it
  // the cursor of the second request. The three outputs of b1 belong to the other source and would
  // turn up in the cache if the cursor could change source_id.
  with_account([&](auto& account) {
    account.add_output("a1", "last", "reimagine", "img", "z&source_id=" + other);
    for (int i = 0; i < 3; ++i) account.add_output("b1", "other", "reimagine", "img");
  });
  env.cloud.clear_requests();
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  auto requests = listings();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query, "source_id=" + source_id + "&after=z%26source_id%3D" + other);
  EXPECT_EQ(cached("source_id='" + source_id + "'"), 100);
  EXPECT_EQ(cached("origin_id='b1'"), 0);

  env.cloud.clear_requests();
  auto spaced = list_onedrive_outputs(db(), "my src&x=1");
  ASSERT_TRUE(spaced.ok()) << spaced.error().full_text();
  ASSERT_EQ(listings().size(), 1u);
  // Form encoding turns the space into "+", "&" into %26 and "=" into %3D, so the whole id stays
  // one value.
  EXPECT_EQ(listings()[0].query, "source_id=my+src%26x%3D1&after=");
}

// A service that ignores the cursor would be asked for the same full page forever, holding the
// caller's connection: the listing stops and keeps every cached row.
TEST_F(OutputsTest, AFullPageThatDoesNotMoveTheCursorEndsTheListing) {
  add_outputs("a1", 120);
  ASSERT_TRUE(list_onedrive_outputs(db(), source_id).ok());
  // The service doesn't list this row, so a listing that ran to its end would prune it. Its
  // survival shows that a listing that fails midway skips the prune.
  cache_row("gone-at-service", "a1", "reimagine");
  with_account([](auto& account) { account.output_knobs.ignore_after = true; });
  env.cloud.clear_requests();
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), kInvalidOutputListText);
  // The first page moves the cursor to its last id; the second is the same page and ends on that
  // same id, so no third request follows.
  EXPECT_EQ(listings().size(), 2u);
  EXPECT_EQ(cached("request_id='gone-at-service'"), 1);
}

TEST_F(OutputsTest, PruneDropsOnlyUnlistedReimagineRowsOfTheSource) {
  // The service has no outputs at all, so both rows are missing from its answer, and only their
  // purpose decides which one goes.
  cache_row("stale", "a1", "reimagine");
  cache_row("stamp", "a1", "watermark");
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(cached("request_id='stale'"), 0);
  EXPECT_EQ(cached("request_id='stamp'"), 1);
}

TEST_F(OutputsTest, UnreachableServiceAnswersFromTheCacheOtherFailuresAreErrors) {
  struct Case {
    const char* name;
    int status;
    bool reset;
    std::optional<std::string> error;  // none: the cached list is answered
  } cases[] = {
      {"503", 503, false, std::nullopt},
      {"429", 429, false, std::nullopt},
      {"connection reset", 0, true, std::nullopt},
      {"401", 401, false, "Reconnect your Zelm account"},
      {"404", 404, false, std::string(kRequestFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the failure of one case could hold back the request of the next, which
    // would then be answered without its own fault being met.
    network::reset_backoff_for_tests();
    db().execute("DELETE FROM cloud_output_cache");
    cache_row("kept-1", "a1", "reimagine");
    cache_row("kept-2", "a2", "reimagine");
    with_account([&](auto& account) {
      account.faults.status = c.status;
      // A case uses one kind of fault: a status of 0 arms no failing reply and leaves the work to
      // reset_count, which drops one connection.
      account.faults.status_count = c.status ? 1 : 0;
      account.faults.reset_count = c.reset ? 1 : 0;
    });
    auto listed = list_onedrive_outputs(db(), source_id);
    EXPECT_EQ(cached(), 2);  // nothing pruned either way
    if (c.error) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).image.id, image("a1"));
    EXPECT_EQ(listed->at(1).image.id, image("a2"));
  }
  // The backoff outlives the test, so the last failure must not reach whichever test runs next in
  // this process.
  network::reset_backoff_for_tests();
}

TEST_F(OutputsTest, OutputsOfAGoneOriginStayCachedButAreNotListed) {
  cache_row("of-a2", "a2", "reimagine");
  cache_row("of-nothing", "no-such-asset", "reimagine");
  with_account([](auto& account) { account.delete_asset("a2"); });
  pull_all();
  // The 503 makes the answer come from the cache without a prune. Both rows therefore stay, and
  // only the missing image keeps them out of the list: a2 was deleted by the pull, and
  // no-such-asset never had one.
  fail_next(503);
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(cached(), 2);
  network::reset_backoff_for_tests();
}

TEST_F(OutputsTest, ListingAgainRefreshesOnlyThePrompt) {
  add_outputs("a1", 1);
  ASSERT_TRUE(list_onedrive_outputs(db(), source_id).ok());
  // Callers hold the negated row id, so a refresh has to update the row and not replace it, or ids
  // already handed out would point at nothing.
  const auto before = value("SELECT id FROM cloud_output_cache");
  with_account([](auto& account) {
    auto& output = account.outputs.front();
    output.prompt = "new prompt";
    output.filename = "renamed.webp";
    output.content_hash = "other";
  });
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(value("SELECT id FROM cloud_output_cache"), before);
  // Filename and fingerprint keep the values of the first listing although the service now reports
  // others.
  EXPECT_EQ(db().query_text("SELECT prompt||'|'||filename||'|'||fingerprint FROM cloud_output_cache"),
            "new prompt|output-1.webp|sha256-output-1");
  EXPECT_EQ(listed->front().reimagines.front().prompt, "new prompt");
}

TEST_F(OutputsTest, ListedOutputWithoutItsKeysFails) {
  // The cases follow the order of the checks: each output has the keys the previous one failed on
  // and lacks the next. The last names an output asset, so its filename becomes required.
  struct Case {
    const char* name;
    json output;
    const char* error;
  } cases[] = {
      {"id", {{"source_asset_id", "a1"}}, "Missing output ID"},
      {"origin", {{"id", "o1"}}, "Missing original ID"},
      {"filename", {{"id", "o1"}, {"source_asset_id", "a1"}, {"output_asset_id", "x"}}, "Output is missing filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.cloud.script("GET", "/providers/onedrive/outputs", Reply::json(200, {{"outputs", json::array({c.output})}}));
    auto listed = list_onedrive_outputs(db(), source_id);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), c.error);
  }
  // An object where the array belongs spoils the reply as a whole, so the error is the one for an
  // invalid list and not one about a missing key.
  env.cloud.script("GET", "/providers/onedrive/outputs", Reply::json(200, {{"outputs", json::object()}}));
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), kInvalidOutputListText);
}

TEST_F(OutputsTest, OutputPathIsTheFormEncodedCloudLocator) {
  add_outputs("a1", 1);
  with_account([](auto& account) {
    account.outputs.front().asset_id = "a1";
    account.outputs.front().filename = "my photo.webp";
  });
  auto listed = list_onedrive_outputs(db(), source_id);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  // The space in the filename becomes "+", as in a form, and not %20.
  EXPECT_EQ(listed->front().reimagines.front().image_path, "zelm-cloud://a1/my+photo.webp");
}

TEST_F(OutputsTest, HideSendsTheRequestIdAndForgetsTheRowOnlyAfterTheService) {
  add_outputs("a1", 1);
  ASSERT_TRUE(list_onedrive_outputs(db(), source_id).ok());
  // A known row id makes the listed id predictable: 7 is shown as -7. The next listing still shows
  // -7 because it refreshes the existing row.
  db().execute("UPDATE cloud_output_cache SET id=7");
  EXPECT_EQ(list_onedrive_outputs(db(), source_id)->front().reimagines.front().id, -7);

  // When the service refuses, the row has to stay, or the output would vanish here while still
  // visible at the service, with no id left to hide it by.
  fail_next(500);
  auto refused = hide_onedrive_output(db(), -7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(cached(), 1);
  network::reset_backoff_for_tests();

  env.cloud.clear_requests();
  ASSERT_TRUE(hide_onedrive_output(db(), -7).ok());
  auto hides = env.cloud.requests_to("/providers/onedrive/outputs/hide");
  ASSERT_EQ(hides.size(), 1u);
  // The service is told its own id for the output, looked up from row 7; the negated row id means
  // nothing to it.
  EXPECT_EQ(json::parse(hides[0].body), (json{{"id", "out-000001"}}));
  EXPECT_EQ(cached(), 0);

  env.cloud.clear_requests();
  // No row has id 8, so there is no request id to send, and the call fails before it reaches the
  // network.
  EXPECT_FALSE(hide_onedrive_output(db(), -8).ok());
  EXPECT_EQ(env.cloud.requests().size(), 0u);
}

TEST_F(OutputsTest, UploadBodyIsByteExact) {
  set_onedrive_uuid_source([] { return std::string("00000000-0000-4000-8000-000000000001"); });
  // The length is given because the bytes contain a NUL, where a plain C string would end. The
  // line break followed by "--" looks like the start of a delimiter and must still arrive
  // unchanged.
  const std::string image("\x89PNG\r\n--\x00\xff", 10);
  auto saved = upload(image);
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string boundary = "zelm-00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(sent[0].header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  // The metadata keys stand in alphabetical order because nlohmann::json sorts object keys. The
  // image part has a fixed name and a generic type; the real filename and type come back in the
  // service's reply.
  const std::string golden =
      "--zelm-00000000-0000-4000-8000-000000000001\r\n"
      "Content-Disposition: form-data; name=\"metadata\"\r\n"
      "\r\n"
      "{\"asset_id\":\"a1\",\"prompt\":\"a prompt\",\"purpose\":\"reimagine\",\"request_id\":\"req-1\"}\r\n"
      "--zelm-00000000-0000-4000-8000-000000000001\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"output\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      image +
      "\r\n--zelm-00000000-0000-4000-8000-000000000001--\r\n";
  EXPECT_EQ(sent[0].body, golden);
  // "zelm-" is 5 characters and the UUID 36.
  EXPECT_EQ(boundary.size(), 41u);
  with_account([&](auto& account) { EXPECT_EQ(account.outputs.front().bytes, image); });
}

TEST_F(OutputsTest, UploadRecordsTheOutputRefreshesAndPulls) {
  auto saved = upload("webp bytes");
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_EQ(saved.value()["asset_id"], "output-1");
  EXPECT_EQ(db().query_text("SELECT request_id||'|'||asset_id||'|'||origin_id||'|'||source_id||'|'||filename||'|'||"
                            "mime_type||'|'||fingerprint||'|'||prompt||'|'||purpose FROM cloud_output_cache"),
            "req-1|output-1|a1|" + source_id + "|output-1.webp|image/webp|sha256-output-1|a prompt|reimagine");
  // The upload was given only the asset id a1, so the source to refresh had to be found from the
  // asset.
  auto syncs = env.cloud.requests_to("/providers/onedrive/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(json::parse(syncs[0].body), (json{{"source_id", source_id}}));
  EXPECT_GE(env.cloud.requests_to("/sync/pull").size(), 1u);

  // Two uploads, two boundaries.
  ASSERT_TRUE(save_onedrive_output(env.dir.path(), "a2", "watermark", "", "x", "req-2").ok());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  // The header contains the boundary, so different headers mean different boundaries.
  EXPECT_NE(sent[0].header("Content-Type"), sent[1].header("Content-Type"));
}

TEST_F(OutputsTest, UploadSizeIsCheckedBeforeAnythingIsSent) {
  // The accepted range is 1 to kMaxOutputBytes inclusive. The sizes just outside it, 0 and
  // kMaxOutputBytes + 1, are refused with the same message and without a single request.
  struct Case {
    std::size_t size;
    bool allowed;
  } cases[] = {{0, false}, {1, true}, {kMaxOutputBytes, true}, {kMaxOutputBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    env.cloud.clear_requests();
    const std::string bytes(c.size, 'x');
    // Deriving the request id from the size gives each accepted upload a row of its own.
    auto saved = save_onedrive_output(env.dir.path(), "a1", "reimagine", "", bytes, "req-" + std::to_string(c.size));
    if (c.allowed) {
      ASSERT_TRUE(saved.ok()) << saved.error().full_text();
      ASSERT_EQ(uploads().size(), 1u);
      with_account([&](auto& account) { EXPECT_EQ(account.outputs.back().bytes.size(), c.size); });
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message(), kOutputTooLargeText);
      EXPECT_EQ(env.cloud.requests().size(), 0u);
    }
  }
}

TEST_F(OutputsTest, UploadReplyWithoutAKeyWritesNoRow) {
  // The reply has three of the four keys a row needs and lacks the fingerprint. The upload itself
  // got a 200, yet no row is written and the refresh is not started.
  env.cloud.script("POST", "/providers/onedrive/outputs",
                   Reply::json(200, {{"asset_id", "o9"}, {"filename", "o9.webp"}, {"mime_type", "image/webp"}}));
  auto saved = upload("bytes");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Output is missing fingerprint");
  EXPECT_EQ(cached(), 0);
  EXPECT_EQ(env.cloud.requests_to("/providers/onedrive/sync").size(), 0u);
}

TEST_F(OutputsTest, RefreshFailureAfterAnUploadIsOnlyAWarning) {
  // By the time the refresh is refused, the output is stored at the service and cached here.
  // Reporting an error then could lead the caller to upload it a second time.
  env.cloud.script("POST", "/providers/onedrive/sync", Reply::json(404, {{"error", "unknown_source"}}));
  auto saved = upload("bytes");
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_EQ(saved.value()["filename"], "output-1.webp");
  EXPECT_EQ(cached(), 1);
}

TEST_F(OutputsTest, UploadFailuresAreReturnedAndWriteNothing) {
  fail_next(503);
  auto unavailable = upload("bytes");
  ASSERT_FALSE(unavailable.ok());
  // Unlike a listing, an upload has no cache to fall back on, so the same 503 comes back to the
  // caller as an error.
  EXPECT_TRUE(network::is_remote_unavailable_error(unavailable.error()));
  network::reset_backoff_for_tests();
  // A 200 whose body does not parse counts as a failure too, because the row is built from that
  // body.
  env.cloud.script("POST", "/providers/onedrive/outputs", Reply::text(200, "not json"));
  EXPECT_FALSE(upload("bytes").ok());
  EXPECT_EQ(cached(), 0);
}

}  // namespace
}  // namespace kestrova
