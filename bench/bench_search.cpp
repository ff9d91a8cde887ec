// Search at library scale: builds a synthetic library once (unit vectors around a few hundred
// centres, file times spread over ten years, a group, a collection and duplicate sets) and prints
// each query kind's median and p95 over the real search path (the search functions on a library
// connection, SQL for candidates and rows), with the in-memory vector copy and, as the anchor, the
// plain statements alone (vec0 KNN and exact scans). Also the copy's build time and peak RSS, and
// the resident memory (anonymous and file pages) after two searches: with the plain statements
// first (the anchor), then through the copy, which is built in the first of them; both set beside
// each other without the library file's pages that SQLite's memory map holds, which either path
// reads through.
// Then the gallery's text search through the registered list_images body, rows and JSON as the
// page receives them (the term's vector is in the process cache, so no model runs): warm, after
// one write of each kind, and the first search after start, each against the warm command of the
// same run. A first search runs in a new process of this program (--first-search TERM): with the
// copy saved beside the library, after a vector was written in the session before (the saved copy
// re-reads it), and after more vectors were written than a start re-reads (the copy is rebuilt).
//
// Before the timings, --verify V queries (half near a centre, half anywhere) check the copy's image
// pages against the exact scan statement: same assets, same order, same distances bit for bit.
//
//   bench_search [--images N] [--videos M] [--frames F] [--queries Q] [--anchor-queries A] [--verify V] [--keep DIR]
//                [--first-search TERM [--parts 1]]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/app_state.h"
#include "base/command_registry.h"
#include "library/db.h"
#include "library/db_changes.h"
#include "media/media_listing.h"
#include "search/gallery_search.h"
#include "search/media_search.h"
#include "search/query_vectors.h"
#include "search/vector_index.h"
#include "support/paths.h"

using namespace kestrova;
using namespace kestrova::search;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDim = 1152;

struct Options {
  int images = 100000;
  int videos = 3000;
  int frames = 30;
  int queries = 21;
  int anchor_queries = 3;
  int verify = 4;
  std::string keep;
  int first_search = -1;  // in a child process: time one gallery search of this term, then exit
  bool parts = false;     // with it: time the copy and the catalogue on their own first
  std::int64_t folder = 0;  // with it: the library's folder
};

std::vector<float> unit_near(std::mt19937& rng, const std::vector<float>* centre, float spread) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> v(kDim);
  double sum = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    v[i] = (centre ? (*centre)[i] : 0.0f) + spread * noise(rng);
    sum += static_cast<double>(v[i]) * v[i];
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

void build_library(db::Db& db, const Options& o, std::vector<std::vector<float>>& centres) {
  std::mt19937 rng(11);
  for (int c = 0; c < 300; ++c) centres.push_back(unit_near(rng, nullptr, 1.0f));
  db.execute_batch("BEGIN IMMEDIATE");
  db.execute("INSERT INTO folders (path) VALUES ('/photos')");
  const std::int64_t folder = db.last_insert_rowid();
  const std::int64_t start = 1420070400;  // 2015
  std::uniform_int_distribution<std::int64_t> when(start, start + 10LL * 365 * 86400);
  std::uniform_int_distribution<int> pick(0, 299);
  auto image = db.prepare(
      "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)");
  auto vec = db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)");
  for (int i = 0; i < o.images; ++i) {
    image.bind(1, fmt::format("/photos/img{:06}.jpg", i)).bind(2, folder).bind(3, when(rng)).run();
    const std::int64_t id = db.last_insert_rowid();
    vec.bind(1, id).bind_blob(2, db::vector_blob(unit_near(rng, &centres[pick(rng)], 0.03f))).run();
  }
  auto video = db.prepare(
      "INSERT INTO videos (path, folder_id, hash, video_created_at, video_modified_at, duration) "
      "VALUES (?1, ?2, 'h', ?3, ?3, 150)");
  auto frame = db.prepare("INSERT INTO video_embeddings(video_id, vector) VALUES (?1, ?2)");
  auto stamp = db.prepare("INSERT INTO video_embedding_timestamps(embedding_id, video_id, timestamp_ms) VALUES (?1, ?2, ?3)");
  for (int v = 0; v < o.videos; ++v) {
    video.bind(1, fmt::format("/photos/vid{:05}.mp4", v)).bind(2, folder).bind(3, when(rng)).run();
    const std::int64_t id = db.last_insert_rowid();
    const auto& centre = centres[pick(rng)];
    for (int f = 0; f < o.frames; ++f) {
      frame.bind(1, id).bind_blob(2, db::vector_blob(unit_near(rng, &centre, 0.04f))).run();
      stamp.bind(1, db.last_insert_rowid()).bind(2, id).bind(3, std::int64_t{5000} * f).run();
    }
  }
  // One group and one collection of every 20th image, duplicate sets of every 50th.
  db.execute("INSERT INTO groups (name, folder_id) VALUES ('g', ?1)", folder);
  db.execute("INSERT INTO collections (name, folder_id) VALUES ('c', ?1)", folder);
  db.execute("INSERT INTO group_images (group_id, image_id, added_manually) SELECT 1, id, 1 FROM images WHERE id % 20 = 0");
  db.execute("INSERT INTO collection_images (collection_id, image_id, added_manually) SELECT 1, id, 1 FROM images WHERE id % 20 = 5");
  db.execute("INSERT INTO duplicate_items (folder_id, cluster_id, image_id) SELECT ?1, id / 100, id FROM images WHERE id % 50 = 0", folder);
  db.execute_batch("COMMIT");
}

