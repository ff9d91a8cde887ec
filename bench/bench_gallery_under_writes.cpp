// The library kept equal to the database while a user adds a folder and others read, checked from
// the callers' side through the real application. A library of 100,000 pictures in one folder
// (each with a 1152-dim vector, a group of 5,000 members) is built once; each round serves a fresh
// copy of it with the test host and, while four clients page it
//  - a gallery listing (list_images through the command bridge) of the large folder at offsets
//    of 1,000 and more,
//  - a gallery listing of the folder being added at offsets of 1,000 and more (of the large folder
//    until the new one exists),
//  - search_media (through `kestrova --mcp`) newest at offsets 0 to 90,000,
//  - search_media newest with the group filter,
// add_folder indexes a folder of small JPEG files, and some of them are deleted through the
// recoverable deletion the gallery uses (preview_media_deletion, apply_media_deletion) while the
// queue still works on the add. Once the queue is idle, the application's answers are compared
// with the plain statements (the search side's copies switched off) over data.db opened
// read-only: list_media_devices, every page of the new folder's gallery listing and the newest
// search_media pages that hold the new pictures. Not a timing: it prints, per round, the rows
// never listed, the count differences, the pages that differed and the reader calls that failed,
// and exits non-zero on any.
//
//   bench_gallery_under_writes [--images N] [--members M] [--new P] [--deleted D] [--rounds R]
//                              [--page L] [--keep DIR]
//
// With --keep the built library is kept in DIR/library and reused by the next run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gallery_app.h"
#include "gallery_library.h"
#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_listing.h"
#include "search/vector_index.h"
#include "support/host_process.h"
#include "support/mcp_proxy.h"
#include "support/media_library.h"
#include "support/paths.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The page size is both the limit of the listing calls and the step between compared offsets. With
// a kept library, images and members no longer change its contents but still bound the readers'
// offsets, so they should match the values it was built with.
struct Options {
  int images = 100000;
  int members = 5000;
  int added = 1500;
  int deleted = 10;
  int rounds = 3;
  std::int64_t page = 50;
  std::string keep;
};

void build_library(db::Db& db, const Options& o) {
  bench::build_gallery_library(db, o.images, o.members, false);
  db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The application's back end on a library, with one assistant proxy per MCP client.
struct App : bench::GalleryApp {
  using GalleryApp::GalleryApp;
  // Idle needs both no current operation and an empty backlog. A field absent from the answer
  // reads as null or 0. One idle answer does not prove that the add has finished, so run_round
  // asks repeatedly.
  bool queue_idle() {
    const json s = bridge("get_queue_status", json::object());
    return s.value("current_operation", json()).is_null() && s.value("pending_count", 0) == 0;
  }
};

// One client's calls while the folder is added.
struct Reader {
  // Each Reader is written by one client thread alone and read by run_round only after the join,
  // which is why its counters need no lock.
  std::string name;
  std::int64_t calls = 0, failed = 0;
  std::vector<std::string> failures;  // the first few, as answered
  // Every failure is counted, but only the first five messages are kept, cut to 300 bytes, so the
  // report stays short however often a call fails.
  void fail(const std::string& what) {
    ++failed;
    if (failures.size() < 5) failures.push_back(what.substr(0, 300));
  }
};

// Keeps the order of the answer, so comparing two such lists checks the sort as well as the
// membership. A row without an id throws; run_round calls this inside its try block, so that
// counts as a failed page.
std::vector<std::int64_t> listed_ids(const json& page) {
  std::vector<std::int64_t> out;
  for (const auto& r : page) out.push_back(r.at("id").get<std::int64_t>());
  return out;
}

std::vector<std::string> asset_ids(const json& structured) {
  std::vector<std::string> out;
  for (const auto& r : structured.at("results")) out.push_back(r.at("asset_id").get<std::string>());
  return out;
}

// A device without active_assets adds 0. Surpluses and shortfalls of different devices can cancel
// out in this sum, so run_round also compares the whole listings.
std::int64_t active_total(const json& structured) {
  std::int64_t total = 0;
  for (const auto& d : structured.at("devices")) total += d.value("active_assets", std::int64_t{0});
  return total;
}

// Joins at most 12 items and then gives the full count: 15 missing ids print as 12 ids followed by
// "(15 in all)".
std::string some(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 12; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > 12) out += fmt::format(" … ({} in all)", items.size());
  return out;
}

