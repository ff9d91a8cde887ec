// Gallery listing at library scale: builds once a library of 100,000 pictures in one folder, each
// with a 1152-dim vector, one group and one collection of 5,000 members each, then times the pages
// through the registered command bodies, rows and JSON text as the window receives them:
//  - list_images: a page of 96 at offset 0 and deep in the library;
//  - the group and collection filters: search_media browse pages filtered by the group and by the
//    collection (as the assistants call it), also each right after a small commit through another
//    connection (untimed), and each with a reader opened afresh for every call (untimed: the kept
//    readers closed before it), the group page (get_group_images, 96) and the collection page
//    (list_collections with its members);
//  - two other assistant tools through the tools/call dispatch, on a kept and on a fresh reader;
// each with its median and p95 beside two anchors of the same run: a registered no-op command called
// the same way (what the call path, the argument object and the JSON text cost by themselves; the
// goals are times beyond it) and the cheapest command that reads the library, list_groups (its own
// connection and one small query; the ratios are against it).
//
//   bench_gallery_listing [--images N] [--members M] [--runs R] [--deep OFFSET] [--keep DIR] [--only TEXT]
//
// With --keep the library is kept in DIR and reused by the next run (building it takes a minute).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/app_state.h"
#include "base/command_registry.h"
#include "library/db.h"
#include "mcp/local_mcp.h"
#include "media/media_listing.h"
#include "organise/collections.h"
#include "organise/group_queries.h"
#include "support/paths.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDim = 1152;

struct Options {
  int images = 100000;
  int members = 5000;
  int runs = 31;
  std::int64_t deep = 90000;
  std::string keep;
  std::string only;  // times only the rows whose name holds this text (for a profiler)
};

void build_library(db::Db& db, const Options& o) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> v(kDim);
  db.execute_batch("BEGIN IMMEDIATE");
  db.execute("INSERT INTO folders (path) VALUES ('/photos')");
  const std::int64_t folder = db.last_insert_rowid();
  const std::int64_t start = 1420070400;  // 2015
  std::uniform_int_distribution<std::int64_t> when(start, start + 10LL * 365 * 86400);
  auto image = db.prepare(
      "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, ?3, ?4, ?4)");
  auto vec = db.prepare("INSERT INTO image_embeddings(id, vector) VALUES (?1, ?2)");
  for (int i = 0; i < o.images; ++i) {
    image.bind(1, fmt::format("/photos/img{:06}.jpg", i)).bind(2, folder).bind(3, fmt::format("h{}", i))
        .bind(4, when(rng)).run();
    const std::int64_t id = db.last_insert_rowid();
    double sum = 0;
    for (auto& x : v) {
      x = noise(rng);
      sum += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    vec.bind(1, id).bind_blob(2, db::vector_blob(v)).run();
  }
  // Members spread over the whole library, so a page of them is not a page of the gallery.
  const int every = std::max(1, o.images / o.members);
  db.execute("INSERT INTO groups (name, folder_id) VALUES ('g', ?1)", folder);
  db.execute("INSERT INTO collections (name, folder_id) VALUES ('c', ?1)", folder);
  db.execute("INSERT INTO group_images (group_id, image_id, added_manually) SELECT 1, id, 1 FROM images WHERE id % ?1 = 0",
             std::int64_t{every});
  db.execute(
      "INSERT INTO collection_images (collection_id, image_id, added_manually) SELECT 1, id, 1 FROM images "
      "WHERE id % ?1 = 1",
      std::int64_t{every});
  db.execute_batch("COMMIT");
}

struct Figures {
  double median_ms = 0, p95_ms = 0;
  std::size_t rows = 0;
};

// `before` runs untimed ahead of every call (and of the warm-up).
Figures measure(int runs, const std::function<std::size_t()>& call, const std::function<void()>& before = {}) {
  if (before) before();
  (void)call();  // warm: statements prepared, pages in the cache, as in a session already running
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const auto t0 = Clock::now();
    rows = call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(q * ms.size())) - 1)];
  };
  return {at(0.5), at(0.95), rows};
}

class Bodies : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { bodies_[std::string(command)] = std::move(body); }
  const CommandBody& at(const std::string& name) const { return bodies_.at(name); }

 private:
  std::map<std::string, CommandBody> bodies_;
};