struct Figures {
  double median_ms = 0, p95_ms = 0;
  std::size_t hits = 0;
};

// `before` runs untimed ahead of each query.
Figures measure(int runs, const std::function<std::size_t(int)>& query, const std::function<void()>& before = {}) {
  std::vector<double> ms;
  std::size_t hits = 0;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const auto t0 = Clock::now();
    hits = query(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(q * ms.size())) - 1)]; };
  return {at(0.5), at(0.95), hits};
}

// Resident memory of this process by kind: the copy is anonymous memory; the library file's
// pages mapped by the connection's memory-map pragma count as file pages (clean, reclaimable).
std::string resident_now() {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:")) out += (out.empty() ? "" : ", ") + line;
  }
  return out;
}

// RssAnon and RssFile in MB.
std::pair<double, double> resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double anon = 0, file = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) anon = std::stod(line.substr(8)) / 1024.0;
    if (line.starts_with("RssFile:")) file = std::stod(line.substr(8)) / 1024.0;
  }
  return {anon, file};
}

// Resident MB of the library file's pages that SQLite's memory map holds. Either path reads
// through that map (the plain statements read every vector of the tables there), so a comparison
// of the two paths' resident memory sets it aside and counts everything else, the copy's mapped
// and heap pages included.
double database_map_mb() {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool database = false;
  double kb = 0;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      database = line.ends_with("/data.db");
    } else if (database && line.starts_with("Rss:")) {
      kb += std::stod(line.substr(4));
    }
  }
  return kb / 1024.0;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

class Bodies : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { bodies_[std::string(command)] = std::move(body); }
  const CommandBody& at(const std::string& name) const { return bodies_.at(name); }

 private:
  std::map<std::string, CommandBody> bodies_;
};