// What main adds up to decide the exit code is missing, extra, the device difference, the differed
// and failed pages, and reader_failed. The other figures are only printed, to show how much work
// the round covered.
struct RoundFigures {
  std::int64_t live_new = 0, listed_new = 0, missing = 0, extra = 0;
  std::int64_t devices_app = 0, devices_plain = 0;
  int gallery_pages = 0, gallery_differed = 0, gallery_failed = 0;
  int search_pages = 0, search_differed = 0, search_failed = 0;
  std::int64_t new_in_search = 0;  // rows of the new folder on the compared search pages
  std::int64_t reader_calls = 0, reader_failed = 0;
  int deleted_during_add = 0, deleted = 0;
  double add_s = 0;
};

// Runs in three phases: start the readers, add and delete while they page, then join them and
// compare once the queue is idle. The library in base must be closed and checkpointed beforehand.
// A difference is recorded and the round goes on; a plain statement that fails throws.
RoundFigures run_round(const Options& o, const fs::path& base, const fs::path& round_dir,
                       const std::string& group_uuid, std::int64_t large_folder, int round) {
  RoundFigures fig;
  // An interrupted run with --keep can leave this directory behind, and copy_file refuses to
  // overwrite an existing data.db.
  fs::remove_all(round_dir);
  // The added folder beside the library, as a user's photos are.
  const fs::path dir = round_dir / "library", pictures = round_dir / "photos";
  fs::create_directories(dir);
  // Copies the database file alone, without a write-ahead log, which is why main checkpoints
  // first. A fresh copy also keeps one round's added and deleted rows out of the next.
  fs::copy_file(base / "data.db", dir / "data.db");
  fs::create_directories(pictures);
  // The last argument of noise_image differs for each picture of a round: with 1,500 pictures,
  // round 1 uses 1001 to 2500. Round 2 starts at 2001 and overlaps that range, but it works on its
  // own copy of the library.
  for (int i = 0; i < o.added; ++i) {
    test::write_jpeg(pictures / fmt::format("new{:05}.jpg", i),
                     test::noise_image(32, 24, 3, static_cast<std::uint32_t>(1000 * round + i + 1)));
  }
  const fs::path database = dir / "data.db";

  fmt::print("round {}: starting the application\n", round);
  std::fflush(stdout);
  App app(dir, 3);  // proxies: a ping-only one, and one for each search client
  std::atomic<bool> stop{false};
  // 0 means that the folder does not exist yet. The value changes once, from 0 to the new id, and
  // the second reader switches folders when it sees the change.
  std::atomic<std::int64_t> new_folder{0};
  // Sized before the threads start and never resized, because the threads hold references into it.
  std::vector<Reader> readers(4);
  readers[0].name = "gallery of the large folder";
  readers[1].name = "gallery of the new folder";
  readers[2].name = "search_media newest";
  readers[3].name = "search_media group filter";
  std::vector<std::thread> threads;
  // The last offset that still has a full page: 100,000 images and pages of 50 give 99,950. The
  // lower bound of 1,000 keeps the distribution's range valid for a small library, since its
  // minimum must not exceed its maximum.
  const std::int64_t deepest_large = std::max<std::int64_t>(1000, o.images - o.page);
  threads.emplace_back([&] {
    // Each thread has its own generator, as the engine is not safe to share. The fixed seed
    // repeats the sequence of offsets in every run, though how far a thread gets in it depends on
    // timing.
    std::mt19937 rng(11 + round);
    while (!stop) {
      const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(1000, deepest_large)(rng);
      // Counted before the call, so the total includes the calls that fail. The rows themselves
      // are discarded: while the add is running there is no settled answer to compare them with.
      ++readers[0].calls;
      try {
        (void)app.bridge("list_images", {{"folderId", large_folder}, {"offset", offset}, {"limit", o.page}});
      } catch (const std::exception& e) {
        readers[0].fail(fmt::format("list_images at {}: {}", offset, e.what()));
      }
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(13 + round);
    while (!stop) {
      // Taken once per turn, so that the offset range, the call and the failure message all refer
      // to the same folder even if the add publishes its id in between.
      const std::int64_t folder = new_folder ? new_folder.load() : large_folder;
      const std::int64_t top = folder == large_folder ? deepest_large : std::max<std::int64_t>(1000, o.added);
      // Unlike the first reader, this one stays on page boundaries counted from 1,000. With 1,500
      // added pictures and pages of 50 the factor runs from 0 to 10, giving offsets 1,000 to
      // 1,500.
      const std::int64_t offset = 1000 + std::uniform_int_distribution<std::int64_t>(0, (top - 1000) / o.page)(rng) * o.page;
      ++readers[1].calls;
      try {
        (void)app.bridge("list_images", {{"folderId", folder}, {"offset", offset}, {"limit", o.page}});
      } catch (const std::exception& e) {
        readers[1].fail(fmt::format("list_images of folder {} at {}: {}", folder, offset, e.what()));
      }
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(17 + round);
    while (!stop) {
      const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, 90000)(rng);
      ++readers[2].calls;
      try {
        (void)app.proxies[1]->tool("search_media", {{"sort", "newest"}, {"limit", o.page}, {"offset", offset}});
      } catch (const std::exception& e) {
        readers[2].fail(fmt::format("search_media newest at {}: {}", offset, e.what()));
      }
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(19 + round);
    while (!stop) {
      // The upper end is the last full page of 100: 4,900 for a group of 5,000. A group smaller
      // than 100 is read at offset 0 only.
      const std::int64_t offset = std::uniform_int_distribution<std::int64_t>(0, std::max(0, o.members - 100))(rng);
      ++readers[3].calls;
      try {
        (void)app.proxies[2]->tool("search_media",
                                   {{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}, {"offset", offset}});
      } catch (const std::exception& e) {
        readers[3].fail(fmt::format("search_media group at {}: {}", offset, e.what()));
      }
    }
  });

  // The add, and deletions spread over it: the k-th once the scan has recorded enough rows.
  const auto t0 = Clock::now();
  const json record = app.bridge("add_folder", {{"folderPath", pictures.string()},
                                                {"folderName", nullptr},
                                                {"toOptimize", false},
                                                {"detectFaces", false},
                                                {"maxSideSize", 1920}});
  // From here on the second reader pages the new folder while its rows are still arriving.
  new_folder = record.at("id").get<std::int64_t>();
  fmt::print("round {}: adding folder {}\n", round, new_folder.load());
  std::fflush(stdout);
  std::vector<std::int64_t> deleted_ids;
  {
    db::Db reader = db::open_database_reader(database);
    // With 1,500 pictures and 10 deletions the spacing is 125: the first deletion is due at 125
    // rows and the tenth at 1,250, which leaves the end of the add free of them. It is at least 1,
    // so that small runs still pick different offsets.
    const std::int64_t spacing = std::max<std::int64_t>(1, o.added / (o.deleted + 2));
    // Bounds the wait for a queue that does not become idle; the readers are stopped and the
    // comparison runs after that as well.
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    int idle_polls = 0;
    // Matches no real count, so the first poll to reach the idle check cannot count as unchanged.
    // Leaving through that check therefore takes at least three polls.
    std::int64_t last_count = -1;
    while (Clock::now() < deadline) {
      const std::int64_t count =
          reader.query_int64("SELECT count(*) FROM images WHERE folder_id = ?1", new_folder.load()).value_or(0);
      // Asked after the count was read. A row written between the two queries shows up as a
      // changed count at the next poll and restarts the idle polls.
      const bool idle = app.queue_idle();
      const int k = static_cast<int>(deleted_ids.size());
      // Waiting for k + 1 spacings means the row at offset k × spacing has already been recorded.
      // If the queue goes idle early, the remaining deletions are made without waiting for their
      // row counts.
      if (k < o.deleted && (count >= spacing * (k + 1) || idle)) {
        const auto id = reader.query_int64("SELECT id FROM images WHERE folder_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
                                           new_folder.load(), spacing * k);
        // If there is no row at that offset yet, control falls through to the sleep and the same
        // deletion is tried again at the next poll.
        if (id) {
          // The deletion takes two calls: the preview returns a plan, and apply carries out that
          // plan by its id.
          const json plan = app.bridge("preview_media_deletion", {{"imageIds", {*id}}, {"videoIds", json::array()}});
          (void)app.bridge("apply_media_deletion", {{"planId", plan.at("plan_id")}, {"includeFavorites", false}});
          deleted_ids.push_back(*id);
          // Asked once the deletion has been applied, so it counts only if the queue was still
          // busy afterwards. The continue then skips the sleep, and a further deletion that is
          // already due follows at once.
          if (!app.queue_idle()) ++fig.deleted_during_add;
          continue;
        }
      }
      // Idle twice in a row with the folder's rows unchanged: nothing writes any more.
      idle_polls = idle && count == last_count && k >= o.deleted ? idle_polls + 1 : 0;
      last_count = count;
      if (idle_polls >= 2) break;
      // The longer pause when idle puts time between the polls that must agree; the short one
      // while busy keeps deletions close to their row counts.
      std::this_thread::sleep_for(std::chrono::milliseconds(idle ? 300 : 20));
    }
    // Includes the deletions and the idle polls at the end, so it is longer than the indexing
    // alone.
    fig.add_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The readers must be joined before their counters are summed and before this thread uses
  // proxies[1], which the newest-search reader has been calling until now.
  stop = true;
  for (auto& t : threads) t.join();
  fig.deleted = static_cast<int>(deleted_ids.size());
  for (const auto& r : readers) {
    fig.reader_calls += r.calls;
    fig.reader_failed += r.failed;
  }

  // ---- once idle: the application's answers against the plain statements ----
  const search::vector_index::PlainStatements plain;
  // The `plain` object above has to stay in scope until the last comparison, because the local_mcp
  // calls further down are meant to answer from the statements.
  db::Db reader = db::open_database_reader(database);
  // The reference count for the new folder. Assets marked as deleted are left out, so 1,500
  // pictures with 10 deleted should give 1,490.
  fig.live_new = reader.query_int64(
      "SELECT count(*) FROM media_assets a JOIN folders f ON f.source_uuid = a.source_id WHERE f.id = ?1 AND "
      "a.media_type = 'image' AND a.deleted_at IS NULL", new_folder.load()).value_or(0);
  std::vector<std::string> problems;

  const json devices_app = app.proxies[1]->tool("list_media_devices", json::object()).at("structuredContent");
  const auto devices_plain = local_mcp::list_media_devices_tool(database);
  if (!devices_plain.ok()) throw std::runtime_error("the plain device listing failed");
  fig.devices_app = active_total(devices_app);
  fig.devices_plain = active_total(devices_plain.value().at("structuredContent"));
  if (devices_app != devices_plain.value().at("structuredContent")) {
    problems.push_back(fmt::format("list_media_devices: {} where the statement gives {}", devices_app.dump(),
                                   devices_plain.value().at("structuredContent").dump()));
  }

  std::set<std::int64_t> shown, expected;
  // Goes on past the last live row, so that surplus rows at the end are found too. With 1,490 live
  // rows and pages of 50 the offsets run from 0 to 1,500: the page at 1,450 holds the last 40 and
  // the one at 1,500 should be empty.
  for (std::int64_t offset = 0; offset < fig.live_new + o.page; offset += o.page) {
    ++fig.gallery_pages;
    std::vector<std::int64_t> rows;
    {
      // One read transaction spans building the query and reading its rows, so both see the same
      // state of the database.
      db::Transaction read(reader, db::TransactionKind::Deferred);
      auto q = media_listing::gallery_media_query(reader, new_folder, "image", offset, o.page, std::nullopt,
                                                  std::nullopt, std::nullopt);
      for (const auto& row : media_listing::browse_media_rows(reader, q)) rows.push_back(row.legacy_id.value_or(0));
      read.commit();
    }
    // Filled before the application is asked, so the rows of a page whose call fails can still be
    // reported as never listed.
    expected.insert(rows.begin(), rows.end());
    try {
      const auto page = listed_ids(app.bridge("list_images", {{"folderId", new_folder.load()}, {"offset", offset},
                                                              {"limit", o.page}}));
      shown.insert(page.begin(), page.end());
      // Order counts here: the same ids in another sequence make the page differ, with both lists
      // in the message empty.
      if (page != rows) {
        ++fig.gallery_differed;
        std::vector<std::string> lacking, more;
        for (auto id : rows) if (std::find(page.begin(), page.end(), id) == page.end()) lacking.push_back(std::to_string(id));
        for (auto id : page) if (std::find(rows.begin(), rows.end(), id) == rows.end()) more.push_back(std::to_string(id));
        problems.push_back(fmt::format("list_images of the new folder at {}: {} rows where the statement gives {}; "
                                       "lacks [{}], has beyond it [{}]",
                                       offset, page.size(), rows.size(), some(lacking), some(more)));
      }
    } catch (const std::exception& e) {
      ++fig.gallery_failed;
      problems.push_back(fmt::format("list_images of the new folder at {} failed: {}", offset, e.what()));
    }
  }
  std::vector<std::string> missing, extra;
  // Compared over all pages together. A row that only moved to a neighbouring page makes pages
  // differ, but is neither missing nor extra.
  for (auto id : expected) if (!shown.count(id)) missing.push_back(std::to_string(id));
  for (auto id : shown) if (!expected.count(id)) extra.push_back(std::to_string(id));
  fig.listed_new = static_cast<std::int64_t>(shown.size());
  fig.missing = static_cast<std::int64_t>(missing.size());
  fig.extra = static_cast<std::int64_t>(extra.size());
  if (!missing.empty()) problems.push_back("never listed: " + some(missing));
  if (!extra.empty()) problems.push_back("listed though not live: " + some(extra));
  // Checks the reference against itself. Because expected is a set, a row repeated on two
  // statement pages in place of another leaves it smaller than the live count.
  if (fig.live_new != static_cast<std::int64_t>(expected.size())) {
    problems.push_back(fmt::format("the statement's pages hold {} rows of the {} live ones", expected.size(),
                                   fig.live_new));
  }

  // The newest pages: the new pictures were taken (written) last, so they lead the order.
  std::set<std::string> new_assets;
  {
    auto q = reader.prepare(
        "SELECT a.id FROM media_assets a JOIN folders f ON f.source_uuid = a.source_id WHERE f.id = ?1 AND "
        "a.deleted_at IS NULL");
    q.bind(1, new_folder.load());
    while (q.step()) new_assets.insert(q.column_text(0));
  }
  std::vector<std::int64_t> offsets;
  // Reaches two pages beyond the number of added pictures, so the passage from new to older ones
  // is compared as well. With 1,500 added and pages of 50 that is 32 offsets, 0 to 1,550; the two
  // deep ones make 34.
  for (std::int64_t offset = 0; offset < o.added + 2 * o.page; offset += o.page) offsets.push_back(offset);
  offsets.push_back(9000);
  offsets.push_back(90000);
  for (const std::int64_t offset : offsets) {
    ++fig.search_pages;
    const json args = {{"sort", "newest"}, {"limit", o.page}, {"offset", offset}};
    const auto statement = local_mcp::search_media_tool(database, args);
    // Without the statement's answer there is nothing to compare with, so this ends the run,
    // whereas a failed call to the application below is counted and the loop goes on.
    if (!statement.ok()) throw std::runtime_error("the plain search_media failed");
    const json& want = statement.value().at("structuredContent");
    // Counted on the statement's pages, to show that the compared pages really contained pictures
    // from the add.
    for (const auto& id : asset_ids(want)) fig.new_in_search += new_assets.count(id) ? 1 : 0;
    try {
      const json got = app.proxies[1]->tool("search_media", args).at("structuredContent");
      // Compares the whole structured answer, not just the ids. When the assets and their order
      // agree, the two lists are empty and the message says that other fields differ.
      if (got != want) {
        ++fig.search_differed;
        const auto a = asset_ids(got), b = asset_ids(want);
        std::vector<std::string> lacking, more;
        for (const auto& id : b) if (std::find(a.begin(), a.end(), id) == a.end()) lacking.push_back(id);
        for (const auto& id : a) if (std::find(b.begin(), b.end(), id) == b.end()) more.push_back(id);
        problems.push_back(fmt::format("search_media newest at {}: {} results where the statement gives {}; "
                                       "lacks [{}], has beyond it [{}]{}",
                                       offset, a.size(), b.size(), some(lacking), some(more),
                                       a == b ? " (same assets, other fields differ)" : ""));
      }
    } catch (const std::exception& e) {
      ++fig.search_failed;
      problems.push_back(fmt::format("search_media newest at {} failed: {}", offset, e.what()));
    }
  }

  fmt::print("\nround {}: added {} pictures in {:.1f} s, {} deleted ({} while the queue worked on the add)\n", round,
             o.added, fig.add_s, fig.deleted, fig.deleted_during_add);
  for (const auto& r : readers) {
    fmt::print("  reader {:<28} {:>6} calls, {:>4} failed\n", r.name, r.calls, r.failed);
    for (const auto& f : r.failures) fmt::print("      {}\n", f);
  }
  fmt::print("  new folder: {} live rows by the statement, {} listed by the application, {} never listed, {} "
             "listed beyond them\n",
             fig.live_new, fig.listed_new, fig.missing, fig.extra);
  // A positive difference means that the application counts more active assets than the statement.
  fmt::print("  list_media_devices: {} active where the statement gives {} (difference {:+})\n", fig.devices_app,
             fig.devices_plain, fig.devices_app - fig.devices_plain);
  fmt::print("  gallery pages of the new folder: {} compared, {} differed, {} failed\n", fig.gallery_pages,
             fig.gallery_differed, fig.gallery_failed);
  fmt::print("  search_media newest pages: {} compared ({} rows of the new folder on them), {} differed, {} failed\n",
             fig.search_pages, fig.new_in_search, fig.search_differed, fig.search_failed);
  for (const auto& p : problems) fmt::print("  ! {}\n", p);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Flags come in pairs with their values, and the bound guarantees that argv[i + 1] exists inside
  // the loop.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--images") o.images = std::stoi(argv[i + 1]);
    else if (key == "--members") o.members = std::stoi(argv[i + 1]);
    else if (key == "--new") o.added = std::stoi(argv[i + 1]);
    else if (key == "--deleted") o.deleted = std::stoi(argv[i + 1]);
    else if (key == "--rounds") o.rounds = std::stoi(argv[i + 1]);
    else if (key == "--page") o.page = std::stoll(argv[i + 1]);
    else if (key == "--keep") o.keep = argv[i + 1];
    else {
      fmt::print(stderr, "unknown flag {}\n", key);
      return 2;
    }
  }
  if (!db::register_vector_extension()) return 1;
  test::TempDir temp("kestrova-bench-under-writes");
  const fs::path top = o.keep.empty() ? temp.path() : fs::path(o.keep);
  const fs::path base = top / "library";
  fs::create_directories(base);
  std::int64_t large_folder = 0;
  std::string group_uuid;
  {
    // This scope closes the library before the rounds start copying its file.
    auto opened = db::open_library_database(base);
    if (!opened.ok()) {
      fmt::print(stderr, "cannot open the library in {}\n", base.string());
      return 1;
    }
    db::Db db = std::move(opened.value());
    // A library that already holds images is reused as it is, whatever --images and --members ask
    // for.
    const bool fresh = db.query_int64("SELECT count(*) FROM images").value_or(0) == 0;
    const auto t0 = Clock::now();
    if (fresh) build_library(db, o);
    // Moves everything from the write-ahead log into data.db, the only file run_round copies. It
    // runs for a reused library too, whose log may still hold pages.
    db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    // Taking the first row is enough because the library has a single folder and a single group;
    // the rounds add their folders to copies, never to this one.
    large_folder = db.query_int64("SELECT id FROM folders LIMIT 1").value_or(0);
    group_uuid = db.query_text("SELECT group_uuid FROM groups LIMIT 1").value_or("");
    fmt::print("library: {} images, group of {} ({} in {:.1f} s)\n",
               db.query_int64("SELECT count(*) FROM images").value_or(0),
               db.query_int64("SELECT count(*) FROM group_images").value_or(0), fresh ? "built" : "reused",
               std::chrono::duration<double>(Clock::now() - t0).count());
    (void)db::close_database(std::move(db));
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) fmt::print("load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);

  std::int64_t bad = 0;
  std::vector<RoundFigures> all;
  for (int r = 1; r <= o.rounds; ++r) {
    const auto fig = run_round(o, base, top / fmt::format("round-{}", r), group_uuid, large_folder, r);
    // The round's application and database connections are local to run_round and already
    // destroyed here, so its directory can go.
    fs::remove_all(top / fmt::format("round-{}", r));
    all.push_back(fig);
    // The absolute value keeps a surplus in one round from cancelling a shortfall in another. One
    // lost row can count several times, as missing and in each page it shifts, so the sum is only
    // tested against zero.
    bad += fig.missing + fig.extra + std::abs(fig.devices_app - fig.devices_plain) + fig.gallery_differed +
           fig.gallery_failed + fig.search_differed + fig.search_failed + fig.reader_failed;
  }
  fmt::print("\n{:<6} {:>8} {:>8} {:>12} {:>14} {:>16} {:>14}\n", "round", "missing", "extra", "devices +/-",
             "pages differed", "failed calls", "failed idle");
  // "failed calls" are the readers' failures during the add, "failed idle" those of the comparison
  // afterwards. The column widths repeat those of the heading.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& f = all[i];
    fmt::print("{:<6} {:>8} {:>8} {:>12} {:>14} {:>16} {:>14}\n", i + 1, fmt::format("{}/{}", f.missing, f.live_new),
               f.extra, fmt::format("{:+}", f.devices_app - f.devices_plain),
               fmt::format("{}/{}", f.gallery_differed + f.search_differed, f.gallery_pages + f.search_pages),
               fmt::format("{}/{}", f.reader_failed, f.reader_calls), f.gallery_failed + f.search_failed);
  }
  if (getloadavg(load, 3) == 3) fmt::print("load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  // 1 stands for a difference or failed call as well as for a setup that failed earlier; an
  // unknown flag gives 2.
  return bad == 0 ? 0 : 1;
}
