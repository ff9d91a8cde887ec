// Hosted search of a OneDrive library: the request body built from the gallery's filters (stable
// identities of people, collections and groups), the paging, the local view of each hit, the
// similar search across devices, and the failures that end a search before or between requests.
#include "onedrive/cloud_routing.h"
#include "onedrive/hosted_search.h"
#include "onedrive/transport.h"
#include "search/media_search.h"
#include "support/onedrive_library.h"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace onedrive;
using search::MediaSearchFilters;

// Builds a hit that the library holds no asset for. The distance grows with n, from 0.5 at n = 0
// to 0.799 at n = 299, so the hits stay distinct and in order. The availability is a value the
// local view would not give, which lets a test see whether it was overwritten.
json extra_hit(int n) {
  return {{"asset_id", "remote-" + std::to_string(n)},
          {"media_type", "image"},
          {"filename", "r.jpg"},
          {"locator", "zelm-cloud://remote/r.jpg"},
          {"distance", 0.5 + n / 1000.0},
          {"available", false},
          {"availability", "device_unspecified"},
          {"device", {{"id", "cloud:onedrive"}, {"name", "OneDrive"}, {"platform", "cloud"}, {"last_seen_at", nullptr}}},
          {"source", {{"id", "src-1"}, {"display_name", "Trip"}, {"kind", "media_store"}}},
          {"open_uri", "zelm-cloud://remote"}};
}

// The 1152 components have length one: 0.1 squared is 0.01, and the second component is the square
// root of the remaining 0.99. Tests that need a refused vector change one entry or use another
// length.
std::vector<float> unit_vector() {
  std::vector<float> v(1152, 0.0f);
  v[0] = 0.1f;
  v[1] = std::sqrt(1.0f - 0.01f);
  return v;
}

class CloudSearchTest : public test::OneDriveLibraryTest {
 protected:
  // Returns the local row id, which is what the filters carry; the request must carry the uuid or
  // the name instead. The uuid is the first parameter here but the last column bound.
  std::int64_t person(const std::string& uuid, const std::string& name) {
    db().execute("INSERT INTO faces(name,folder_id,person_uuid) VALUES(?1,?2,?3)", name, local_folder, uuid);
    return db().last_insert_rowid();
  }
  // Parses the recorded searches in the order they were sent. The list starts at the last
  // clear_requests(), so a test that searches twice clears in between to count only the second
  // search.
  std::vector<json> search_bodies() {
    std::vector<json> out;
    for (const auto& r : env.cloud.requests_to("/search")) out.push_back(json::parse(r.body));
    return out;
  }
};

TEST_F(CloudSearchTest, PeopleCollectionsAndGroupsAreSentByTheirStableIdentity) {
  const std::int64_t ada1 = person("u-ada", "Ada");
  // The two rows have different uuids, and their names differ only in case. They can therefore be
  // joined by name but not by identity.
  const std::int64_t bob1 = person("u-bob1", "bob");
  const std::int64_t bob2 = person("u-bob2", "Bob");
  const std::int64_t cy1 = person("u-cy1", "Cy");
  const std::int64_t dee = person("u-dee", "Dee");
  db().execute("INSERT INTO collections(name,folder_id,collection_uuid) VALUES('Summer',?1,'c-s')", local_folder);
  const std::int64_t summer = db().last_insert_rowid();

  MediaSearchFilters filters;
  filters.offset = 7;
  // 500 is above the page limit and goes out as 100, while the offset of 7 is passed on unchanged.
  filters.limit = 500;
  filters.media_type = "image";
  // Each inner list holds the aliases of one person. Ada's repeated row has one uuid and becomes a
  // single people_ids entry; the two Bobs share no uuid, so the name they have in common goes to
  // people_names. The collection given twice likewise collapses into one collection_id.
  filters.people = {{ada1, ada1}, {bob1, bob2}};
  filters.collection_ids = {summer, summer};
  auto body = build_onedrive_search_body(db(), filters);
  ASSERT_TRUE(body.ok()) << body.error().full_text();
  EXPECT_EQ(body.value(), (json{{"offset", 7},
                                {"limit", 100},
                                {"favorites_only", false},
                                {"duplicates_only", false},
                                {"has_reimagines_only", false},
                                {"indexing_state", "any"},
                                {"sort", "relevance"},
                                {"media_type", "image"},
                                {"people_ids", {"u-ada"}},
                                {"people_names", {"Bob"}},
                                {"collection_id", "c-s"}}));

  // Cy and Dee share neither uuid nor name, so nothing can identify them as one person. In the
  // second case Dee exists but row 99999 does not, and one lost alias is enough to fail the whole
  // body instead of quietly narrowing the filter.
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> people;
    const char* error;
  } cases[] = {
      {"two identities with different names", {{cy1, dee}}, "recognized-person aliases do not share a stable ID or name"},
      {"a deleted person", {{dee, 99999}}, "one or more faces aliases are no longer available"},
  };
  for (const auto& c : cases) {
    MediaSearchFilters f;
    f.people = c.people;
    auto failed = build_onedrive_search_body(db(), f);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().message(), c.error) << c.name;
  }
}

