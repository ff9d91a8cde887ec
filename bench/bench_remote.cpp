// Remote library commands, each beside an anchor of the same run on the same library:
//   - replaying a recorded command (device check, per-id lock, receipt lookup, payload
//     comparison, result parse); anchor: the receipt's primary-key read and the parse of its
//     result alone;
//   - "collection.add_assets" and "media.set_favorite" with 100 assets, each a real change
//     under a fresh id (organisation transaction, Photos snapshot, asset lookups, membership
//     writes with their triggers, receipt); anchor: inserting the same 100 membership rows in
//     one transaction;
//   - the structure view of 20 sources with 200 collections, 200 groups (5 keywords each) and
//     200 people each; anchor: one statement counting those rows' names;
//   - a face-candidate page of 20 among 50,000 detections, and a duplicates page of 20 among
//     1,000 sets; anchor: counting the source's detections, or its duplicate rows, with one
//     statement.
#include <benchmark/benchmark.h>

#include <memory>

#include "library/db.h"
#include "remote/library_commands.h"
#include "remote/library_command_views.h"
#include "support/media_library.h"

namespace {

using namespace kestrova;
using nlohmann::json;

// Builds a command in the state it has once a device has claimed it: status "claimed", first
// attempt. Library::run can then hand it straight to the executor with no queue in between. The id
// matters most to callers: a repeated id replays the recorded result, while a new id makes a real
// change.
sync::RemoteLibraryCommand command(const std::string& device, const std::string& kind, json payload,
                                   const std::string& id) {
  sync::RemoteLibraryCommand c;
  c.id = id;
  c.device_id = device;
  c.kind = kind;
  c.payload = std::move(payload);
  c.status = "claimed";
  c.attempt = 1;
  return c;
}

// One folder with `images` image rows (their assets come from the insert triggers).
struct Library {
  test::MediaLibrary lib;
  std::int64_t folder = 0;
  std::string device;
  std::string source;
  // Runs parallel to image_ids: assets[i] is the asset of image_ids[i].
  std::vector<std::string> assets;
  std::vector<std::int64_t> image_ids;