// One first search in a new process of this program (see --first-search): its time, rows, and
// whether that process built its copy from the vector tables or loaded the saved one.
struct FirstSearch {
  double ms = 0;
  std::size_t rows = 0;
  bool built = false;
  double copy_ms = 0, catalogue_ms = 0;  // with `parts`
};
FirstSearch first_search_in_new_process(const std::string& dir, std::int64_t folder, int term, bool parts = false) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"bench_search", "--keep",  dir, "--first-search", std::to_string(term),
                                   "--folder",     std::to_string(folder), "--parts", parts ? "1" : "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the first-search process failed");
  }
  const auto at = text.find("first-search ");
  if (at == std::string::npos) throw std::runtime_error("the first-search process printed no figure");
  std::istringstream line(text.substr(at + 13));
  FirstSearch f;
  std::size_t built = 0, loaded = 0;
  line >> f.ms >> f.rows >> built >> loaded >> f.copy_ms >> f.catalogue_ms;
  f.built = built > 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--images") o.images = std::stoi(argv[i + 1]);
    else if (key == "--videos") o.videos = std::stoi(argv[i + 1]);
    else if (key == "--frames") o.frames = std::stoi(argv[i + 1]);
    else if (key == "--queries") o.queries = std::stoi(argv[i + 1]);
    else if (key == "--anchor-queries") o.anchor_queries = std::stoi(argv[i + 1]);
    else if (key == "--verify") o.verify = std::stoi(argv[i + 1]);
    else if (key == "--keep") o.keep = argv[i + 1];
    else if (key == "--first-search") o.first_search = std::stoi(argv[i + 1]);
    else if (key == "--parts") o.parts = std::string(argv[i + 1]) == "1";
    else if (key == "--folder") o.folder = std::stoll(argv[i + 1]);
  }
  if (!db::register_vector_extension()) return 1;
  vector_index::install_vector_change_tracking();
  // The first search of a process that has just started: the gallery's text search as the page runs
  // it, on a library whose copy this process has never held. The clock starts before anything of
  // the library is opened or read; the folder comes from the parent.
  if (o.first_search >= 0) {
    std::mt19937 centre_rng(11);
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 300; ++c) centres.push_back(unit_near(centre_rng, nullptr, 1.0f));
    std::mt19937 rng(99);
    std::vector<std::vector<float>> queries;
    for (int q = 0; q <= o.first_search; ++q) queries.push_back(unit_near(rng, &centres[(q * 37) % 300], 0.05f));
    search::install_gallery_search();
    Bodies bodies;
    media_listing::register_media_listing_commands(bodies);
    AppServices services;
    services.library_dir = o.keep;
    services.state = std::make_shared<AppState>();
    for (const char* mode : {"local", "api"}) {
      services.state->gallery[fmt::format("{}:term {}", mode, o.first_search)] = queries[o.first_search % queries.size()];
    }
    double copy_ms = 0, catalogue_ms = 0;
    if (o.parts) {
      auto opened = db::open_library_database(o.keep);
      if (!opened.ok()) return 1;
      auto at = Clock::now();
      (void)vector_index::snapshot_for(*opened);
      copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
      at = Clock::now();
      (void)vector_index::catalogue_for(*opened);
      catalogue_ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
      (void)db::close_database(std::move(*opened));
    }
    const auto started = Clock::now();
    auto rows = bodies.at("list_images")(services, {{"folderId", o.folder}, {"offset", 0}, {"limit", 96},
                                                    {"searchTerm", fmt::format("term {}", o.first_search)}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!rows.ok()) return 1;
    const auto counts = vector_index::copy_counts();
    vector_index::wait_for_saved_copies();
    fmt::print("first-search {} {} {} {} {} {}\n", ms, rows.value().size(), counts.built, counts.loaded, copy_ms,
               catalogue_ms);
    return 0;
  }
  test::TempDir temp("kestrova-bench-search");
  const std::filesystem::path dir = o.keep.empty() ? temp.path() : std::filesystem::path(o.keep);
  auto opened = db::open_library_database(dir);
  if (!opened.ok()) return 1;
  db::Db db = std::move(opened.value());
  std::vector<std::vector<float>> centres;
  const bool fresh = db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0) == 0;
  auto t0 = Clock::now();
  if (fresh) build_library(db, o, centres);
  else {
    std::mt19937 rng(11);
    for (int c = 0; c < 300; ++c) centres.push_back(unit_near(rng, nullptr, 1.0f));
  }
  fmt::print("library: {} images, {} videos x {} frames ({} in {:.1f} s)\n",
             db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0), o.videos, o.frames,
             fresh ? "built" : "reused", std::chrono::duration<double>(Clock::now() - t0).count());

  std::mt19937 rng(99);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < std::max(o.queries, o.anchor_queries); ++q) queries.push_back(unit_near(rng, &centres[(q * 37) % 300], 0.05f));
  std::vector<std::string> picked;
  {
    auto q = db.prepare("SELECT id FROM media_assets WHERE media_type = 'image' ORDER BY id LIMIT 50");
    while (q.step()) picked.push_back(q.column_text(0));
  }
  const std::string source = db.query_text("SELECT source_uuid FROM folders LIMIT 1").value();
  const double cutoff = search_policy_threshold();


  auto filters = [&](MediaSearchSort sort) {
    MediaSearchFilters f;
    f.source_id = source;
    f.limit = 50;
    f.sort = sort;
    return f;
  };
  struct Kind {
    std::string name;
    std::function<std::size_t(int)> run;
  };
  std::vector<Kind> kinds = {
      {"relevance, images (gallery)", [&](int i) {
         auto f = filters(MediaSearchSort::Relevance);
         f.media_type = "image";
         return search_media_by_vector(db, queries[i], f, cutoff).size();
       }},
      {"relevance, images + videos", [&](int i) {
         return search_media_by_vector(db, queries[i], filters(MediaSearchSort::Relevance), cutoff).size();
       }},
      {"newest, images + videos", [&](int i) {
         return search_media_by_vector(db, queries[i], filters(MediaSearchSort::Newest), cutoff).size();
       }},
      {"relevance, videos (gallery)", [&](int i) {
         auto f = filters(MediaSearchSort::Relevance);
         f.media_type = "video";
         return search_media_by_vector(db, queries[i], f, cutoff).size();
       }},
      {"relevance, group filter", [&](int i) {
         auto f = filters(MediaSearchSort::Relevance);
         f.group_ids = {1};
         return search_media_by_vector(db, queries[i], f, cutoff).size();
       }},
      {"relevance, collection filter", [&](int i) {
         auto f = filters(MediaSearchSort::Relevance);
         f.collection_ids = {1};
         return search_media_by_vector(db, queries[i], f, cutoff).size();
       }},
      {"newest, duplicates filter", [&](int i) {
         auto f = filters(MediaSearchSort::Newest);
         f.duplicates_only = true;
         return search_media_by_vector(db, queries[i], f, cutoff).size();
       }},
      {"similar image", [&](int i) {
         auto f = filters(MediaSearchSort::Relevance);
         f.media_type = "image";
         return search_similar_media(db, picked[i % picked.size()], f).size();
       }},
      // As a list command runs it: a connection from the parked pool, given back afterwards.
      {"relevance, images, pooled", [&](int i) {
         auto pooled = db::open_library_database(dir);
         if (!pooled.ok()) return std::size_t{0};
         db::Db conn = std::move(pooled.value());
         auto f = filters(MediaSearchSort::Relevance);
         f.media_type = "image";
         const std::size_t hits = search_media_by_vector(conn, queries[i], f, cutoff).size();
         (void)db::close_database(std::move(conn));
         return hits;
       }},
  };

  // Memory of one search: the plain statements first (the anchor: no copy), then the copy's.
  {
    auto f = filters(MediaSearchSort::Relevance);
    vector_index::set_vector_index_enabled(false);
    const auto before = resident_mb();
    const double before_map = database_map_mb();
    (void)search_media_by_vector(db, queries[0], f, cutoff);
    (void)search_media_by_vector(db, queries[1], f, cutoff);
    const auto plain = resident_mb();
    const double plain_map = database_map_mb();
    vector_index::set_vector_index_enabled(true);
    const auto counts = vector_index::copy_counts();
    t0 = Clock::now();
    (void)search_media_by_vector(db, queries[0], f, cutoff);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool built = vector_index::copy_counts().built > counts.built;
    // A second search, as the copy's pages are once searches have read them.
    (void)search_media_by_vector(db, queries[1], f, cutoff);
    const auto copy = resident_mb();
    const double copy_map = database_map_mb();
    const double plain_total = plain.first + plain.second - plain_map, copy_total = copy.first + copy.second - copy_map;
    fmt::print(
        "resident before any search: anon {:.0f} MB, file {:.0f} MB (of which the library's map {:.0f} MB)\n"
        "after two searches, plain statements (anchor): anon {:.0f} MB (+{:.0f}), file {:.0f} MB (map {:.0f} MB)\n"
        "after two searches through the copy ({:.0f} ms for the first, copy {} in it): anon {:.0f} MB (+{:.0f} over "
        "the anchor), file {:.0f} MB (map {:.0f} MB)\n"
        "resident memory beside the library's map: anchor {:.0f} MB, copy {:.0f} MB: {:+.0f} MB over the anchor; "
        "a 32-bit float copy of the same vectors would be {:.0f} MB\n\n",
        before.first, before.second, before_map, plain.first, plain.first - before.first, plain.second, plain_map,
        first_ms, built ? "built from the vector tables" : "loaded from the saved copy", copy.first,
        copy.first - plain.first, copy.second, copy_map, plain_total, copy_total, copy_total - plain_total,
        (db.query_int64("SELECT count(*) FROM image_embeddings").value_or(0) +
         db.query_int64("SELECT count(*) FROM video_embedding_timestamps").value_or(0)) *
            4608.0 / 1e6);
    vector_index::wait_for_saved_copies();  // so no save runs under the timings below
    vector_index::clear_vector_index();
  }
  if (o.verify > 0) {
    std::mt19937 anywhere(5);
    int same = 0, pages = 0;
    for (int v = 0; v < o.verify; ++v) {
      const auto query = v % 2 ? unit_near(anywhere, nullptr, 1.0f) : unit_near(anywhere, &centres[(v * 53) % 300], 0.05f);
      for (const auto sort : {MediaSearchSort::Relevance, MediaSearchSort::Newest}) {
        for (const double cut : {cutoff, kNoCutoff}) {
          auto f = filters(sort);
          f.media_type = "image";
          f.limit = 96;
          vector_index::set_vector_index_enabled(false);
          const auto exact = sort_search_results(search_media_exact(db, query, f, cut, search_window(f)), f);
          vector_index::set_vector_index_enabled(true);
          const auto fast = search_local_media_by_vector(db, query, f, cut);
          bool equal = fast.size() == exact.size();
          for (std::size_t i = 0; equal && i < fast.size(); ++i) {
            equal = fast[i].asset_id == exact[i].asset_id &&
                    std::memcmp(&fast[i].distance, &exact[i].distance, sizeof(double)) == 0;
          }
          same += equal;
          ++pages;
        }
      }
    }
    fmt::print("identical to the exact scan: {} of {} pages (relevance and newest, policy and no cut-off)\n\n", same,
               pages);
    vector_index::clear_vector_index();
  }
  vector_index::set_vector_index_enabled(true);
  const auto counts = vector_index::copy_counts();
  t0 = Clock::now();
  (void)vector_index::snapshot_for(db);
  const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const bool copy_built = vector_index::copy_counts().built > counts.built;
  t0 = Clock::now();
  (void)vector_index::catalogue_for(db);
  fmt::print("vector copy {} in {:.0f} ms, asset catalogue in {:.0f} ms; peak RSS so far {:.0f} MB ({})\n\n",
             copy_built ? "built from the vector tables" : "loaded from the saved copy", copy_ms,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), peak_rss_mb(), resident_now());
  fmt::print("{:<32} {:>22} {:>26}\n", "query (limit 50)", "in-memory copy", "anchor: plain statements");
  fmt::print("{:<32} {:>10} {:>11} {:>12} {:>13}\n", "", "median ms", "p95 ms", "median ms", "p95 ms");
  for (const auto& kind : kinds) {
    vector_index::set_vector_index_enabled(true);
    const Figures fast = measure(o.queries, kind.run);
    Figures plain;
    if (o.anchor_queries > 0) {
      vector_index::set_vector_index_enabled(false);
      plain = measure(o.anchor_queries, kind.run);
    }
    fmt::print("{:<32} {:>10.1f} {:>11.1f} {:>12.1f} {:>13.1f}   ({} hits)\n", kind.name, fast.median_ms, fast.p95_ms,
               plain.median_ms, plain.p95_ms, fast.hits);
  }
  fmt::print("\npeak RSS {:.0f} MB; now {}\n", peak_rss_mb(), resident_now());

  // The gallery's text search as the page runs it.
  vector_index::set_vector_index_enabled(true);
  search::install_gallery_search();
  Bodies bodies;
  media_listing::register_media_listing_commands(bodies);
  AppServices services;
  services.library_dir = dir;
  services.state = std::make_shared<AppState>();
  const std::int64_t folder = db.query_int64("SELECT id FROM folders LIMIT 1").value_or(0);
  const int terms = std::max(o.queries, 3);
  for (int i = 0; i < terms; ++i) {
    for (const char* mode : {"local", "api"}) services.state->gallery[fmt::format("{}:term {}", mode, i)] = queries[i];
  }
  const auto& list_images = bodies.at("list_images");
  auto gallery = [&](int i) {
    auto rows = list_images(services, {{"folderId", folder}, {"offset", 0}, {"limit", 96}, {"searchTerm", fmt::format("term {}", i)}});
    if (!rows.ok()) throw std::runtime_error(rows.error().display_message);
    return rows.value().size();
  };
  const Figures warm = measure(o.queries, gallery);
  std::int64_t edited = db.query_int64("SELECT min(id) FROM images").value_or(1);
  // An edited picture: its row and its vector replaced in place, as the change scan writes them.
  auto edit_picture = [&] {
    db::Transaction tx(db);
    db.execute("UPDATE images SET hash = hash || 'x', image_modified_at = image_modified_at + 1 WHERE id = ?1", edited);
    db.prepare("UPDATE image_embeddings SET vector = ?1 WHERE id = ?2")
        .bind_blob(1, db::vector_blob(unit_near(rng, &centres[edited % 300], 0.03f)))
        .bind(2, edited)
        .run();
    db::note_write("image_embeddings", edited);
    tx.commit();
    ++edited;
  };
  // A vector written for a picture that had none (the embedding fill).
  auto fill_vector = [&] {
    db::Transaction tx(db);
    db.execute("DELETE FROM image_embeddings WHERE id = ?1", edited);
    db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
        .bind(1, edited)
        .bind_blob(2, db::vector_blob(unit_near(rng, &centres[edited % 300], 0.03f)))
        .run();
    tx.commit();
    ++edited;
  };
  // First searches after start, each in a new process: with the copy saved beside the library, and
  // after a session that wrote vectors (the saved copy is stale and that process builds its own).
  vector_index::wait_for_saved_copies();
  const int cold_runs = 3;
  auto first_runs = [&](std::vector<bool>& built) {
    return measure(cold_runs, [&](int i) {
      const auto f = first_search_in_new_process(dir.string(), folder, i);
      built.push_back(f.built);
      return f.rows;
    });
  };
  std::vector<bool> saved_built, stale_built;
  const Figures first = first_runs(saved_built);
  // Where a first search's time goes: the copy and the asset catalogue made on their own, then the
  // search on them.
  std::vector<double> copy_parts, catalogue_parts, rest_parts;
  for (int i = 0; i < cold_runs; ++i) {
    const auto f = first_search_in_new_process(dir.string(), folder, i, true);
    copy_parts.push_back(f.copy_ms);
    catalogue_parts.push_back(f.catalogue_ms);
    rest_parts.push_back(f.ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const Figures after_edit = measure(o.queries, gallery, edit_picture);
  const Figures after_fill = measure(o.queries, gallery, fill_vector);
  // Before each: a vector written in the session before.
  const Figures first_stale = measure(
      cold_runs,
      [&](int i) {
        const auto f = first_search_in_new_process(dir.string(), folder, i);
        stale_built.push_back(f.built);
        return f.rows;
      },
      fill_vector);
  // Before each: more vectors written than a start re-reads by id (an indexing session).
  std::vector<bool> rebuilt_built;
  const Figures first_rebuilt = measure(
      cold_runs,
      [&](int i) {
        const auto f = first_search_in_new_process(dir.string(), folder, i);
        rebuilt_built.push_back(f.built);
        return f.rows;
      },
      [&] {
        db::Transaction tx(db);
        for (int n = 0; n < 1100; ++n) {
          db.execute("DELETE FROM image_embeddings WHERE id = ?1", edited);
          db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)")
              .bind(1, edited)
              .bind_blob(2, db::vector_blob(unit_near(rng, &centres[edited % 300], 0.03f)))
              .run();
          ++edited;
        }
        tx.commit();
      });
  auto origin = [](const std::vector<bool>& built) {
    const auto n = std::count(built.begin(), built.end(), true);
    return fmt::format("copy built in {} of {} processes, loaded in the rest", n, built.size());
  };
  fmt::print("\n{:<52} {:>10} {:>8} {:>22}\n", "list_images text search (96 rows)", "median ms", "p95 ms",
             "median / warm command");
  for (const auto& [name, f, note] :
       {std::tuple{"warm (anchor)", warm, std::string()},
        std::tuple{"first after start (new process)", first, origin(saved_built)},
        std::tuple{"after an edited picture", after_edit, std::string()},
        std::tuple{"after a filled vector", after_fill, std::string()},
        std::tuple{"first after start, a vector written before (new process)", first_stale, origin(stale_built)},
        std::tuple{"first after start, 1,100 written before (new process)", first_rebuilt, origin(rebuilt_built)}}) {
    fmt::print("{:<52} {:>10.1f} {:>8.1f} {:>21.2f}x   ({} rows) {}\n", name, f.median_ms, f.p95_ms,
               f.median_ms / warm.median_ms, f.hits, note);
  }
  fmt::print("a first search in parts (new process, medians of {}): the saved copy {:.1f} ms, the asset catalogue "
             "{:.1f} ms, the search on them {:.1f} ms\n",
             cold_runs, median(copy_parts), median(catalogue_parts), median(rest_parts));
  return 0;
}
