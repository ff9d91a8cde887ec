/*
 * Runs a random writer on the calling thread against several reader threads over one seeded
 * library, and compares each search, gallery and device answer with the same call made while a
 * PlainStatements object is alive. Readers take both answers inside one read transaction, so a
 * commit in between cannot explain a difference. Writer and readers pace each other through
 * step_mutex_ and step_cv_, while counts and problem texts go into the report under mutex_. Calls
 * that open a read of their own are compared on the writer's thread between steps, and once more
 * after the readers are joined.
 */
#include "support/catalogue_model.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/app_services.h"
#include "base/app_state.h"
#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_listing.h"
#include "search/gallery_search.h"
#include "search/media_search.h"
#include "search/query_vectors.h"
#include "search/search_filters.h"
#include "search/vector_index.h"
#include "support/media_library.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;
using search::MediaSearchFilters;
using search::MediaSearchResult;
using search::MediaSearchSort;

// Dividing by the length makes the vector one unit long whatever was drawn: components 3 and 4
// would sum to 25 and become 0.6 and 0.8. The squares are summed in double to keep rounding small
// over many dimensions.
std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(search::vector_index::kDimensions);
  double sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

// Turns a failed open into an exception, so that the writer's and the readers' catch blocks can
// count it as a failure in the report.
db::Db open(const std::filesystem::path& library_dir) {
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
  return std::move(opened.value());
}

// A call's answer, or the text of its failure: a page that fails both ways is equal.
template <typename T>
struct Answer {
  std::optional<T> value;
  std::string error;
  bool operator==(const Answer&) const = default;
};

