// The OneDrive replica on the real path: pull (HTTP to the fake cloud, JSON, page read) and apply
// (one BEGIN IMMEDIATE per page, appliers, incremental folder counts) into a fully migrated library.
//
//   BM_Pull100kAssets     100,000 assets of one source as 2,000 pages of 50 through pull_cloud_replica,
//                         against fake_cloud_server in a process of its own (so its threads and model
//                         stay out of this process's memory). Counters: total seconds, mean ms of the
//                         first and the last 100 pages and their ratio (the counts must not read the
//                         whole replica per page), growth of this process's resident set.
//                         Anchor: fetch_only_s, the same 2,000 pages fetched and read without applying.
//   BM_Apply1250EventPages 40 pages of 1,250 asset events applied with apply_cloud_replica_page.
//                         Counter: events_per_s. Anchor: local_insert_events_per_s, as many local
//                         `images` inserts (their identity and sync triggers fire, as for a scan), one
//                         transaction per page, on the same library.
//   BM_CollectionOf50kMembers one collection of 50,000 replicated images, its membership events
//                         applied as 40 pages of 1,250. Counter: membership_events_per_s. Anchor:
//                         local_membership_inserts_per_s, as many plain `collection_images` inserts
//                         into a second collection, one transaction per page, on the same library.
//   BM_GroupOf1000Keywords a group with 1,000 keywords applied, then re-sent with the same keywords.
//                         Counters: resend_ms, kept_keyword_ids (of 1,000). Anchor: first_send_ms.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/http_client.h"
#include "library/db.h"
#include "onedrive/replica.h"
#include "onedrive/transport.h"
#include "support/cloud_env.h"
#include "support/paths.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so the child
// server starts with this process's environment.
extern char** environ;

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

// Raising the level to err keeps these modules' routine messages from being formatted and written
// inside the timed loops, where they would count as replica time.
void quiet_logs() {
  for (const char* module : {"onedrive", "onedrive::transport", "network", "types", "db"}) {
    logging::module_logger(module)->set_level(spdlog::level::err);
  }
}

// Reads the kernel's figure in kB and converts it to MiB. For "VmRSS:   204800 kB", substr(6)
// drops the label, stod skips the blanks and stops before the unit, and the result is 200.0.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  // Reached when the status file cannot be opened or has no such line. Both readings are then 0
  // and the growth counter shows 0 rather than failing the run.
  return 0;
}

// Takes a steady_clock point, so a change of the system time during a long run cannot distort or
// reverse the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// fake_cloud_server as a child: its port from the first line of its output; it ends when its
// standard input closes.
class FakeCloudProcess {
 public:
  // Returns only after the child has printed its port, so url() is usable as soon as the object
  // exists. Throws when a pipe or the child cannot be created.
  FakeCloudProcess() {
    // `in` feeds the child's standard input and `out` carries its standard output back. Index 0 is
    // the read end of a pipe and index 1 the write end.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child must not keep the write end of its own input. If it did, closing stdin_ here would
    // never give it end of file, and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = (test::bin_dir() / "fake_cloud_server").string();
    // posix_spawn wants non-const pointers but does not modify the strings. They point into
    // `program` and literals, which outlive the call, and the list must end with a null pointer.
    // The key given here has to equal the one the benchmark stores before its first request.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--app-key"),
                               const_cast<char*>("bench-key"), nullptr};
    // posix_spawn returns an error number directly instead of -1, so the test is against 0.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start fake_cloud_server");
    }
    // The parent then closes its copies of the child's ends. While it held out[1] itself, the read
    // loop below could not see end of file if the child died before printing its line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of the object, because the open pipe is what keeps the server
    // running.
    stdin_ = in[1];
    std::string line;
    // One byte per read, so the loop stops exactly at the newline. It blocks while the server is
    // still starting, which makes the port line double as the ready signal.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line, from a child that ended without output, makes stoi throw, so no object is
    // left with port 0.
    port_ = std::stoi(line);
  }
  // The order matters: closing the pipe tells the child to end, and waitpid then reaps it. Waiting
  // first would block, since the child would still see an open input.
  ~FakeCloudProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// One folder of `assets` files at the fake, added as a source: its events are the whole feed.
