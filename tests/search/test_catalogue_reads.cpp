// What the search keeps beside the library (the catalogue with its browse order, the device
// counts, the vector copy) against the plain statements, while other connections commit: a read
// whose snapshot began before a commit may not leave a copy that claims to have seen it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/db.h"
#include "media/media_listing.h"
#include "search/gallery_search.h"
#include "search/media_search.h"
#include "search/search_filters.h"
#include "search/vector_index.h"
#include "support/media_library.h"

namespace kestrova::search {
namespace {

using test::MediaLibrary;

// Asset ids, in the order given.
std::vector<std::string> ids_of(const std::vector<MediaSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.asset_id);
  return out;
}

// The same call with the copies off: the plain statements over the connection's read.
template <typename Call>
auto on_statements(Call call) {
  vector_index::set_vector_index_enabled(false);
  auto out = call();
  vector_index::set_vector_index_enabled(true);
  return out;
}

// A folder of 300 pictures, a third of them in a group, the catalogue made as at start.
struct Library {
  MediaLibrary lib;
  std::int64_t folder = 0;
  std::int64_t group = 0;
  std::string source;

  Library() {
    install_gallery_search();
    folder = lib.add_folder(lib.media_dir());
    db::Transaction tx(lib.db());
    for (int n = 0; n < 300; ++n) {
      lib.add_image(folder, (lib.media_dir() / fmt::format("p{}.jpg", n)).string(), 1000 + n, 1000 + n);
    }
    lib.db().execute("INSERT INTO groups (name) VALUES ('g')");
    group = lib.db().last_insert_rowid();
    lib.db().execute("INSERT INTO group_images (group_id, image_id) SELECT ?1, id FROM images WHERE id % 3 = 0", group);
    tx.commit();
    source = lib.db().query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder).value();
    vector_index::clear_vector_index();
    (void)vector_index::catalogue_for(lib.db());
  }
  ~Library() {
    vector_index::set_vector_index_enabled(true);
    media_listing::set_search_hooks({});
    vector_index::clear_vector_index();
  }

  // Pictures added at the top and the bottom of the order, two gone and one moved to the top,
  // each committed by another connection.
  void write_elsewhere() {
    auto writer = std::move(db::open_library_database(lib.library_dir()).value());
    const auto added = [&](const char* name, std::int64_t at) {
      writer.execute(
          "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)",
          (lib.media_dir() / name).string(), folder, at);
      writer.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group, writer.last_insert_rowid());
    };
    added("top.jpg", 9000);
    added("bottom.jpg", 1);
    writer.execute("DELETE FROM group_images WHERE image_id IN (3, 150)");
    writer.execute("DELETE FROM images WHERE id IN (3, 150)");
    writer.execute("UPDATE media_assets SET modified_at = '9500' WHERE legacy_image_id = 99");
  }
};

MediaSearchFilters newest(std::uint64_t limit) {
  MediaSearchFilters f;
  f.sort = MediaSearchSort::Newest;
  f.limit = limit;
  return f;
}