TEST_F(CloudSearchTest, ScopingToASourceDropsSourcesThatCannotMatch) {
  // The collection belongs to the local folder and has no collection_uuid, so no asset of the
  // OneDrive source can be in it.
  db().execute("INSERT INTO collections(name,folder_id) VALUES('Local',?1)", local_folder);
  MediaSearchFilters filters;
  filters.collection_ids = {db().last_insert_rowid()};
  auto scoped = scope_search_filters_to_source(db(), filters, source_id);
  ASSERT_TRUE(scoped.ok());
  // Success without a value means the source has nothing to offer for these filters and can be
  // skipped. That is a different outcome from an error, which is why ok() is asserted first.
  EXPECT_FALSE(scoped.value().has_value());
  filters.collection_ids.clear();
  scoped = scope_search_filters_to_source(db(), filters, source_id);
  // Both conditions are asserted together because the next line dereferences the optional inside
  // the result.
  ASSERT_TRUE(scoped.ok() && scoped.value().has_value());
  EXPECT_EQ(scoped.value()->source_id, source_id);
}

TEST_F(CloudSearchTest, PagesAreAtMostAHundredAndAShortPageEndsThePaging) {
  with_account([](auto& account) {
    // The search reaches up to hit 7 + 250 = 257, so 300 extra hits keep every page full and only
    // the limit ends the paging.
    for (int i = 0; i < 300; ++i) account.search.extra_hits.push_back(extra_hit(i));
  });
  MediaSearchFilters filters;
  filters.offset = 7;
  filters.limit = 250;
  auto hits = onedrive_semantic_search(db(), unit_vector(), filters, -6.0);
  ASSERT_TRUE(hits.ok()) << hits.error().full_text();
  EXPECT_EQ(hits.value().size(), 250u);
  std::vector<std::pair<int, int>> pages;
  for (const auto& body : search_bodies()) pages.emplace_back(body["offset"], body["limit"]);
  // Each offset advances by the hundred hits already asked for, and the last page asks only for
  // the rest: 250 - 200 = 50.
  EXPECT_EQ(pages, (std::vector<std::pair<int, int>>{{7, 100}, {107, 100}, {207, 50}}));
  const json first = search_bodies().front();
  // The threshold passed in decides the query kind. With -6.0 the search goes out as "keyword",
  // and the number itself is not sent; the next test gets "image" from the lowest finite double.
  EXPECT_EQ(first["query_kind"], "keyword");
  EXPECT_FALSE(first.contains("threshold"));
  // The 32-bit components go out in their shortest form.
  const std::string sent = env.cloud.requests_to("/search").front().body;
  // Widened to double, 0.1f would print as 0.10000000149011612. The expected text shows that each
  // component is written as a float, which also keeps a body of 1152 numbers short.
  EXPECT_NE(sent.find("[0.1,0.9949874,0,0,"), std::string::npos) << sent.substr(0, 200);

  env.cloud.clear_requests();
  // The fake now returns at most 40 hits to a request for 100. Since 40 is less than 100, the
  // search takes this as the end and sends no second request, although 250 hits were wanted.
  with_account([](auto& account) { account.search.page_size = 40; });
  auto short_page = onedrive_similar_search(db(), "a1", [&] {
    MediaSearchFilters f;
    f.limit = 250;
    f.device_id = "cloud:onedrive";
    return f;
  }());
  ASSERT_TRUE(short_page.ok()) << short_page.error().full_text();
  ASSERT_EQ(search_bodies().size(), 1u);
  EXPECT_EQ(search_bodies()[0]["device_id"], "cloud:onedrive");
  EXPECT_EQ(search_bodies()[0]["similar_to_asset_id"], "a1");
}