// Only exceptions derived from std::exception become an error text; anything else passes through
// to the caller. The result type follows from the call, so the same helper serves gallery rows and
// search results.
template <typename Call>
auto answer(Call call) -> Answer<decltype(call())> {
  try {
    return {call(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

class Model {
 public:
  // The rows are committed before the index is cleared and prepared, so the catalogue and the
  // snapshot start from the full library and the writer's steps then have to be followed from
  // there.
  explicit Model(const CatalogueModelOptions& o) : o_(o), rng_(o.seed) {
    search::install_gallery_search();
    auto& db = lib_.db();
    large_ = lib_.add_folder(lib_.media_dir());
    small_ = lib_.add_folder(lib_.media_dir() / "small");
    {
      db::Transaction tx(db);
      db.execute("INSERT INTO groups (name) VALUES ('g')");
      group_ = db.last_insert_rowid();
      // With the default 1100 pictures, n = 0, 10, ... 1090 puts 110 in the small folder and 990
      // in the large one. No image file is written: the rows alone are what the searches read.
      for (int n = 0; n < o.pictures; ++n) add_picture(db, n % 10 == 0 ? small_ : large_);
      for (int n = 0; n < 60; ++n) add_video(db, n % 2 == 0 ? small_ : large_);
      tx.commit();
    }
    small_source_ = db.query_text("SELECT id FROM media_sources WHERE legacy_folder_id = ?1", small_).value();
    search::vector_index::clear_vector_index();
    // What the start prepares.
    (void)search::vector_index::catalogue_for(db);
    (void)search::vector_index::snapshot_for(db);
  }

  // The hooks and the index are reached without naming a library, so they are reset here rather
  // than left for whatever runs next in the process.
  ~Model() {
    media_listing::set_search_hooks({});
    search::vector_index::clear_vector_index();
  }

  // The writer uses the calling thread, so rng_ and the id lists need no lock. The readers are
  // joined before the last checks, which therefore run with nothing else using the library.
  CatalogueModelReport run() {
    std::vector<std::thread> readers;
    for (int r = 0; r < o_.readers; ++r) {
      // With seed 1 the readers get 7919, 7920 and 7921, so they draw different sequences and the
      // same seed gives each reader the same draws again.
      readers.emplace_back([this, r] { read_until_done(o_.seed * 7919u + static_cast<std::uint32_t>(r)); });
    }
    try {
      write_all();
    } catch (const std::exception& e) {
      // The failure is recorded instead of passed on, because the readers must still be told to
      // stop and be joined: destroying a joinable std::thread ends the process.
      problem(&CatalogueModelReport::failures, fmt::format("the writer failed: {}", e.what()));
    }
    {
      // Setting done_ under the mutex closes the gap in which a reader has tested its condition
      // but is not yet asleep, and would miss the notification.
      std::lock_guard lock(step_mutex_);
      done_ = true;
      step_cv_.notify_all();
    }
    for (auto& t : readers) t.join();
    idle_checks("once idle");
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  // ---- the writer ----------------------------------------------------------------------------

  std::int64_t add_picture(db::Db& db, std::int64_t folder) {
    // Times come from 1 to 5000, so among a thousand rows some are equal and the order of ties is
    // compared too. The modified time is 0 to 2 later, which lets the two orders differ: created 5
    // gives modified 7, created 6 gives 6.
    const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, 5000)(rng_);
    db.execute(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?4)",
        (lib_.media_dir() / fmt::format("p{}.jpg", next_name_++)).string(), folder, at, at + (at % 3));
    const std::int64_t id = db.last_insert_rowid();
    db.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
        .bind(1, id)
        .bind_blob(2, db::vector_blob(unit_vector(rng_)))
        .run();
    // About a quarter of the pictures join the group, chosen by id, so later additions join it by
    // the same rule.
    if (id % 4 == 0) db.execute("INSERT INTO group_images (group_id, image_id) VALUES (?1, ?2)", group_, id);
    images_.push_back(id);
    return id;
  }

  // A video gets one time for both columns and has neither an embedding nor a group row, which is
  // why its removal in write_step touches fewer tables.
  void add_video(db::Db& db, std::int64_t folder) {
    const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, 5000)(rng_);
    db.execute(
        "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
        "VALUES (?1, ?2, 'h', ?3, ?3, 7)",
        (lib_.media_dir() / fmt::format("v{}.mp4", next_name_++)).string(), folder, at);
    videos_.push_back(db.last_insert_rowid());
  }

  // Removes a random id in constant time by moving the last one into its place: taking 10 from 10,
  // 20, 30 leaves 30, 20. The list must not be empty, since size() - 1 would wrap round;
  // write_step checks this before it calls.
  std::int64_t take(std::vector<std::int64_t>& ids) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng_);
    const std::int64_t id = ids[at];
    ids[at] = ids.back();
    ids.pop_back();
    return id;
  }

  // Picks an id but leaves it in the list. The list must not be empty, as for take.
  std::int64_t any(const std::vector<std::int64_t>& ids) {
    return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng_)];
  }

  // Makes one random change in one transaction, so another connection sees all of it or nothing.
  // The id lists change along with the rows and are not rolled back, so a step that throws leaves
  // them out of step with the tables; write_all stops at that point.
  void write_step(db::Db& db, int step) {
    db::Transaction tx(db);
    int kind = std::uniform_int_distribution<int>(0, 10)(rng_);
    // Falling back to adding pictures keeps take and any from meeting an empty list. Pictures in
    // the trash are not in images_ and so do not count towards the 100.
    if ((kind == 4 && videos_.size() < 2) || images_.size() < 100) kind = 0;  // keep some of each
    switch (kind) {
      case 0:
      case 1:
        for (int n = 0; n < 3; ++n) add_picture(db, n == 0 ? small_ : large_);
        break;
      case 2:
        add_video(db, step % 2 == 0 ? small_ : large_);
        break;
      case 3: {
        const std::int64_t id = take(images_);
        // The rows that name the picture go before the picture itself, so no statement leaves one
        // pointing at a missing image.
        db.execute("DELETE FROM group_images WHERE image_id = ?1", id);
        db.execute("DELETE FROM favorite_images WHERE image_id = ?1", id);
        db.execute("DELETE FROM image_embeddings WHERE id = ?1", id);
        db.execute("DELETE FROM images WHERE id = ?1", id);
        break;
      }
      case 4: {
        const std::int64_t id = take(videos_);
        db.execute("DELETE FROM favorite_videos WHERE video_id = ?1", id);
        db.execute("DELETE FROM videos WHERE id = ?1", id);
        break;
      }
      case 5: {
        const std::int64_t id = any(images_);
        // Looking first makes this a toggle: a second draw of the same picture removes the
        // favourite instead of inserting it twice.
        if (db.query_int64("SELECT count(*) FROM favorite_images WHERE image_id = ?1", id).value_or(0) > 0) {
          db.execute("DELETE FROM favorite_images WHERE image_id = ?1", id);
        } else {
          db.execute("INSERT INTO favorite_images (image_id) VALUES (?1)", id);
        }
        break;
      }
      case 6: {
        // A recoverable delete, and the restore of one made before; a picture in the trash is
        // neither deleted nor changed meanwhile.
        const std::int64_t id = take(images_);
        db.execute("UPDATE media_assets SET deleted_at = 77 WHERE legacy_image_id = ?1", id);
        // The restored id is taken before the new one is pushed, so a step cannot undo its own
        // delete. The first such step only deletes; each later one deletes one and restores one,
        // so the trash then stays at a single picture.
        if (!trashed_.empty()) {
          const std::int64_t back = take(trashed_);
          db.execute("UPDATE media_assets SET deleted_at = NULL WHERE legacy_image_id = ?1", back);
          images_.push_back(back);
        }
        trashed_.push_back(id);
        break;
      }
      case 7:
        // Each draw flips the state: NULL becomes 5 and 5 becomes NULL. The small source can thus
        // be absent for many steps while readers still filter by it.
        db.execute("UPDATE media_sources SET deleted_at = CASE WHEN deleted_at IS NULL THEN 5 ELSE NULL END WHERE id = ?1",
                   small_source_);
        break;
      case 8:
        // The step number gives a name not used by an earlier step, so a device listing kept from
        // before the rename would differ.
        db.execute("UPDATE devices SET name = ?1", fmt::format("device {}", step));
        break;
      default: {
        // A rename that moves the row in the time order.
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, 6000)(rng_);
        // The range reaches 6000, while a picture is inserted with a modified time of at most
        // 5002, so some renames move a row ahead of all freshly added ones.
        db.execute("UPDATE images SET path = path || '-r', image_modified_at = ?2 WHERE id = ?1", any(images_), at);
        break;
      }
    }
    tx.commit();
  }

  void write_all() {
    auto db = open(lib_.library_dir());
    for (int step = 1; step <= o_.steps; ++step) {
      write_step(db, step);
      {
        std::lock_guard lock(mutex_);
        report_.steps = step;
      }
      {
        std::lock_guard lock(step_mutex_);
        // Counted after the commit, so a reader that sees the number change knows the new rows are
        // already in the database.
        step_.fetch_add(1);
        step_cv_.notify_all();
      }
      // Paced by the readers: the next commit waits (bounded) for a read to end, or for a reader
      // to wait for it, so that reads and commits interleave on a busy machine too.
      {
        // The count is taken after the step is announced, so reads that ended earlier do not
        // release the writer. The test for zero readers spares such a run the two second wait at
        // each step.
        const int seen = reads_ended_.load();
        std::unique_lock lock(step_mutex_);
        step_cv_.wait_for(lock, 2s, [&] { return reads_ended_.load() != seen || waiting_ > 0 || o_.readers == 0; });
      }
      // By default this runs after steps 30, 60, 90 and 120, and a pause_every of 0 turns it off.
      // The readers carry on meanwhile; only commits stand still, as the checks occupy the
      // writer's thread.
      if (o_.pause_every > 0 && step % o_.pause_every == 0) idle_checks(fmt::format("paused after step {}", step));
    }
  }

  // ---- the readers ---------------------------------------------------------------------------

  void problem(int CatalogueModelReport::*count, std::string what) {
    // The caller names the counter to raise by member pointer. Counting goes on without limit, but
    // only the first 8 texts are kept. This locks mutex_ itself, so it must not be called with
    // that mutex held.
    std::lock_guard lock(mutex_);
    ++(report_.*count);
    if (report_.problems.size() < 8) report_.problems.push_back(std::move(what));
  }

  void compared(bool equal, const std::string& what) {
    {
      // The lock ends with this block because problem takes the same mutex, which is not
      // recursive.
      std::lock_guard lock(mutex_);
      ++report_.reads;
    }
    if (!equal) problem(&CatalogueModelReport::mismatches, what);
  }

  // Waits (bounded) for the writer to commit once more: the caller's read began before that commit.
  void wait_for_a_commit() {
    const int seen = step_.load();
    std::unique_lock lock(step_mutex_);
    // Raising waiting_ and notifying releases a writer that is itself waiting for a read to end.
    // Without it the two would wait for each other until the two seconds ran out.
    ++waiting_;
    step_cv_.notify_all();
    step_cv_.wait_for(lock, 2s, [&] { return step_.load() != seen || done_.load(); });
    --waiting_;
  }

  void read_ended() {
    // The count goes up before the mutex is taken, so the writer either sees it when it tests its
    // condition or is already asleep and gets the notification.
    reads_ended_.fetch_add(1);
    std::lock_guard lock(step_mutex_);
    step_cv_.notify_all();
  }

  // Gallery pages are compared through this list, so what counts is which assets come back and in
  // what order, not the other fields of a row.
  static std::vector<std::string> ids_of(const std::vector<media_listing::BrowseRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.hit.asset_id);
    return out;
  }

  // A gallery page of the large folder as the listing reads it (deep pages from the catalogue's
  // order), and its rows, against the plain statement in the same read.
  void gallery_page(db::Db& db, std::mt19937& rng, bool stale) {
    const bool video = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const std::int64_t live = db.query_int64(
        "SELECT count(*) FROM media_assets a JOIN folders f ON f.source_uuid = a.source_id WHERE f.id = ?1 AND "
        "a.media_type = ?2 AND a.deleted_at IS NULL", large_, video ? "video" : "image").value_or(0);
    // Offsets may run up to 20 past the end, so empty and partly filled pages are compared as
    // well.
    std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, live + 20)(rng);
    // Half of the image pages move to offsets 1000 to 1079, where deep paging applies: 345 becomes
    // 1000 + 25 = 1025.
    if (!video && std::uniform_int_distribution<int>(0, 1)(rng) == 0) offset = 1000 + offset % 80;
    auto q = media_listing::gallery_media_query(db, large_, video ? "video" : "image", offset, 50, std::nullopt,
                                                std::nullopt, std::nullopt);
    q.sort = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? 0 : 2;
    db::Transaction read(db, db::TransactionKind::Deferred);
    // A deferred transaction fixes what it sees at its first SELECT, not at BEGIN. The count is
    // there to pin the read before the wait; without it the read would start after the commit and
    // the stale case would go untested.
    if (stale) {
      (void)db.query_int64("SELECT count(*) FROM media_assets");
      wait_for_a_commit();
    }
    const auto rows = answer([&] { return media_listing::browse_media_rows(db, q); });
    if (rows.value) {
      // The loaded records are dropped: the point is that rows found this way can still be loaded
      // in the same read, and a throw counts as a failure.
      try {
        if (video) (void)media_listing::project_video_rows(db, lib_.library_dir(), *rows.value);
        else (void)media_listing::project_image_rows(db, lib_.library_dir(), *rows.value);
      } catch (const std::exception& e) {
        problem(&CatalogueModelReport::failures, fmt::format("gallery page at {} failed to load: {}", offset, e.what()));
      }
    }
    // PlainStatements lives only inside the lambda, so it covers this one call and is gone before
    // the next comparison.
    const auto plain = answer([&] {
      const search::vector_index::PlainStatements off;
      return media_listing::browse_media_rows(db, q);
    });
    const auto ids = [](const Answer<std::vector<media_listing::BrowseRow>>& a) {
      return Answer<std::vector<std::string>>{a.value ? std::optional(ids_of(*a.value)) : std::nullopt, a.error};
    };
    compared(ids(rows) == ids(plain), fmt::format("gallery page {} at {}{}", video ? "video" : "image", offset,
                                                  stale ? " (read begun before a commit)" : ""));
    read.commit();
  }

  // One offset is drawn for all cases and then folded to suit the smaller sets: 1010 becomes 110
  // in the group, 50 among videos and 110 in the small source, and stays 1010 with no filter.
  MediaSearchFilters browse_filters(std::mt19937& rng) {
    MediaSearchFilters f;
    f.sort = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? MediaSearchSort::Newest : MediaSearchSort::Oldest;
    f.limit = 40;
    f.offset = std::uniform_int_distribution<std::uint64_t>(0, 1300)(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        f.group_ids = {group_};
        f.offset %= 300;
        break;
      case 1:
        f.media_type = "video";
        f.offset %= 80;
        break;
      case 2:
        f.source_id = small_source_;
        f.offset %= 150;
        break;
      default:
        break;  // every type
    }
    return f;
  }

  // Unlike gallery_page, this compares whole results, so a differing field is a mismatch even when
  // the ids agree.
  void browse_page(db::Db& db, std::mt19937& rng, bool stale) {
    const MediaSearchFilters f = browse_filters(rng);
    db::Transaction read(db, db::TransactionKind::Deferred);
    if (stale) {
      (void)db.query_int64("SELECT count(*) FROM media_assets");
      wait_for_a_commit();
    }
    const auto page = answer([&] { return search::browse_media(db, f); });
    const auto plain = answer([&] {
      const search::vector_index::PlainStatements off;
      return search::browse_media(db, f);
    });
    // What differs, for a mismatch: the filter, both sizes and the first place they part.
    std::string detail;
    if (!(page == plain)) {
      const auto ids = [](const Answer<std::vector<MediaSearchResult>>& a) {
        std::vector<std::string> out;
        if (a.value) {
          for (const auto& h : *a.value) out.push_back(h.asset_id);
        }
        return out;
      };
      const auto a = ids(page), b = ids(plain);
      // Walks to the first place where the ids part: a, b, c against a, b, d stops at 2. When the
      // ids agree and another field differs, it stops at the end and both sides print as a dash.
      std::size_t at = 0;
      while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
      detail = fmt::format(" ({} {} {}; {} against {} rows{}{}, first apart at {}: {} against {})",
                           f.sort == MediaSearchSort::Oldest ? "oldest" : "newest", f.media_type.value_or("any type"),
                           f.source_id ? "one source" : "every source", a.size(), b.size(),
                           page.error.empty() ? "" : ", failed: " + page.error,
                           plain.error.empty() ? "" : ", plain failed: " + plain.error, at,
                           at < a.size() ? a[at] : "-", at < b.size() ? b[at] : "-");
    }
    compared(page == plain, fmt::format("search_media browse page at {}{}{}{}", f.offset,
                                        f.group_ids.empty() ? "" : " of a group", stale ? " (read begun before a commit)" : "",
                                        detail));
    read.commit();
  }

  void similar(db::Db& db, std::mt19937& rng, bool stale) {
    // Picked before the read: the asset may be gone when the search runs, both ways alike.
    const auto asset = db.query_text(
        "SELECT id FROM media_assets WHERE media_type = 'image' AND deleted_at IS NULL ORDER BY rowid LIMIT 1 OFFSET ?1",
        std::uniform_int_distribution<int>(0, 900)(rng));
    // An offset beyond the live pictures gives no asset, and the round ends without a comparison.
    if (!asset) return;
    MediaSearchFilters f;
    f.limit = 12;
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) f.source_id = small_source_;
    db::Transaction read(db, db::TransactionKind::Deferred);
    if (stale) {
      (void)db.query_int64("SELECT count(*) FROM media_assets");
      wait_for_a_commit();
    }
    const auto hits = answer([&] { return search::search_similar_media(db, *asset, f); });
    const auto plain = answer([&] {
      const search::vector_index::PlainStatements off;
      return search::search_similar_media(db, *asset, f);
    });
    compared(hits == plain, fmt::format("find similar{}", stale ? " (read begun before a commit)" : ""));
    read.commit();
  }

  // Each reader has its own connection and random sequence. An exception ends this reader alone
  // and is counted once.
  void read_until_done(std::uint32_t seed) {
    std::mt19937 rng(seed);
    try {
      auto db = open(lib_.library_dir());
      while (!done_) {
        const bool stale = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
          case 0:
            gallery_page(db, rng, stale);
            break;
          case 1:
            browse_page(db, rng, stale);
            break;
          default:
            similar(db, rng, stale);
            break;
        }
        // Reported for rounds that compared nothing too, since the writer waits for this signal.
        read_ended();
      }
    } catch (const std::exception& e) {
      problem(&CatalogueModelReport::failures, fmt::format("a reader failed: {}", e.what()));
    }
  }

  // ---- with nothing writing ------------------------------------------------------------------

  // What opens a read of its own: the device listing, the gallery command, and each copy against
  // the table it follows.
  void idle_checks(const std::string& when) {
    const auto database = lib_.library_dir() / "data.db";
    const auto devices = local_mcp::list_media_devices_tool(database);
    // The lambda is called on the spot, so that PlainStatements ends with the second listing.
    const auto plain_devices = [&] {
      const search::vector_index::PlainStatements off;
      return local_mcp::list_media_devices_tool(database);
    }();
    // Both listings must succeed: here, unlike with answer, two failures count as a mismatch.
    compared(devices.ok() && plain_devices.ok() && *devices == *plain_devices, "device listing " + when);

    auto db = open(lib_.library_dir());
    AppServices services;
    services.library_dir = lib_.library_dir();
    services.state = std::make_shared<AppState>();
    const std::int64_t live = db.query_int64(
        "SELECT count(*) FROM media_assets a JOIN folders f ON f.source_uuid = a.source_id WHERE f.id = ?1 AND "
        "a.media_type = 'image' AND a.deleted_at IS NULL", large_).value_or(0);
    // Besides offset 1000 this takes the last full page: 1060 live pictures give 1010, and fewer
    // than 50 give 0.
    for (const std::int64_t offset : {std::int64_t{1000}, std::max<std::int64_t>(0, live - 50)}) {
      media_listing::ListArgs args;
      args.folder_id = large_;
      args.offset = offset;
      args.limit = 50;
      auto listed = media_listing::list_images(services, args);
      // A failed call is counted as a failure and skipped, so it does not show up as a mismatch as
      // well.
      if (!listed.ok()) {
        problem(&CatalogueModelReport::failures,
                fmt::format("gallery page at {} {}: {}", offset, when, listed.error().display_message));
        continue;
      }
      auto q = media_listing::gallery_media_query(db, large_, "image", offset, 50, std::nullopt, std::nullopt,
                                                  std::nullopt);
      std::vector<std::int64_t> shown, expected;
      for (const auto& record : listed.value()) shown.push_back(record.id);
      {
        const search::vector_index::PlainStatements off;
        for (const auto& row : media_listing::browse_media_rows(db, q)) expected.push_back(row.legacy_id.value_or(0));
      }
      compared(shown == expected, fmt::format("gallery command at {} {}", offset, when));
    }
    for (const bool group : {false, true}) {
      MediaSearchFilters f;
      f.sort = MediaSearchSort::Newest;
      // Large enough to ask for everything at once: a default run holds at most 1100 pictures, 60
      // videos and 3 more for each of 120 steps, which is 1520.
      f.limit = 5000;
      if (group) f.group_ids = {group_};
      const auto page = answer([&] { return search::browse_media(db, f); });
      const auto plain = answer([&] {
        const search::vector_index::PlainStatements off;
        return search::browse_media(db, f);
      });
      compared(page == plain, fmt::format("every {} {}", group ? "group member" : "asset", when));
    }
  }

  const CatalogueModelOptions o_;
  std::mt19937 rng_;  // the writer's
  MediaLibrary lib_;
  std::int64_t large_ = 0, small_ = 0, group_ = 0;
  std::string small_source_;
  // Shared by pictures and videos and never turned back, so a deleted row's path is not used
  // again.
  int next_name_ = 0;
  // The writer's own record of the rows it may still change; an id sits in one list at a time.
  std::vector<std::int64_t> images_, videos_, trashed_;

  // Atomic because the readers' loop tests it without the mutex.
  std::atomic<bool> done_{false};
  std::atomic<int> step_{0};
  std::atomic<int> reads_ended_{0};
  int waiting_ = 0;  // readers waiting for a commit, under step_mutex_
  std::mutex step_mutex_;
  std::condition_variable step_cv_;
  // Guards report_. It and step_mutex_ are never held together, so their order cannot deadlock.
  std::mutex mutex_;
  CatalogueModelReport report_;
};

}  // namespace

CatalogueModelReport run_catalogue_model(const CatalogueModelOptions& options) { return Model(options).run(); }

}  // namespace kestrova::test
