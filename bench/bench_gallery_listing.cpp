// Gallery and assistant pages at library scale, timed from the caller's side through the real
// application: builds once a library of 100,000 pictures in one folder, each with a 1152-dim vector,
// one group and one collection of 5,000 members each, then starts the application's back end (the
// test host: the desktop set-up without the window, with its command bridge and its MCP service)
// and calls it as the window and an assistant do:
//  - the command bridge (POST /__ipc, the reply built and parsed): list_images pages at offset 0
//    and deep, "find similar" (list_images with an imageId), get_group_images, list_collections;
//  - `kestrova --mcp` (a client's stdio proxy, the loopback hop, the service): search_media browse
//    pages over every type and over pictures, newest and oldest, at offset 0, 9,000 and 90,000, the
//    group and collection filters, list_media_devices and locate_media;
// each warm (called before) and right after another command's commit (a favourite set or cleared
// through the bridge, untimed), and the first calls after the application starts, each in a start
// of its own. Every figure is min/median/max over the runs with the anchor of the same path and
// run beside it: an MCP ping through the same proxy, or get_queue_status through the bridge, timed
// right after each call; "beyond" is the median minus the anchor's median, which the goals bound.
//
//   bench_gallery_listing [--images N] [--members M] [--runs R] [--starts S] [--deep OFFSET]
//                         [--keep DIR] [--only TEXT]
//
// With --keep the library is kept in DIR and reused by the next run (building it takes a minute).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gallery_app.h"
#include "gallery_library.h"
#include "library/db.h"
#include "support/host_process.h"
#include "support/mcp_proxy.h"
#include "support/paths.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {


struct Options {
  int images = 100000;
  int members = 5000;
  int runs = 9;
  int starts = 5;
  std::int64_t deep = 90000;
  std::string keep;
  std::string only;  // times only the rows whose name holds one of these texts, split by '|'
};