TEST_F(CloudSearchTest, HitsTakeTheLocalViewAndTheSimilarSearchAsksEveryDeviceOnce) {
  with_account([](auto& account) { account.search.extra_hits.push_back(extra_hit(1)); });
  MediaSearchFilters filters;
  filters.limit = 10;
  auto hits = onedrive_semantic_search(db(), unit_vector(), filters, -1.7976931348623157e308);
  ASSERT_TRUE(hits.ok()) << hits.error().full_text();
  EXPECT_EQ(search_bodies().back()["query_kind"], "image");
  // The four hits are the extra one added above and the assets the library already knows; the loop
  // tells them apart by the id "remote-1".
  ASSERT_EQ(hits.value().size(), 4u);
  for (const auto& hit : hits.value()) {
    const bool known = hit.asset_id != "remote-1";
    // Known assets carry this library's view of availability; the unknown one stays as sent.
    EXPECT_EQ(hit.availability, known ? "local_device" : "device_unspecified") << hit.asset_id;
  }

  // Two devices have live sources; the fake answers the same assets to both, shown once each.
  env.cloud.clear_requests();
  // The offset can only be applied after the devices' answers are merged, since one device's first
  // hit need not be the first overall. Each device is therefore asked from 0 for 1 + 2 = 3 hits;
  // the merged list then drops repeats, skips one and keeps two.
  filters.limit = 2;
  filters.offset = 1;
  auto similar = onedrive_similar_search(db(), "a1", filters);
  ASSERT_TRUE(similar.ok()) << similar.error().full_text();
  const auto bodies = search_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["offset"], 0);
    EXPECT_EQ(body["limit"], 3);
  }
  EXPECT_NE(bodies[0]["device_id"], bodies[1]["device_id"]);
  ASSERT_EQ(similar.value().size(), 2u);
  EXPECT_NE(similar.value()[0].asset_id, similar.value()[1].asset_id);
}

TEST_F(CloudSearchTest, BadVectorsAndRefusedSearchesFailTheWholeSearch) {
  MediaSearchFilters filters;
  filters.limit = 10;
  auto nan = unit_vector();
  nan[5] = std::nanf("");
  // One vector has a NaN among valid components, the other is one component short of 1152. Both
  // are refused before a request is made, as the count below shows.
  for (const auto& vector : {nan, std::vector<float>(1151, 0.0f)}) {
    auto failed = onedrive_semantic_search(db(), vector, filters, -6.0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Invalid query embedding");
  }
  EXPECT_EQ(env.cloud.requests().size(), 0u);

  // A limit of zero is a valid search with nothing to find: it succeeds without asking the
  // service.
  filters.limit = 0;
  ASSERT_TRUE(onedrive_semantic_search(db(), unit_vector(), filters, -6.0).ok());
  EXPECT_EQ(env.cloud.requests().size(), 0u);

  filters.limit = 10;
  with_account([](auto& account) { account.search.status = 402; });
  auto credits = onedrive_semantic_search(db(), unit_vector(), filters, -6.0);
  ASSERT_FALSE(credits.ok());
  EXPECT_TRUE(is_search_credits_exhausted(credits.error()));
  // Through the search code's interface the kind survives as the error's flag.
  install_cloud_library_routes();
  try {
    search::onedrive_search()->onedrive_semantic_search(db(), unit_vector(), filters, -6.0);
    // Without this line the test would pass if the call returned normally, because the check sits
    // in the catch block.
    ADD_FAILURE() << "a refused search returned hits";
  } catch (const search::SearchError& e) {
    EXPECT_TRUE(e.credits_exhausted()) << e.what();
  }

  // Lifting the 402 lets the scripted reply decide the outcome. Its status is 200 and its hits
  // list is empty, but the answer as a whole is incomplete, so it must fail and not pass for a
  // search without results.
  with_account([](auto& account) { account.search.status = 0; });
  env.cloud.script("POST", "/search", fake_cloud::Reply::json(200, {{"hits", json::array()}}));
  auto malformed = onedrive_semantic_search(db(), unit_vector(), filters, -6.0);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(), std::string(kInvalidResponseText));
}

}  // namespace
}  // namespace kestrova