  // Fills one folder with image rows only. No picture files are written, and every row gets the
  // same hash 'h', so these benchmarks measure database work and not file reads.
  explicit Library(int images) {
    folder = lib.add_folder(lib.media_dir());
    device = lib.device_id();
    auto& db = lib.db();
    // The dereference relies on add_folder having led to a media_sources row for this folder;
    // without one there is no source id to put in the payloads.
    source = *db.query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", folder);
    // One transaction for all rows: a commit per insert would make the 5,000-image library slow to
    // set up.
    db::Transaction tx(db);
    auto insert = db.prepare("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h') RETURNING id");
    for (int i = 0; i < images; ++i) {
      insert.reset();
      insert.bind_all((lib.media_dir() / ("IMG_" + std::to_string(i) + ".jpg")).string(), folder);
      insert.step();
      image_ids.push_back(insert.column_int64(0));
      // Steps the RETURNING statement to its end. The last insert is not reset before the commit,
      // and SQLite refuses to commit while a writing statement is still in progress.
      while (insert.step()) {
      }
    }
    tx.commit();
    for (auto id : image_ids) assets.push_back(lib.asset_of_image(id));
  }
  // Opens a further connection to the same library, which the benchmarks use for their timed work;
  // the fixture keeps its own for the setup.
  db::Db open() { return std::move(db::open_library_database(lib.library_dir()).value()); }
  // Throws on both kinds of failure, the executor's own error and a command that ran but reports
  // no success, so a failed command cannot be timed as a quick one. A success without a result
  // gives a null JSON value.
  json run(db::Db& db, const sync::RemoteLibraryCommand& c) {
    auto done = remote::execute_library_command(db, c);
    if (!done) throw std::runtime_error(done.error().full_text());
    if (!done.value().succeeded) throw std::runtime_error(done.value().error.value_or("failed"));
    return done.value().result.value_or(json());
  }
};

void BM_ReplayRecordedCommand_Ours(benchmark::State& state) {
  Library lib(10);
  auto db = lib.open();
  const auto c = command(lib.device, "collection.create",
                         {{"collection_id", "c-1"}, {"source_id", lib.source}, {"name", "Best"},
                          {"asset_ids", json(std::vector<std::string>(lib.assets.begin(), lib.assets.end()))}},
                         "replayed");
  // The untimed first run creates the collection and leaves the receipt. Each timed run sends the
  // same id and payload again, so it takes the replay path.
  lib.run(db, c);
  for (auto _ : state) benchmark::DoNotOptimize(lib.run(db, c));
}
// Real time is measured because CPU time alone would leave out waiting for the disk or a lock.
BENCHMARK(BM_ReplayRecordedCommand_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs the same create command under the same id as the replay benchmark, so the receipt read here
// holds a result of the same shape.
void BM_ReplayRecordedCommand_Anchor_ReceiptRead(benchmark::State& state) {
  Library lib(10);
  auto db = lib.open();
  lib.run(db, command(lib.device, "collection.create",
                      {{"collection_id", "c-1"}, {"source_id", lib.source}, {"name", "Best"},
                       {"asset_ids", json(std::vector<std::string>(lib.assets.begin(), lib.assets.end()))}},
                      "replayed"));
  for (auto _ : state) {
    // Prepared inside the loop on purpose of comparison: compiling the SQL is part of each timed
    // read, along with the lookup and the parse.
    auto row = db.prepare("SELECT result_json FROM library_command_receipts WHERE command_id = ?1");
    row.bind(1, std::string("replayed"));
    row.step();
    benchmark::DoNotOptimize(json::parse(row.column_text(0)));
  }
}
BENCHMARK(BM_ReplayRecordedCommand_Anchor_ReceiptRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Adds the 100 assets to the collection and (untimed) takes them out again, each under a new id.
void BM_CollectionAdd100Assets_Ours(benchmark::State& state) {
  Library lib(100);
  auto db = lib.open();
  // The collection is created without assets, so the first timed add already has all 100
  // memberships to write.
  lib.run(db, command(lib.device, "collection.create", {{"collection_id", "c-1"}, {"source_id", lib.source}, {"name", "Best"}},
                      "create"));
  const json payload = {{"collection_id", "c-1"}, {"asset_ids", lib.assets}};
  int n = 0;
  for (auto _ : state) {
    // The counter gives each pass its own ids: the first uses "add-1" and "remove-1", the second
    // "add-2" and "remove-2". With a fixed id, every pass after the first would only replay a
    // receipt.
    lib.run(db, command(lib.device, "collection.add_assets", payload, "add-" + std::to_string(++n)));
    // The removal restores the empty collection outside the clock. Without it, later adds would
    // find all 100 assets already in place.
    state.PauseTiming();
    lib.run(db, command(lib.device, "collection.remove_assets", payload, "remove-" + std::to_string(n)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CollectionAdd100Assets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetFavorite100Assets_Ours(benchmark::State& state) {
  Library lib(100);
  auto db = lib.open();
  int n = 0;
  for (auto _ : state) {
    lib.run(db, command(lib.device, "media.set_favorite", {{"asset_ids", lib.assets}, {"favorite", true}},
                        "on-" + std::to_string(++n)));
    // Clears the flag again off the clock, under its own id, so that the next timed command has
    // 100 assets to change and not 100 that are favourites already.
    state.PauseTiming();
    lib.run(db, command(lib.device, "media.set_favorite", {{"asset_ids", lib.assets}, {"favorite", false}},
                        "off-" + std::to_string(n)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SetFavorite100Assets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Membership100Rows_Anchor_PlainInserts(benchmark::State& state) {
  Library lib(100);
  auto db = lib.open();
  // Written with plain SQL, so neither the collection nor its rows pass through the command layer.
  const auto collection = db.query_int64("INSERT INTO collections (name, folder_id) VALUES ('Best', ?1) RETURNING id",
                                         lib.folder)
                              .value();
  for (auto _ : state) {
    {
      // Preparing the statement and committing are both timed. The enclosing block ends the
      // statement and the transaction before the clean-up below.
      db::Transaction tx(db);
      auto insert = db.prepare("INSERT INTO collection_images (collection_id, image_id) VALUES (?1, ?2)");
      for (auto id : lib.image_ids) {
        insert.reset();
        insert.bind(1, collection).bind(2, id);
        insert.run();
      }
      tx.commit();
    }
    state.PauseTiming();
    // Empties the whole table, which is enough because this library has just the one collection;
    // the next pass inserts the same 100 pairs again.
    db.execute("DELETE FROM collection_images");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Membership100Rows_Anchor_PlainInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 sources, each with 200 collections, 200 groups of 5 keywords and 200 people.
struct StructureLibrary {
  test::MediaLibrary lib;
  // Writes 32,000 rows in one transaction: for each of the 20 × 200 tags, one collection, one
  // group, five keywords and one person.
  StructureLibrary() {
    std::vector<std::int64_t> folders;
    for (int s = 0; s < 20; ++s) folders.push_back(lib.add_folder(lib.media_dir() / ("source-" + std::to_string(s))));
    auto& db = lib.db();
    db::Transaction tx(db);
    // 1,152 four-byte floats, 4,608 bytes per keyword. The contents stay zero; the blobs give the
    // rows a realistic size.
    std::vector<std::uint8_t> vector(1152 * 4, 0);
    auto collection = db.prepare("INSERT INTO collections (name, folder_id, collection_uuid) VALUES (?1, ?2, ?3)");
    auto group = db.prepare("INSERT INTO groups (name, folder_id, group_uuid) VALUES (?1, ?2, ?3) RETURNING id");
    auto keyword = db.prepare("INSERT INTO group_keywords (group_id, keyword, vector) VALUES (?1, ?2, ?3)");
    auto person = db.prepare("INSERT INTO faces (name, folder_id, person_uuid) VALUES (?1, ?2, ?3)");
    for (std::size_t s = 0; s < folders.size(); ++s) {
      for (int i = 0; i < 200; ++i) {
        // Source 3, item 17 gives "3-17", which keeps names and uuids distinct across sources.
        const auto tag = std::to_string(s) + "-" + std::to_string(i);
        collection.reset();
        collection.bind_all("Collection " + tag, folders[s], "c-" + tag);
        collection.run();
        group.reset();
        group.bind_all("Group " + tag, folders[s], "g-" + tag);
        group.step();
        const auto group_id = group.column_int64(0);
        // Finishes the RETURNING statement once its id has been read, before the keywords that
        // refer to the group are written.
        while (group.step()) {
        }
        for (int k = 0; k < 5; ++k) {
          keyword.reset();
          keyword.bind(1, group_id).bind(2, "keyword " + std::to_string(k)).bind_blob(3, vector);
          keyword.run();
        }
        person.reset();
        person.bind_all("Person " + tag, folders[s], "p-" + tag);
        person.run();
      }
    }
    tx.commit();
  }
};

void BM_StructureView20Sources_Ours(benchmark::State& state) {
  StructureLibrary lib;
  auto db = std::move(db::open_library_database(lib.lib.library_dir()).value());
  for (auto _ : state) {
    auto view = remote::inspect_library_structure(db, json::object());
    // Guards the figure: a view that left out sources would do less work and look faster.
    if (view["sources"].size() != 20) state.SkipWithError("not 20 sources");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_StructureView20Sources_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StructureView20Sources_Anchor_CountNames(benchmark::State& state) {
  StructureLibrary lib;
  auto db = std::move(db::open_library_database(lib.lib.library_dir()).value());
  for (auto _ : state) {
    // The four counts add up to 4,000 + 4,000 + 20,000 + 4,000 = 32,000, the rows the view has to
    // cover.
    benchmark::DoNotOptimize(db.query_int64(
        "SELECT (SELECT COUNT(name) FROM collections) + (SELECT COUNT(name) FROM groups) + "
        "(SELECT COUNT(keyword) FROM group_keywords) + (SELECT COUNT(name) FROM faces)"));
  }
}
BENCHMARK(BM_StructureView20Sources_Anchor_CountNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5,000 images with 10 detections each; every other detection is held by a person.
struct FaceLibrary {
  Library lib{5000};
  FaceLibrary() {
    auto& db = lib.lib.db();
    const auto person =
        db.query_int64("INSERT INTO faces (name, folder_id) VALUES ('Ann', ?1) RETURNING id", lib.folder).value();
    db::Transaction tx(db);
    std::vector<std::uint8_t> vector(1152 * 4, 0);
    // Every detection is stored with face_id -1, held or not; the person's hold is expressed by
    // the face_images row alone.
    auto detection = db.prepare(
        "INSERT INTO face_image_embeddings (image_id, face_id, x_start, y_start, x_end, y_end, vector) "
        "VALUES (?1, -1, 0.1, 0.1, 0.5, 0.6, ?2)");
    auto held = db.prepare("INSERT INTO face_images (face_id, embedding_id, image_id, is_removed) VALUES (?1, ?2, ?3, 0)");
    for (auto image : lib.image_ids) {
      for (int k = 0; k < 10; ++k) {
        detection.reset();
        detection.bind(1, image).bind_blob(2, vector);
        detection.run();
        // k = 0, 2, 4, 6 and 8 are held, five of each image's ten, so 25,000 detections are held
        // and 25,000 are free.
        if (k % 2 == 0) {
          held.reset();
          // last_insert_rowid must be read here, straight after the detection's insert and before
          // held.run() adds a row of its own on the same connection.
          held.bind(1, person).bind(2, db.last_insert_rowid()).bind(3, image);
          held.run();
        }
      }
    }
    tx.commit();
  }
};

// Built once for both: 50,000 vectors take a while to write.
FaceLibrary& face_library() {
  // Built on the first call, which both callers make before their timed loop, and kept until the
  // program ends. Neither benchmark may change its rows, since the other reads them too.
  static FaceLibrary lib;
  return lib;
}

void BM_FaceCandidatePage20Of50000_Ours(benchmark::State& state) {
  auto* lib = &face_library();
  auto db = lib->lib.open();
  for (auto _ : state) {
    // Offset 1,000 is well inside the 25,000 free detections, so a full page of 20 exists even if
    // held ones are left out.
    auto view = remote::inspect_library_face_candidates(db, {{"source_id", lib->lib.source}, {"limit", 20}, {"offset", 1000}});
    if (view["face_candidates"].size() != 20) state.SkipWithError("not a page of 20");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_FaceCandidatePage20Of50000_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FaceCandidatePage20Of50000_Anchor_CountDetections(benchmark::State& state) {
  auto* lib = &face_library();
  auto db = lib->lib.open();
  for (auto _ : state) {
    // Goes through images because the folder is recorded there and not on the detection; the count
    // takes in held and free detections alike.
    benchmark::DoNotOptimize(db.query_int64(
        "SELECT COUNT(*) FROM face_image_embeddings e JOIN images m ON m.id = e.image_id WHERE m.folder_id = ?1",
        lib->lib.folder));
  }
}
BENCHMARK(BM_FaceCandidatePage20Of50000_Anchor_CountDetections)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 sets of two images each, every image with its search vector (a set's score needs them).
struct DuplicateLibrary {
  Library lib{2000};
  DuplicateLibrary() {
    auto& db = lib.lib.db();
    db::Transaction tx(db);
    auto item = db.prepare("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) VALUES (?1, ?2, ?3)");
    auto vector = db.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)");
    std::vector<float> v(1152, 0.0f);
    for (std::size_t i = 0; i < lib.image_ids.size(); ++i) {
      item.reset();
      // Integer division pairs neighbours: images 0 and 1 go to set 1, images 1,998 and 1,999 to
      // set 1,000.
      item.bind(1, lib.folder).bind(2, static_cast<std::int64_t>(i / 2 + 1)).bind(3, lib.image_ids[i]);
      item.run();
      // The two members of a set point almost the same way; the sets differ in how much.
      std::fill(v.begin(), v.end(), 0.0f);
      // i / 2 reaches 999 at most, so neither index wraps at 1,152 and the two positions always
      // differ.
      v[(i / 2) % 1152] = 1.0f;
      // Zero for the even member. For the odd one it is 0.01 × (i % 7): i = 3 gives 0.03, i = 13
      // gives 0.06, and i = 7 gives 0, a set whose two vectors are identical.
      v[(i / 2 + 1) % 1152] = static_cast<float>(i % 2) * 0.01f * static_cast<float>(i % 7);
      vector.reset();
      vector.bind(1, lib.image_ids[i]).bind_blob(2, db::vector_blob(v));
      vector.run();
    }
    tx.commit();
  }
};

void BM_DuplicatesPage20Of1000Sets_Ours(benchmark::State& state) {
  DuplicateLibrary lib;
  auto db = lib.lib.open();
  for (auto _ : state) {
    // Offset 500 puts the page in the middle of the 1,000 sets, so 20 must come back.
    auto view = remote::inspect_library_duplicates(db, {{"source_id", lib.lib.source}, {"limit", 20}, {"offset", 500}});
    if (view["duplicate_sets"].size() != 20) state.SkipWithError("not a page of 20");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_DuplicatesPage20Of1000Sets_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuplicatesPage20Of1000Sets_Anchor_CountItems(benchmark::State& state) {
  DuplicateLibrary lib;
  auto db = lib.lib.open();
  for (auto _ : state) {
    // DISTINCT turns the folder's 2,000 item rows into 1,000 sets.
    benchmark::DoNotOptimize(db.query_int64("SELECT COUNT(DISTINCT cluster_id) FROM duplicate_items WHERE folder_id = ?1",
                                            lib.lib.folder));
  }
}
BENCHMARK(BM_DuplicatesPage20Of1000Sets_Anchor_CountItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