// Rows in a reply: the array itself, or the members of the collections listed.
std::size_t rows_in(const json& reply) {
  if (!reply.is_array()) return 1;
  std::size_t rows = 0;
  for (const auto& item : reply) rows += item.is_object() && item.contains("images") ? item["images"].size() : 1;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--images") o.images = std::stoi(argv[i + 1]);
    else if (key == "--members") o.members = std::stoi(argv[i + 1]);
    else if (key == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (key == "--deep") o.deep = std::stoll(argv[i + 1]);
    else if (key == "--keep") o.keep = argv[i + 1];
    else if (key == "--only") o.only = argv[i + 1];
  }
  if (!db::register_vector_extension()) return 1;
  test::TempDir temp("kestrova-bench-gallery");
  const std::filesystem::path dir = o.keep.empty() ? temp.path() : std::filesystem::path(o.keep);
  std::int64_t folder = 0;
  std::string group_uuid, collection_uuid;
  {
    auto opened = db::open_library_database(dir);
    if (!opened.ok()) {
      fmt::print(stderr, "cannot open the library in {}\n", dir.string());
      return 1;
    }
    db::Db db = std::move(opened.value());
    const bool fresh = db.query_int64("SELECT count(*) FROM images").value_or(0) == 0;
    const auto t0 = Clock::now();
    if (fresh) build_library(db, o);
    folder = db.query_int64("SELECT id FROM folders LIMIT 1").value_or(0);
    group_uuid = db.query_text("SELECT group_uuid FROM groups LIMIT 1").value_or("");
    collection_uuid = db.query_text("SELECT collection_uuid FROM collections LIMIT 1").value_or("");
    fmt::print("library: {} images, {} vectors, group of {}, collection of {} ({} in {:.1f} s)\n",
               db.query_int64("SELECT count(*) FROM images").value_or(0),
               db.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(0),
               db.query_int64("SELECT count(*) FROM group_images").value_or(0),
               db.query_int64("SELECT count(*) FROM collection_images").value_or(0), fresh ? "built" : "reused",
               std::chrono::duration<double>(Clock::now() - t0).count());
    (void)db::close_database(std::move(db));
  }

  Bodies bodies;
  media_listing::register_media_listing_commands(bodies);
  organise::register_group_query_commands(bodies);
  organise::register_collection_commands(bodies);
  bodies.add("bench_no_op", [](AppServices&, const json&) -> Result<json> { return json::array(); });
  AppServices services;
  services.library_dir = dir;
  services.state = std::make_shared<AppState>();

  // A registered body called as the window's bridge calls it: arguments in, reply out as JSON text.
  auto command = [&](const std::string& name, json args) {
    return [&, name, args = std::move(args)] {
      auto reply = bodies.at(name)(services, args);
      if (!reply.ok()) throw std::runtime_error(name + ": " + reply.error().display_message);
      const std::string text = reply.value().dump();
      return text.empty() ? 0 : rows_in(reply.value());
    };
  };
  // The assistants' tool, as the local service runs it for a tools/call.
  const std::filesystem::path database = dir / "data.db";
  auto tool = [&](json arguments) {
    return [&, arguments = std::move(arguments)] {
      auto reply = local_mcp::search_media_tool(database, arguments);
      if (!reply) throw std::runtime_error("search_media: " + reply.error().message);
      const std::string text = reply->dump();
      if (reply->value("isError", false)) throw std::runtime_error("search_media: " + text.substr(0, 300));
      const auto& content = (*reply)["structuredContent"];
      return text.empty() ? 0 : (content.contains("results") ? content["results"].size() : 0);
    };
  };
  // Any tool through the service's tools/call dispatch.
  auto mcp = [&](std::string name, json arguments) {
    return [&, name, arguments = std::move(arguments)] {
      auto reply = local_mcp::call_tool(database, {{"name", name}, {"arguments", arguments}});
      if (!reply) throw std::runtime_error(name + ": " + reply.error().message);
      const std::string text = reply->dump();
      if (reply->value("isError", false)) throw std::runtime_error(name + ": " + text.substr(0, 300));
      return text.empty() ? std::size_t{0} : std::size_t{1};
    };
  };
  json located = json::array();
  {
    auto reader = db::open_database_reader(database);
    auto q = reader.prepare("SELECT id FROM media_assets WHERE deleted_at IS NULL ORDER BY rowid LIMIT 100");
    while (q.step()) located.push_back(q.column_text(0));
  }
  // The first call of a process pays for the reader's open and the catalogue of live assets.
  {
    const auto t0 = Clock::now();
    tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}})();
    fmt::print("first search_media group filter of the process: {:.1f} ms\n",
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  struct Row {
    std::string name;
    double goal_ms;  // beyond the anchor
    std::function<std::size_t()> call;
    std::function<void()> before = {};
  };
  // A small commit through another connection, as the application makes one between two calls of
  // an assistant: it makes every other connection of the file drop its cached pages and its map.
  auto write = [&] {
    auto opened = db::open_library_database(dir);
    if (!opened.ok()) throw std::runtime_error("cannot open the library for a write");
    opened->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_touch', ?1)",
                    std::to_string(Clock::now().time_since_epoch().count()));
    (void)db::close_database(std::move(*opened));
  };
  auto page = [&](std::int64_t offset) { return json{{"folderId", folder}, {"limit", 96}, {"offset", offset}}; };
  std::vector<Row> rows = {
      {"list_images, 96 at offset 0", 5, command("list_images", page(0))},
      {fmt::format("list_images, 96 at offset {}", o.deep), 15,
       command("list_images", page(o.deep))},
      {"search_media, group filter, newest 100", 50,
       tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}})},
      {"search_media, group filter, deep page", 50,
       tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}, {"offset", o.members - 100}})},
      {"search_media, collection filter, newest 100", 50,
       tool({{"collection_id", collection_uuid}, {"sort", "newest"}, {"limit", 100}})},
      {"search_media, collection filter, deep page", 50,
       tool({{"collection_id", collection_uuid}, {"sort", "newest"}, {"limit", 100}, {"offset", o.members - 100}})},
      {"search_media, group filter, after a write", 50,
       tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}}), write},
      {"search_media, collection filter, after a write", 50,
       tool({{"collection_id", collection_uuid}, {"sort", "newest"}, {"limit", 100}}), write},
      // The readers as every tool call had them before they were kept: opened afresh each time.
      {"search_media, group filter, fresh reader", 50,
       tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}}), db::close_parked_connections},
      {"search_media, group filter, after a write, fresh reader", 50,
       tool({{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}}),
       [&] {
         write();
         db::close_parked_connections();
       }},
      {"mcp list_media_devices", 50, mcp("list_media_devices", json::object())},
      {"mcp list_media_devices, fresh reader", 50, mcp("list_media_devices", json::object()),
       db::close_parked_connections},
      {"mcp locate_media, 100 ids", 50, mcp("locate_media", {{"asset_ids", located}})},
      {"mcp locate_media, 100 ids, fresh reader", 50, mcp("locate_media", {{"asset_ids", located}}),
       db::close_parked_connections},
      {"get_group_images, 96 at offset 0", 50,
       command("get_group_images", {{"groupId", 1}, {"folderId", folder}, {"limit", 96}, {"offset", 0}})},
      {"list_collections with members", 50,
       command("list_collections", {{"folderId", folder}, {"loadImages", true}, {"limit", 1000}, {"offset", 0}})},
  };

  const Figures anchor = measure(o.runs * 10, command("bench_no_op", json::object()));
  const Figures cheapest = measure(o.runs, command("list_groups", {{"folderId", folder}}));
  fmt::print("\n{:<46} {:>9} {:>8} {:>13} {:>12} {:>5} {:>14}\n", "command (rows as the window receives them)",
             "median ms", "p95 ms", "beyond no-op", "goal beyond", "met", "/ list_groups");
  fmt::print("{:<46} {:>9.3f} {:>8.3f}\n", "anchor: registered no-op command", anchor.median_ms, anchor.p95_ms);
  fmt::print("{:<46} {:>9.3f} {:>8.3f}\n", "anchor: list_groups (one group)", cheapest.median_ms, cheapest.p95_ms);
  for (const auto& row : rows) {
    if (!o.only.empty() && row.name.find(o.only) == std::string::npos) continue;
    const Figures f = measure(o.runs, row.call, row.before);
    const double beyond = f.median_ms - anchor.median_ms;
    fmt::print("{:<46} {:>9.2f} {:>8.2f} {:>13.2f} {:>12.0f} {:>5} {:>13.1f}x   ({} rows)\n", row.name, f.median_ms,
               f.p95_ms, beyond, row.goal_ms, beyond < row.goal_ms ? "yes" : "NO",
               f.median_ms / std::max(cheapest.median_ms, 1e-6), f.rows);
  }
  return 0;
}