// Samples of one row and of its anchor, each anchor sample taken right after the call.
struct Figures {
  std::vector<double> ms, anchor_ms;
  std::size_t rows = 0;
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string spread(const std::vector<double>& v) {
  return fmt::format("{:.2f}/{:.2f}/{:.2f}", at(v, 0), at(v, 0.5), at(v, 1));
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The application's back end on the library with an assistant's proxy beside it.
struct App : bench::GalleryApp {
  explicit App(const std::filesystem::path& dir) : GalleryApp(dir, 1) {}

  double queue_status_ms() {
    const auto t0 = Clock::now();
    (void)bridge("get_queue_status", json::object());
    return elapsed_ms(t0);
  }
  double ping_ms() {
    double ms = 0;
    (void)proxies.front()->call("ping", nullptr, &ms);
    return ms;
  }
};

std::size_t rows_in(const json& reply) {
  if (reply.is_array()) {
    std::size_t rows = 0;
    for (const auto& item : reply) rows += item.is_object() && item.contains("images") ? item["images"].size() : 1;
    return rows;
  }
  if (reply.is_object() && reply.contains("structuredContent")) {
    const auto& content = reply["structuredContent"];
    for (const char* key : {"results", "devices", "items", "assets"}) {
      if (content.contains(key) && content[key].is_array()) return content[key].size();
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--images") o.images = std::stoi(argv[i + 1]);
    else if (key == "--members") o.members = std::stoi(argv[i + 1]);
    else if (key == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (key == "--starts") o.starts = std::stoi(argv[i + 1]);
    else if (key == "--deep") o.deep = std::stoll(argv[i + 1]);
    else if (key == "--keep") o.keep = argv[i + 1];
    else if (key == "--only") o.only = argv[i + 1];
  }
  if (!db::register_vector_extension()) return 1;
  test::TempDir temp("kestrova-bench-gallery");
  const std::filesystem::path dir = o.keep.empty() ? temp.path() : std::filesystem::path(o.keep);
  std::filesystem::create_directories(dir);
  std::int64_t folder = 0, favourite = 0, similar_to = 0;
  std::string group_uuid, collection_uuid;
  json located = json::array();
  {
    auto opened = db::open_library_database(dir);
    if (!opened.ok()) {
      fmt::print(stderr, "cannot open the library in {}\n", dir.string());
      return 1;
    }
    db::Db db = std::move(opened.value());
    const bool fresh = db.query_int64("SELECT count(*) FROM images").value_or(0) == 0;
    const auto t0 = Clock::now();
    if (fresh) bench::build_gallery_library(db, o.images, o.members, true);
    folder = db.query_int64("SELECT id FROM folders LIMIT 1").value_or(0);
    favourite = db.query_int64("SELECT max(id) FROM images").value_or(0);
    similar_to = db.query_int64("SELECT min(id) FROM images").value_or(0);
    group_uuid = db.query_text("SELECT group_uuid FROM groups LIMIT 1").value_or("");
    collection_uuid = db.query_text("SELECT collection_uuid FROM collections LIMIT 1").value_or("");
    auto q = db.prepare("SELECT id FROM media_assets WHERE deleted_at IS NULL ORDER BY rowid LIMIT 100");
    while (q.step()) located.push_back(q.column_text(0));
    fmt::print("library: {} images, {} vectors, group of {}, collection of {} ({} in {:.1f} s)\n",
               db.query_int64("SELECT count(*) FROM images").value_or(0),
               db.query_int64("SELECT count(*) FROM image_embeddings_rowids").value_or(0),
               db.query_int64("SELECT count(*) FROM group_images").value_or(0),
               db.query_int64("SELECT count(*) FROM collection_images").value_or(0), fresh ? "built" : "reused",
               std::chrono::duration<double>(Clock::now() - t0).count());
    (void)db::close_database(std::move(db));
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) fmt::print("load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);

  // How a row is called: through the bridge (anchor get_queue_status) or `kestrova --mcp` (anchor
  // ping); the reply is parsed and counted either way.
  enum class Path { Bridge, Mcp };
  struct Call {
    Path path;
    std::string name;
    json args;
  };
  auto run = [](App& app, const Call& c, double& ms, double& anchor) {
    std::size_t rows = 0;
    if (c.path == Path::Bridge) {
      const auto t0 = Clock::now();
      rows = rows_in(app.bridge(c.name, c.args));
      ms = elapsed_ms(t0);
      anchor = app.queue_status_ms();
    } else {
      json result = app.proxies.front()->tool(c.name, c.args, &ms);
      rows = rows_in(result);
      anchor = app.ping_ms();
    }
    return rows;
  };
  auto wanted = [&](const std::string& name) {
    if (o.only.empty()) return true;
    for (std::size_t from = 0; from <= o.only.size();) {
      const std::size_t bar = std::min(o.only.find('|', from), o.only.size());
      if (bar > from && name.find(o.only.substr(from, bar - from)) != std::string::npos) return true;
      from = bar + 1;
    }
    return false;
  };

  // The first call after a start, each in a start of its own: the application has announced its
  // port and its MCP service answers a ping, as when a window or a client connects.
  struct First {
    std::string name;
    double goal_ms;
    Call call;
  };
  const std::vector<First> firsts = {
      {"first search_media, group filter", 150,
       {Path::Mcp, "search_media", {{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}}}},
      {"first search_media, every type, newest 20", 150,
       {Path::Mcp, "search_media", {{"sort", "newest"}, {"limit", 20}}}},
      {fmt::format("first search_media, every type, newest 20 at {}", o.deep), 150,
       {Path::Mcp, "search_media", {{"sort", "newest"}, {"limit", 20}, {"offset", o.deep}}}},
      {"first list_media_devices", 150, {Path::Mcp, "list_media_devices", json::object()}},
      {"first find similar (list_images imageId), 96", 300,
       {Path::Bridge, "list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 96}, {"imageId", similar_to}}}},
      {"first list_images, 96 at offset 0", 150,
       {Path::Bridge, "list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 96}}}},
      {fmt::format("first list_images, 96 at offset {}", o.deep), 150,
       {Path::Bridge, "list_images", {{"folderId", folder}, {"offset", o.deep}, {"limit", 96}}}},
  };
  fmt::print("\n{:<52} {:>24} {:>10} {:>8} {:>6} {:>4}\n", "first call after start (ms)", "min/median/max",
             "anchor", "beyond", "goal", "met");
  // Right after the start (the call waits for what the application prepares meanwhile) and once
  // the application has been up for a few seconds, as when a user opens the window and then asks.
  for (const int settle_s : {0, 3}) {
    for (const auto& f : firsts) {
      if (!wanted(f.name)) continue;
      Figures figures;
      for (int i = 0; i < o.starts; ++i) {
        App app(dir);
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        const double anchor = f.call.path == Path::Bridge ? app.queue_status_ms() : app.ping_ms();
        double ms = 0, after = 0;
        figures.rows = run(app, f.call, ms, after);
        figures.ms.push_back(ms);
        figures.anchor_ms.push_back(anchor);
      }
      const double beyond = at(figures.ms, 0.5) - at(figures.anchor_ms, 0.5);
      fmt::print("{:<52} {:>24} {:>10.2f} {:>8.2f} {:>6.0f} {:>4}   ({} rows)\n",
                 f.name + (settle_s ? fmt::format(", {} s after", settle_s) : ""), spread(figures.ms),
                 at(figures.anchor_ms, 0.5), beyond, f.goal_ms, beyond < f.goal_ms ? "yes" : "NO", figures.rows);
    }
  }

  App app(dir);
  // Another command's commit, as the window makes one between two calls of an assistant.
  bool marked = false;
  auto commit = [&] {
    marked = !marked;
    (void)app.bridge(marked ? "add_image_to_favorites" : "delete_image_from_favorites", {{"imageId", favourite}});
  };
  struct Row {
    std::string name;
    double goal_ms;  // beyond the anchor
    Call call;
  };
  auto browse = [&](const char* sort, std::int64_t offset, bool pictures) {
    json args = {{"sort", sort}, {"limit", 20}, {"offset", offset}};
    if (pictures) args["media_type"] = "image";
    return Call{Path::Mcp, "search_media", args};
  };
  auto page = [&](std::int64_t offset) {
    return Call{Path::Bridge, "list_images", {{"folderId", folder}, {"limit", 96}, {"offset", offset}}};
  };
  const std::int64_t middle = o.deep / 10;
  std::vector<Row> rows;
  for (const bool pictures : {false, true}) {
    for (const char* sort : {"newest", "oldest"}) {
      for (const std::int64_t offset : {std::int64_t{0}, middle, o.deep}) {
        rows.push_back({fmt::format("search_media {}, {} 20 at {}", pictures ? "pictures" : "every type", sort, offset),
                        30, browse(sort, offset, pictures)});
      }
    }
  }
  const std::vector<Row> more = {
      {"list_images, 96 at offset 0", 15, page(0)},
      {fmt::format("list_images, 96 at offset {}", o.deep), 15, page(o.deep)},
      {"find similar (list_images imageId), 96", 20,
       {Path::Bridge, "list_images", {{"folderId", folder}, {"offset", 0}, {"limit", 96}, {"imageId", similar_to}}}},
      {"search_media, group filter, newest 100", 50,
       {Path::Mcp, "search_media", {{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}}}},
      {"search_media, group filter, deep page", 50,
       {Path::Mcp, "search_media",
        {{"group_id", group_uuid}, {"sort", "newest"}, {"limit", 100}, {"offset", o.members - 100}}}},
      {"search_media, collection filter, newest 100", 50,
       {Path::Mcp, "search_media", {{"collection_id", collection_uuid}, {"sort", "newest"}, {"limit", 100}}}},
      {"list_media_devices", 50, {Path::Mcp, "list_media_devices", json::object()}},
      {"locate_media, 100 ids", 50, {Path::Mcp, "locate_media", {{"asset_ids", located}}}},
      {"get_group_images, 96 at offset 0", 50,
       {Path::Bridge, "get_group_images", {{"groupId", 1}, {"folderId", folder}, {"limit", 96}, {"offset", 0}}}},
      {"list_collections with members", 50,
       {Path::Bridge, "list_collections", {{"folderId", folder}, {"loadImages", true}, {"limit", 1000}, {"offset", 0}}}},
  };
  rows.insert(rows.end(), more.begin(), more.end());

  fmt::print("\n{:<52} {:>24} {:>10} {:>8} {:>6} {:>4}\n", "call, warm | after a commit (ms)", "min/median/max",
             "anchor", "beyond", "goal", "met");
  for (const auto& row : rows) {
    if (!wanted(row.name)) continue;
    for (const bool after_commit : {false, true}) {
      Figures f;
      double ms = 0, anchor = 0;
      (void)run(app, row.call, ms, anchor);  // warm: a session already running
      for (int i = 0; i < o.runs; ++i) {
        if (after_commit) commit();
        f.rows = run(app, row.call, ms, anchor);
        f.ms.push_back(ms);
        f.anchor_ms.push_back(anchor);
      }
      const double beyond = at(f.ms, 0.5) - at(f.anchor_ms, 0.5);
      fmt::print("{:<52} {:>24} {:>10.2f} {:>8.2f} {:>6.0f} {:>4}   ({} rows)\n",
                 row.name + (after_commit ? ", after a commit" : ""), spread(f.ms), at(f.anchor_ms, 0.5), beyond,
                 row.goal_ms, beyond < row.goal_ms ? "yes" : "NO", f.rows);
    }
  }
  if (getloadavg(load, 3) == 3) fmt::print("load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  return 0;
}