bool seed_account(int assets) {
  // Ids, names and fingerprints are derived from the index, so no two files share them. Indexes 0,
  // 10, 20 and so on become videos, which makes 10,000 videos among 100,000 files.
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < assets; ++i) {
    files.push_back({{"id", "asset-" + std::to_string(i)},
                     {"name", "IMG_" + std::to_string(i) + ".jpg"},
                     {"type", i % 10 == 0 ? "video" : "image"},
                     {"size", 1000 + i},
                     {"fingerprint", "fp" + std::to_string(i)}});
  }
  // The folder is created before the source, whose "item" refers to it by the id "big". A failure
  // of either request returns false.
  if (!onedrive::cloud_source_request("POST", "/__fake/onedrive/folder", nlohmann::json{{"id", "big"}, {"name", "Big"}, {"files", files}}).ok()) {
    return false;
  }
  return onedrive::cloud_source_request("POST", "/providers/onedrive/sources",
                                        nlohmann::json{{"drive", "drive-1"}, {"item", "big"}})
      .ok();
}

// The server is declared before the environment and the library, so it is destroyed after them and
// outlives whatever might still talk to it. Its URL can be set only once the child has reported a
// port, and that must precede the first request.
void BM_Pull100kAssets(benchmark::State& state) {
  quiet_logs();
  constexpr int kAssets = 100'000;
  for (auto _ : state) {
    FakeCloudProcess server;
    test::CloudEnv env;
    ::setenv("INDEX_SERVER_URL", server.url().c_str(), 1);
    if (!api::store_app_key("bench-key").ok()) {
      state.SkipWithError("could not store the key");
      return;
    }
    if (!seed_account(kAssets)) {
      state.SkipWithError("could not seed the fake cloud");
      return;
    }
    auto opened = db::open_library_database(env.dir.path());
    if (!opened.ok()) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = opened.value();

    // Measured over the anchor too, so memory the anchor freed cannot hide the pull's own growth.
    const double rss_before = rss_mib();
    // Anchor: the same pages fetched and read, nothing applied.
    const auto device = db.query_text("SELECT value FROM app_settings WHERE key='local_device_id'").value_or("");
    // The cursor lives in a local variable and this loop writes nothing through db, so the pull
    // measured afterwards still has the whole feed ahead of it.
    const auto fetch_start = Clock::now();
    std::int64_t cursor = 0;
    int fetched_pages = 0;
    while (true) {
      auto answer = onedrive::cloud_source_request(
          "GET", "/sync/pull?" + http::form_encode_pairs({{"device_id", device}, {"after", std::to_string(cursor)}, {"limit", "50"}}),
          std::nullopt);
      // A failed request is turned into a failed page, so one check below covers transport errors,
      // unreadable answers and the empty page that ends the feed. An early stop shows up as
      // fetched_pages falling short of pages.
      auto page = answer.ok() ? onedrive::read_cloud_page(answer.value()) : Outcome<onedrive::CloudPage>(answer.error());
      if (!page.ok() || page.value().events.empty()) break;
      cursor = page.value().next_sequence;
      ++fetched_pages;
    }
    const double fetch_only = seconds_since(fetch_start);

    std::vector<double> page_ms;
    const auto start = Clock::now();
    while (true) {
      const auto page_start = Clock::now();
      // Each call is timed as one page, and 0 written means the feed is exhausted. That last empty
      // call counts towards total_s but is not added to page_ms.
      auto written = onedrive::pull_cloud_replica(db);
      if (!written.ok()) {
        state.SkipWithError(written.error().full_text().c_str());
        return;
      }
      if (written.value() == 0) break;
      page_ms.push_back(seconds_since(page_start) * 1000.0);
    }
    const double total = seconds_since(start);
    const double rss_after = rss_mib();
    // With 2,000 pages this compares pages 0 to 99 with pages 1,900 to 1,999. Under 200 pages the
    // two ranges overlap, and at 100 or fewer they are the same pages, so the ratio is 1 and says
    // nothing.
    const std::size_t n = std::min<std::size_t>(100, page_ms.size());
    const double first = std::accumulate(page_ms.begin(), page_ms.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / n;
    const double last = std::accumulate(page_ms.end() - static_cast<std::ptrdiff_t>(n), page_ms.end(), 0.0) / n;
    state.counters["pages"] = static_cast<double>(page_ms.size());
    state.counters["fetched_pages"] = fetched_pages;
    state.counters["assets"] = static_cast<double>(db.query_int64("SELECT COUNT(*) FROM media_assets").value_or(0));
    state.counters["total_s"] = total;
    state.counters["fetch_only_s"] = fetch_only;
    state.counters["first100_ms"] = first;
    state.counters["last100_ms"] = last;
    state.counters["last_over_first"] = last / first;
    state.counters["rss_growth_mib"] = rss_after - rss_before;
  }
}
// Nothing pauses the library's own timer, so the time it reports includes seeding and set-up; the
// counters hold the measured figures. Another iteration would rebuild everything and overwrite
// them.
BENCHMARK(BM_Pull100kAssets)->Iterations(1)->Unit(benchmark::kSecond);

// Sequence 1 belongs to the page that introduces the source, hence page + 2: page 0 leads to 2 and
// page 39 to 41. Ids such as "p3-17" are unique across pages, and the membership benchmark builds
// the same ids again, so the two formats must change together.
onedrive::CloudPage asset_page(const std::string& source, int page, int size) {
  onedrive::CloudPage out;
  out.next_sequence = page + 2;
  for (int i = 0; i < size; ++i) {
    const std::string id = "p" + std::to_string(page) + "-" + std::to_string(i);
    out.events.push_back({"asset", id, 1, "upsert",
                          {{"source_id", source},
                           {"media_type", "image"},
                           {"filename", id + ".jpg"},
                           {"fingerprint", "fp-" + id},
                           {"index_status", "ready"},
                           {"revision", 1},
                           {"created_at", 1},
                           {"updated_at", 2}}});
  }
  return out;
}

void BM_Apply1250EventPages(benchmark::State& state) {
  quiet_logs();
  constexpr int kPages = 40;
  constexpr int kSize = 1250;
  for (auto _ : state) {
    test::TempDir dir("kestrova-replica-bench");
    auto opened = db::open_library_database(dir.path());
    if (!opened.ok()) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = opened.value();
    onedrive::CloudPage first;
    // The source goes in first and outside the timing, because the asset events name "s1" and the
    // anchor looks up its folder by that same id.
    first.next_sequence = 1;
    first.events.push_back({"source", "s1", 1, "upsert",
                            {{"locator", "onedrive://d/big"}, {"display_name", "Big"}, {"revision", 1}}});
    (void)onedrive::apply_cloud_replica_page(db, first, std::nullopt);
    std::vector<onedrive::CloudPage> pages;
    // Built before the clock starts, so the cost of making the JSON is not charged to the apply.
    for (int p = 0; p < kPages; ++p) pages.push_back(asset_page("s1", p, kSize));

    const auto start = Clock::now();
    for (const auto& page : pages) {
      auto written = onedrive::apply_cloud_replica_page(db, page, std::nullopt);
      // The count is checked as well as the status: a page that skipped events would otherwise
      // still be credited with 1,250 of them in the rate.
      if (!written.ok() || written.value() != kSize) {
        state.SkipWithError("a page was not applied");
        return;
      }
    }
    const double applied = seconds_since(start);

    // Anchor: as many local image rows, one transaction per page; the unfenced triggers fire.
    const auto folder = db.query_int64("SELECT id FROM folders WHERE source_uuid='s1'").value_or(0);
    const auto local_start = Clock::now();
    // Paths such as "plain/3/17" differ for each row. The rows are added on top of the replicated
    // ones, so the anchor works on a table that is already filled.
    for (int p = 0; p < kPages; ++p) {
      db::Transaction tx(db);
      for (int i = 0; i < kSize; ++i) {
        db.execute("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, 'h')",
                   "plain/" + std::to_string(p) + "/" + std::to_string(i), folder);
      }
      tx.commit();
    }
    const double local = seconds_since(local_start);
    // The product is 50,000 events, so 2.5 seconds of applying would report 20,000 per second.
    state.counters["events_per_s"] = kPages * kSize / applied;
    state.counters["local_insert_events_per_s"] = kPages * kSize / local;
  }
}
BENCHMARK(BM_Apply1250EventPages)->Iterations(1)->Unit(benchmark::kSecond);

// A library with one replicated source "s1"; null when it cannot be set up.
std::optional<db::Db> replica_library(const test::TempDir& dir) {
  // The library lives in `dir`, so the caller must declare the directory before the returned value
  // for the database to be closed before the directory object goes away.
  auto opened = db::open_library_database(dir.path());
  if (!opened.ok()) return std::nullopt;
  db::Db db = std::move(opened.value());
  onedrive::CloudPage first;
  first.next_sequence = 1;
  first.events.push_back({"source", "s1", 1, "upsert",
                          {{"locator", "onedrive://d/big"}, {"display_name", "Big"}, {"revision", 1}}});
  if (!onedrive::apply_cloud_replica_page(db, first, std::nullopt).ok()) return std::nullopt;
  return db;
}

void BM_CollectionOf50kMembers(benchmark::State& state) {
  quiet_logs();
  constexpr int kPages = 40;
  constexpr int kSize = 1250;
  for (auto _ : state) {
    test::TempDir dir("kestrova-replica-bench");
    auto library = replica_library(dir);
    if (!library) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = *library;
    // One counter runs through the whole feed: 1 for the source, 2 to 41 for the assets, 42 for
    // the collection and 43 to 82 for the memberships.
    std::int64_t sequence = 1;
    for (int p = 0; p < kPages; ++p) {
      auto page = asset_page("s1", p, kSize);
      page.next_sequence = ++sequence;
      if (!onedrive::apply_cloud_replica_page(db, page, std::nullopt).ok()) {
        state.SkipWithError("the assets were not applied");
        return;
      }
    }
    // The collection and its assets are applied before the memberships, which refer to both by id,
    // and they stay outside the timing.
    onedrive::CloudPage entity;
    entity.next_sequence = ++sequence;
    entity.events.push_back(
        {"library_entity", "c1", 1, "upsert", {{"entity_type", "collection"}, {"source_id", "s1"}, {"name", "All"}}});
    if (!onedrive::apply_cloud_replica_page(db, entity, std::nullopt).ok()) {
      state.SkipWithError("the collection was not applied");
      return;
    }
    std::vector<onedrive::CloudPage> pages;
    for (int p = 0; p < kPages; ++p) {
      onedrive::CloudPage page;
      page.next_sequence = ++sequence;
      for (int i = 0; i < kSize; ++i) {
        const std::string asset = "p" + std::to_string(p) + "-" + std::to_string(i);
        page.events.push_back({"library_membership", "c1:" + asset, 1, "upsert",
                               {{"entity_type", "collection"}, {"entity_id", "c1"}, {"asset_id", asset},
                                {"added_manually", 1}}});
      }
      pages.push_back(std::move(page));
    }

    const auto start = Clock::now();
    for (const auto& page : pages) {
      auto written = onedrive::apply_cloud_replica_page(db, page, std::nullopt);
      if (!written.ok() || written.value() != kSize) {
        state.SkipWithError("a membership page was not applied");
        return;
      }
    }
    const double applied = seconds_since(start);
    // Counts the whole table, which works only while "c1" is the sole collection. It therefore has
    // to stay ahead of the anchor, which adds rows to the same table.
    if (db.query_int64("SELECT COUNT(*) FROM collection_images").value_or(0) != kPages * kSize) {
      state.SkipWithError("the collection does not hold every member");
      return;
    }

    // Anchor: the same number of membership rows written plainly into a second collection.
    db.execute("INSERT INTO collections(name,folder_id) VALUES('Plain',(SELECT id FROM folders WHERE source_uuid='s1'))");
    // Read directly after the insert, before another insert on this connection can replace the
    // value.
    const std::int64_t plain = db.last_insert_rowid();
    // The ids are collected before the clock starts, and the block ends the reading statement
    // before the timed writes begin.
    std::vector<std::int64_t> images;
    {
      auto rows = db.prepare("SELECT id FROM images ORDER BY id");
      while (rows.step()) images.push_back(rows.column_int64(0));
    }
    const auto local_start = Clock::now();
    for (int p = 0; p < kPages; ++p) {
      db::Transaction tx(db);
      // Prepared once per page and reused, so each row costs a bind and a step, not a parse.
      // SQLite refuses new bindings on a statement that has been stepped and not reset, hence the
      // reset first.
      auto insert = db.prepare("INSERT INTO collection_images(collection_id,image_id,added_manually) VALUES(?1,?2,1)");
      for (int i = 0; i < kSize; ++i) {
        insert.reset();
        // The index covers 0 to 49,999 without repeats: the last is 39 * 1250 + 1249. Each image
        // therefore joins the plain collection once.
        insert.bind_all(plain, images[static_cast<std::size_t>(p * kSize + i)]);
        insert.run();
      }
      tx.commit();
    }
    const double local = seconds_since(local_start);
    state.counters["membership_events_per_s"] = kPages * kSize / applied;
    state.counters["local_membership_inserts_per_s"] = kPages * kSize / local;
  }
}
BENCHMARK(BM_CollectionOf50kMembers)->Iterations(1)->Unit(benchmark::kSecond);

void BM_GroupOf1000Keywords(benchmark::State& state) {
  quiet_logs();
  constexpr int kKeywords = 1000;
  for (auto _ : state) {
    test::TempDir dir("kestrova-replica-bench");
    auto library = replica_library(dir);
    if (!library) {
      state.SkipWithError("could not open the library");
      return;
    }
    db::Db& db = *library;
    nlohmann::json keywords = nlohmann::json::array();
    for (int i = 0; i < kKeywords; ++i) {
      keywords.push_back({{"id", "kw-" + std::to_string(i)}, {"keyword", "keyword " + std::to_string(i)}});
    }
    // Revision 1 gives sequence 2 and revision 2 gives 3, following the source page at 1. Both
    // sends carry the same captured keyword list, so only the revision and the sequence differ.
    // The page is built inside the timed span in both cases, which keeps the two times comparable.
    auto group_page = [&](std::int64_t revision) {
      onedrive::CloudPage page;
      page.next_sequence = revision + 1;
      page.events.push_back({"library_entity", "g1", revision, "upsert",
                             {{"entity_type", "group"}, {"source_id", "s1"}, {"name", "Big"}, {"keywords", keywords}}});
      return page;
    };
    // The fixed order lets the lists taken before and after the resend be compared position by
    // position.
    auto keyword_ids = [&] {
      std::vector<std::int64_t> ids;
      auto rows = db.prepare("SELECT k.legacy_id FROM cloud_keyword_ids k ORDER BY k.id");
      while (rows.step()) ids.push_back(rows.column_int64(0));
      return ids;
    };

    const auto first_start = Clock::now();
    if (!onedrive::apply_cloud_replica_page(db, group_page(1), std::nullopt).ok()) {
      state.SkipWithError("the group was not applied");
      return;
    }
    const double first = seconds_since(first_start);
    const auto before = keyword_ids();
    const auto resend_start = Clock::now();
    if (!onedrive::apply_cloud_replica_page(db, group_page(2), std::nullopt).ok()) {
      state.SkipWithError("the group was not re-applied");
      return;
    }
    const double resend = seconds_since(resend_start);
    const auto after = keyword_ids();
    std::int64_t kept = 0;
    // A keyword counts as kept when its id is unchanged and group_keywords still has that row, so
    // a mapping that outlived its row does not count. If the resend had recreated the rows under
    // new ids, the result would be 0 instead of 1,000.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
      if (before[i] == after[i] &&
          db.query_int64("SELECT EXISTS(SELECT 1 FROM group_keywords WHERE id=?1)", after[i]).value_or(0)) {
        ++kept;
      }
    }
    state.counters["first_send_ms"] = first * 1000;
    state.counters["resend_ms"] = resend * 1000;
    state.counters["kept_keyword_ids"] = static_cast<double>(kept);
  }
}
BENCHMARK(BM_GroupOf1000Keywords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which the linker must find as a
// global function.
BENCHMARK_MAIN();