// A reader whose snapshot began before another connection committed asks for the catalogue. It
// must not keep, as current, a catalogue read in that older snapshot: once nothing writes, every
// page the catalogue decides is the statement's, and the gallery's rows load.
TEST(StaleRead, AReadOpenAcrossACommitLeavesNoStaleCatalogue) {
  struct Case {
    const char* name;
    std::function<void(Library&, db::Db&)> read;
  };
  const Case cases[] = {
      {"a folder's gallery page",
       [](Library& l, db::Db& r) {
         MediaSearchFilters f = newest(50);
         f.source_id = l.source;
         f.media_type = "image";
         f.offset = 100;
         (void)browse_source_in_memory(r, f);
       }},
      {"a group's browse page",
       [](Library& l, db::Db& r) {
         MediaSearchFilters f = newest(50);
         f.group_ids = {l.group};
         (void)browse_media(r, f);
       }},
      {"a browse page of every type", [](Library&, db::Db& r) { (void)browse_media(r, newest(50)); }},
      {"the catalogue itself", [](Library&, db::Db& r) { (void)vector_index::catalogue_for(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library l;
    auto reader = std::move(db::open_library_database(l.lib.library_dir()).value());
    {
      db::Transaction read(reader, db::TransactionKind::Deferred);
      (void)reader.query_int64("SELECT count(*) FROM media_assets");  // the snapshot begins
      l.write_elsewhere();
      c.read(l, reader);
      read.commit();
    }
    // Idle now: the catalogue holds what the database holds.
    auto& db = l.lib.db();
    EXPECT_EQ(static_cast<std::int64_t>(vector_index::catalogue_for(db)->images.size()),
              db.query_int64("SELECT count(*) FROM media_assets WHERE deleted_at IS NULL").value());
    EXPECT_EQ(ids_of(browse_media(db, newest(1000))), ids_of(on_statements([&] { return browse_media(db, newest(1000)); })));
    MediaSearchFilters group = newest(1000);
    group.group_ids = {l.group};
    EXPECT_EQ(ids_of(browse_media(db, group)), ids_of(on_statements([&] { return browse_media(db, group); })));
    // The gallery's page as the catalogue decides it, and its rows load.
    MediaSearchFilters page = newest(150);
    page.source_id = l.source;
    page.media_type = "image";
    page.offset = 120;
    const auto entries = browse_source_in_memory(db, page);
    ASSERT_TRUE(entries.has_value());
    media_listing::MediaQuery q = media_listing::gallery_media_query(db, l.folder, "image", 120, 150, std::nullopt,
                                                                     std::nullopt, std::nullopt);
    const auto stated = on_statements([&] { return media_listing::browse_media_rows(db, q); });
    std::vector<std::string> decided, expected;
    std::vector<media_listing::BrowseRow> rows;
    for (const auto& e : *entries) {
      decided.push_back(e.asset_id);
      rows.push_back({{e.asset_id, 0.0, std::nullopt, e.legacy_id}, e.legacy_id});
    }
    for (const auto& r : stated) expected.push_back(r.hit.asset_id);
    EXPECT_EQ(decided, expected);
    EXPECT_NO_THROW((void)media_listing::project_image_rows(db, l.lib.library_dir(), rows));
  }
}

// A page the catalogue alone decides, with no row to read, still begins the caller's read: the
// transaction's next statement then reads what the page was decided on, not a commit made since.
TEST(EmptyPageRead, AnswersForTheTransactionItIsAskedIn) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Library&, db::Db&)> page;
  };
  const Case cases[] = {
      {"a browse page of the removed folder",
       [](Library& l, db::Db& r) {
         MediaSearchFilters f = newest(40);
         f.source_id = l.source;
         return ids_of(browse_media(r, f));
       }},
      {"a browse page of every folder", [](Library&, db::Db& r) { return ids_of(browse_media(r, newest(40))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library l;
    auto& db = l.lib.db();
    db.execute("UPDATE media_sources SET deleted_at = 5 WHERE id = ?1", l.source);
    (void)vector_index::catalogue_for(db);  // made with the folder removed
    auto reader = std::move(db::open_library_database(l.lib.library_dir()).value());
    db::Transaction read(reader, db::TransactionKind::Deferred);
    const auto decided = c.page(l, reader);
    EXPECT_TRUE(decided.empty());
    // Another connection brings the folder back before the reader's next statement.
    auto writer = std::move(db::open_library_database(l.lib.library_dir()).value());
    writer.execute("UPDATE media_sources SET deleted_at = NULL WHERE id = ?1", l.source);
    writer.execute("INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', 1, 1)",
                   (l.lib.media_dir() / "late.jpg").string(), l.folder);
    EXPECT_EQ(on_statements([&] { return c.page(l, reader); }), decided);
    read.commit();
  }
}

}  // namespace
}  // namespace kestrova::search
