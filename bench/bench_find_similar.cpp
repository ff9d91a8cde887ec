// "Find similar" and the gallery at library scale, through the real application, against an exact
// float32 scan of the same vectors with OpenBLAS in the same run (a matrix-vector product over
// every vector and a partial sort: what numpy linked to OpenBLAS does), each call right after the
// anchor's scan of the same query:
//  - find similar, 96 of 100,000 pictures, through the command bridge (list_images with an
//    imageId), through `kestrova --mcp` (search_media with similar_to_asset_id) and in this
//    process (search_similar_media on a library connection): median over the anchor's median (a
//    call's time through the bridge or MCP runs to the arrival of its whole reply; the client's
//    parse of the reply, the page's or the assistant's own work, is added in lines of their own);
//  - the same through search_media with a group, a collection, the duplicates, the folder and a
//    date range: median over the unfiltered search_media's median of the same run;
//  - for each list, how many of its 96 are among the exact scan's 96 (filtered alike) and whether
//    their order is the exact one (the scan's nearest in the extension's distance, then asset id);
//  - gallery pages of 96 through the bridge at 50 offsets from 0 to the last page, in rounds: the
//    median and the largest call of each round, with what that call read from the disk and the
//    page faults the host took in it, and the largest of the calls that read nothing;
//  - the application's resident memory when idle, after the first search and after 1,000 gallery
//    pages (anonymous and file pages apart);
//  - for each row, what its calls had read from the disk (the host's reads and this process's):
//    the floats a search re-ranks are read from the copy's file and its rows from data.db, and a
//    call that finds them gone from the kernel's cache waits for the disk. The first row to ask
//    for a picture's nearest reads them for the rows after it: a run that begins with the floats
//    out of memory (this process reads all of data.db as it starts, not the floats) is slow in
//    its first row and in the filters' rows, each with nearest of its own, and in no other.
// The library is bench_gallery_listing's (100,000 pictures with normalised random vectors, a group
// and a collection of 5,000 each) with 2,500 duplicate sets of two pictures added.
//
//   bench_find_similar [--images N] [--members M] [--runs R] [--rounds P] [--keep DIR]
//
// OpenBLAS reads OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE where they are set: run the bench without
// them to time the processor's own kernel (the kernel in use is printed). The host's pid is printed
// for a profiler.
#include <unistd.h>

#include <cblas.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_state.h"
#include "base/command_registry.h"
#include "gallery_library.h"
#include "library/db.h"
#include "media/media_listing.h"
#include "search/gallery_search.h"
#include "search/query_vectors.h"
#include "search/vector_index.h"
#include "support/host_process.h"
#include "support/mcp_proxy.h"
#include "support/paths.h"

extern "C" char* openblas_get_corename();
extern "C" int openblas_get_num_threads();

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDim = 1152;
constexpr std::size_t kTop = 96;

struct Options {
  int images = 100000;
  int members = 5000;
  int runs = 21;
  int rounds = 20;
  std::string keep;
};

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double at(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// The vectors as one row-major float32 matrix, the anchor's input.
struct Matrix {
  std::vector<std::int64_t> ids;  // image id of each row
  std::unordered_map<std::int64_t, std::size_t> row_of;
  std::vector<float> values;
  std::vector<float> norms2;
};

// The exact scan: |q − v|² = |v|² − 2 q·v + |q|² from one sgemv, then the `count` smallest of the
// rows `admits` keeps (all when empty), nearest first, the query's own row left out.
std::vector<std::int64_t> blas_nearest(const Matrix& m, const float* q, std::int64_t self, std::size_t count,
                                       const std::vector<char>* admits, std::vector<float>& scratch) {
  const std::size_t n = m.ids.size();
  scratch.resize(n);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(kDim), -2.0f, m.values.data(),
              static_cast<int>(kDim), q, 1, 0.0f, scratch.data(), 1);
  std::vector<std::uint32_t> rows;
  rows.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (m.ids[i] == self || (admits && !(*admits)[i])) continue;
    scratch[i] += m.norms2[i];
    rows.push_back(i);
  }
  const std::size_t k = std::min(count, rows.size());
  const auto less = [&](std::uint32_t a, std::uint32_t b) { return scratch[a] < scratch[b]; };
  std::nth_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end(), less);
  rows.resize(k);
  std::sort(rows.begin(), rows.end(), less);
  std::vector<std::int64_t> out;
  for (const auto r : rows) out.push_back(m.ids[r]);
  return out;
}

// The extension's distance: the squared differences summed in 32-bit floats from the first
// component to the last, then a 32-bit square root.
float l2(const float* a, const float* b) {
  float sum = 0;
  for (std::size_t i = 0; i < kDim; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The exact list the search must give: the scan's nearest with room to spare, put in the search's
// order (the extension's distance, then the asset id), whose rounding near a tie the product's
// does not share.
std::vector<std::int64_t> exact_order(const Matrix& m, const float* q, std::vector<std::int64_t> nearest,
                                      const std::unordered_map<std::int64_t, std::string>& asset_of, std::size_t count) {
  std::vector<std::pair<float, std::int64_t>> scored;
  for (const auto id : nearest) scored.emplace_back(l2(q, m.values.data() + m.row_of.at(id) * kDim), id);
  std::sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return asset_of.at(a.second) < asset_of.at(b.second);
  });
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < std::min(count, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

// How many of `got` are in `exact`, and whether the two lists are the same in the same order.
struct Agreement {
  std::size_t common = 0;
  bool same_order = false;
};
Agreement agreement(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& exact) {
  const std::unordered_set<std::int64_t> wanted(exact.begin(), exact.end());
  Agreement a;
  for (const auto id : got) a.common += wanted.contains(id);
  a.same_order = got == exact;
  return a;
}

struct Resident {
  double rss = 0, anon = 0, file = 0;
};
// The bytes a process has had read from storage so far (its page cache misses, its readahead
// included), or 0 where the kernel keeps no count.
double storage_reads(const std::string& process) {
  std::ifstream io(fmt::format("/proc/{}/io", process));
  std::string line;
  while (std::getline(io, line)) {
    if (line.starts_with("read_bytes:")) return std::stod(line.substr(11));
  }
  return 0;
}

// The page faults a process has taken so far (minor and major): memory it touched afresh.
double page_faults(const std::string& process) {
  std::ifstream stat(fmt::format("/proc/{}/stat", process));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double minor = 0, major = 0;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt.
  for (int i = 1; i <= 10 && rest >> field; ++i) {
    if (i == 8) minor = std::stod(field);
    if (i == 10) major = std::stod(field);
  }
  return minor + major;
}

Resident resident_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  Resident r;
  while (std::getline(status, line)) {
    const auto mb = [&](std::size_t skip) { return std::stod(line.substr(skip)) / 1024.0; };
    if (line.starts_with("VmRSS:")) r.rss = mb(6);
    if (line.starts_with("RssAnon:")) r.anon = mb(8);
    if (line.starts_with("RssFile:")) r.file = mb(8);
  }
  return r;
}

// The test host's command bridge over one kept connection, as the window's page sends every call
// over one channel: a connection per call would time the host's accept and a thread started for
// it as well.
class KeptBridge {
 public:
  KeptBridge(unsigned short port, std::string token) : port_(port), token_(std::move(token)) {}

  // `arrived_ms`, when given, hears the time from the request's write to the whole reply read.
  json call(const std::string& cmd, const json& args, double* arrived_ms = nullptr) {
    namespace http = boost::beast::http;
    if (!socket_.is_open()) {
      socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }
    http::request<http::string_body> req{http::verb::post, "/__ipc", 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    req.set(http::field::authorization, "Bearer " + token_);
    req.keep_alive(true);
    req.body() = json{{"cmd", cmd}, {"args", args}}.dump();
    req.prepare_payload();
    const auto start = Clock::now();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    if (arrived_ms) *arrived_ms = elapsed_ms(start);
    if (parser.get().result() != http::status::ok) throw std::runtime_error(cmd + " answered " + parser.get().body());
    return json::parse(parser.get().body());
  }

 private:
  unsigned short port_;
  std::string token_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// The application's back end on the library with an assistant's proxy beside it.
struct App {
  std::optional<test::HostProcess> host;
  std::optional<test::McpProxyProcess> proxy;
  std::optional<KeptBridge> kept;

  explicit App(const std::filesystem::path& dir) {
    host.emplace(dir, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
    kept.emplace(host->port(), host->token());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (true) {
      proxy.emplace();
      if (!proxy->start(dir)) throw std::runtime_error("cannot start kestrova --mcp");
      try {
        proxy->call("ping", nullptr);
        break;
      } catch (const std::exception&) {
        if (Clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~App() {
    kept.reset();
    proxy.reset();
    if (host) (void)host->terminate(std::chrono::seconds(30));
  }
  json bridge(const std::string& name, const json& args, double* arrived_ms = nullptr) {
    const json reply = kept->call(name, args, arrived_ms);
    if (!reply.value("ok", false)) throw std::runtime_error(name + ": " + reply.dump().substr(0, 400));
    return reply.value("value", json());
  }
};

class Bodies : public CommandBodies {
 public:
  void add(std::string_view command, CommandBody body) override { bodies_[std::string(command)] = std::move(body); }
  const CommandBody& at(const std::string& name) const { return bodies_.at(name); }

 private:
  std::map<std::string, CommandBody> bodies_;
};

}  // namespace

int main(int argc, char** argv) {
  // OpenBLAS's threads spin for a long while after each product, on cores the searches timed
  // right after it need; told to sleep at once (OpenBLAS reads this as it is loaded, so the bench
  // starts itself again with it), they cost the anchor their wake-up only.
  if (!std::getenv("OPENBLAS_THREAD_TIMEOUT")) {
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 1);
    ::execv("/proc/self/exe", argv);
  }
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--images") o.images = std::stoi(argv[i + 1]);
    else if (key == "--members") o.members = std::stoi(argv[i + 1]);
    else if (key == "--runs") o.runs = std::stoi(argv[i + 1]);
    else if (key == "--rounds") o.rounds = std::stoi(argv[i + 1]);
    else if (key == "--keep") o.keep = argv[i + 1];
  }
  if (!db::register_vector_extension()) return 1;
  search::vector_index::install_vector_change_tracking();
  test::TempDir temp("kestrova-bench-similar");
  const std::filesystem::path dir = o.keep.empty() ? temp.path() : std::filesystem::path(o.keep);
  std::filesystem::create_directories(dir);

  auto opened = db::open_library_database(dir);
  if (!opened.ok()) {
    fmt::print(stderr, "cannot open the library in {}\n", dir.string());
    return 1;
  }
  db::Db db = std::move(opened.value());
  const auto t0 = Clock::now();
  const bool fresh = db.query_int64("SELECT count(*) FROM images").value_or(0) == 0;
  if (fresh) bench::build_gallery_library(db, o.images, o.members, true);
  const std::int64_t folder = db.query_int64("SELECT id FROM folders LIMIT 1").value_or(0);
  if (db.query_int64("SELECT count(*) FROM collections").value_or(0) == 0) {
    db.execute("INSERT INTO collections (name, folder_id) VALUES ('c', ?1)", folder);
    db.execute(
        "INSERT INTO collection_images (collection_id, image_id, added_manually) SELECT 1, id, 1 FROM images "
        "WHERE id % ?1 = 1",
        std::int64_t{std::max(1, o.images / o.members)});
  }
  if (db.query_int64("SELECT count(*) FROM duplicate_items").value_or(0) == 0) {
    // 2,500 sets of two pictures each, spread over the library.
    const std::int64_t every = std::max<std::int64_t>(1, o.images / 5000);
    db.execute(
        "INSERT INTO duplicate_items (folder_id, cluster_id, image_id) SELECT ?1, id / (2 * ?2), id FROM images "
        "WHERE id % ?2 = 3",
        folder, every);
  }
  const std::string source = db.query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder).value_or("");
  const std::string group_uuid = db.query_text("SELECT group_uuid FROM groups LIMIT 1").value_or("");
  const std::string collection_uuid = db.query_text("SELECT collection_uuid FROM collections LIMIT 1").value_or("");

  Matrix m;
  std::unordered_map<std::string, std::int64_t> image_of_asset;
  std::unordered_map<std::int64_t, std::string> asset_of_image;
  {
    auto q = db.prepare("SELECT id, vector FROM image_embeddings ORDER BY id");
    while (q.step()) {
      const auto blob = q.column_blob(1);
      if (blob.size() != kDim * sizeof(float)) continue;
      m.row_of[q.column_int64(0)] = m.ids.size();
      m.ids.push_back(q.column_int64(0));
      const std::size_t from = m.values.size();
      m.values.resize(from + kDim);
      std::memcpy(m.values.data() + from, blob.data(), blob.size());
      float n2 = 0;
      for (std::size_t i = 0; i < kDim; ++i) n2 += m.values[from + i] * m.values[from + i];
      m.norms2.push_back(n2);
    }
    auto a = db.prepare("SELECT id, legacy_image_id FROM media_assets WHERE legacy_image_id IS NOT NULL AND deleted_at IS NULL");
    while (a.step()) {
      image_of_asset[a.column_text(0)] = a.column_int64(1);
      asset_of_image[a.column_int64(1)] = a.column_text(0);
    }
  }
  // Each filter's rows, for the exact lists filtered alike.
  const auto rows_where = [&](const std::string& sql) {
    std::vector<char> admits(m.ids.size(), 0);
    auto q = db.prepare(sql);
    while (q.step()) {
      if (auto it = m.row_of.find(q.column_int64(0)); it != m.row_of.end()) admits[it->second] = 1;
    }
    return admits;
  };
  const std::int64_t year = 365LL * 86400;
  const std::int64_t from_time = 1420070400 + 3 * year, to_time = from_time + 4 * year;
  const auto date_of = [](std::int64_t t) {
    const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{t}})};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  };
  const std::string from_date = date_of(from_time), to_date = date_of(to_time);
  const auto in_group = rows_where("SELECT image_id FROM group_images WHERE is_removed = 0");
  const auto in_collection = rows_where("SELECT image_id FROM collection_images WHERE is_removed = 0");
  const auto in_duplicates = rows_where(
      "SELECT image_id FROM duplicate_items WHERE (folder_id, cluster_id) IN (SELECT folder_id, cluster_id FROM "
      "duplicate_items GROUP BY 1, 2 HAVING count(*) >= 2)");
  // The capture range as the search reads it: whole days, the last one included.
  const auto in_dates = rows_where(fmt::format(
      "SELECT legacy_image_id FROM media_assets WHERE legacy_image_id IS NOT NULL AND CAST(captured_at AS INTEGER) "
      ">= (SELECT unixepoch('{}')) AND CAST(captured_at AS INTEGER) <= (SELECT unixepoch('{}', '+1 day')) - 1",
      from_date, to_date));
  // The query pictures: spread over the library.
  std::vector<std::int64_t> picked;
  for (int r = 0; r < o.runs; ++r) picked.push_back(m.ids[(static_cast<std::size_t>(r) * 7919) % m.ids.size()]);
  fmt::print("library: {} images with vectors, group {}, collection {}, {} duplicate sets ({} in {:.1f} s)\n",
             m.ids.size(), db.query_int64("SELECT count(*) FROM group_images").value_or(0),
             db.query_int64("SELECT count(*) FROM collection_images").value_or(0),
             db.query_int64("SELECT count(DISTINCT cluster_id) FROM duplicate_items").value_or(0),
             fresh ? "built" : "reused", elapsed_ms(t0) / 1000);
  fmt::print("anchor: OpenBLAS {} with {} threads; OPENBLAS_CORETYPE {}\n", openblas_get_corename(),
             openblas_get_num_threads(), std::getenv("OPENBLAS_CORETYPE") ? std::getenv("OPENBLAS_CORETYPE") : "unset");

  App app(dir);
  const pid_t pid = app.host->pid();
  fmt::print("host pid {}\n", pid);
  std::fflush(stdout);
  // Idle: the start's own work (the catalogue, the copy loaded or built) has had its time.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const Resident idle = resident_of(pid);

  std::vector<float> scratch;
  const auto vector_of = [&](std::int64_t image) { return m.values.data() + m.row_of.at(image) * kDim; };
  const auto anchor_scan = [&](std::int64_t image, std::vector<double>& ms) {
    const auto s = Clock::now();
    auto out = blas_nearest(m, vector_of(image), image, kTop, nullptr, scratch);
    ms.push_back(elapsed_ms(s));
    return out;
  };
  const auto bridge_ids = [&](const json& reply) {
    std::vector<std::int64_t> ids;
    for (const auto& item : reply) ids.push_back(item.at("id").get<std::int64_t>());
    return ids;
  };
  const auto mcp_ids = [&](const json& reply) {
    std::vector<std::int64_t> ids;
    for (const auto& item : reply.at("structuredContent").at("results")) {
      ids.push_back(image_of_asset.at(item.at("asset_id").get<std::string>()));
    }
    return ids;
  };
  // The window's page and the assistant parse a reply as their own work: a call's clock through
  // the bridge or MCP stops when the whole reply has arrived, and the parse (still checked) after
  // it is timed apart.
  double arrived = -1;
  const auto similar_bridge = [&](std::int64_t image) {
    return bridge_ids(app.bridge(
        "list_images", {{"folderId", folder}, {"offset", 0}, {"limit", kTop}, {"imageId", image}}, &arrived));
  };

  // The first search: the copy is made or loaded in it.
  auto s = Clock::now();
  (void)similar_bridge(picked[0]);
  const double first_ms = elapsed_ms(s);
  const Resident after_first = resident_of(pid);

  struct Row {
    std::string name;
    std::function<std::vector<std::int64_t>(std::int64_t image)> call;
    const std::vector<char>* admits = nullptr;  // the filter's rows, for the exact list
    std::vector<double> ms, anchor_ms;
    std::vector<double> parsed_ms;  // bridge and MCP rows: to the client's parse of the reply done
    std::vector<double> read_kb;    // read from the disk during each call, by the host and here
    std::size_t common = 0, lists = 0, ordered = 0;
  };
  const auto mcp_similar = [&](json extra) {
    return [&app, &asset_of_image, &mcp_ids, &arrived, extra](std::int64_t image) {
      json args = {{"similar_to_asset_id", asset_of_image.at(image)}, {"limit", kTop}, {"media_type", "image"}};
      for (const auto& [k, v] : extra.items()) args[k] = v;
      return mcp_ids(app.proxy->tool("search_media", args, &arrived));
    };
  };
  // The bridge's command body itself, in this process: the search and the rows as the bridge
  // runs them, without its transport.
  search::install_gallery_search();
  Bodies bodies;
  media_listing::register_media_listing_commands(bodies);
  AppServices services;
  services.library_dir = dir;
  services.state = std::make_shared<AppState>();
  const auto& list_images = bodies.at("list_images");
  search::MediaSearchFilters in_process;
  in_process.media_type = "image";
  in_process.limit = kTop;
  std::vector<Row> rows;
  const auto add = [&](std::string name, std::function<std::vector<std::int64_t>(std::int64_t)> call,
                       const std::vector<char>* admits = nullptr) {
    Row row;
    row.name = std::move(name);
    row.call = std::move(call);
    row.admits = admits;
    rows.push_back(std::move(row));
  };
  add("find similar, bridge (list_images imageId)", similar_bridge);
  add("find similar, MCP (search_media)", mcp_similar(json::object()));
  add("find similar, in process", [&](std::int64_t image) {
                    std::vector<std::int64_t> ids;
                    for (const auto& h : search::search_similar_media(db, asset_of_image.at(image), in_process)) {
                      ids.push_back(image_of_asset.at(h.asset_id));
                    }
                    return ids;
                  });
  add("find similar, list_images body in process", [&](std::int64_t image) {
    auto rows = list_images(services, {{"folderId", folder}, {"offset", 0}, {"limit", kTop}, {"imageId", image}});
    if (!rows.ok()) throw std::runtime_error(rows.error().display_message);
    return bridge_ids(rows.value());
  });
  add("MCP, group filter", mcp_similar({{"group_id", group_uuid}}), &in_group);
  add("MCP, collection filter", mcp_similar({{"collection_id", collection_uuid}}), &in_collection);
  add("MCP, duplicates filter", mcp_similar({{"duplicates_only", true}}), &in_duplicates);
  add("MCP, folder filter", mcp_similar({{"source_id", source}}));
  add("MCP, date range", mcp_similar({{"captured_from", from_date}, {"captured_to", to_date}}), &in_dates);
  // Warm every path once.
  for (auto& row : rows) (void)row.call(picked[0]);
  for (int r = 0; r < o.runs; ++r) {
    const std::int64_t image = picked[static_cast<std::size_t>(r)];
    for (auto& row : rows) {
      (void)anchor_scan(image, row.anchor_ms);
      const auto exact = exact_order(m, vector_of(image),
                                     blas_nearest(m, vector_of(image), image, kTop + 32, row.admits, scratch),
                                     asset_of_image, kTop);
      arrived = -1;
      const double read_before = storage_reads(std::to_string(pid)) + storage_reads("self");
      s = Clock::now();
      const auto got = row.call(image);
      const double took = elapsed_ms(s);
      row.read_kb.push_back((storage_reads(std::to_string(pid)) + storage_reads("self") - read_before) / 1024);
      row.ms.push_back(arrived >= 0 ? arrived : took);
      if (arrived >= 0) row.parsed_ms.push_back(took);
      const auto a = agreement(got, exact);
      row.common += a.common;
      row.ordered += a.same_order;
      ++row.lists;
    }
  }
  // What the two transports cost by themselves, in the same run: a bridge command that reads
  // nothing, and an MCP ping through the same proxy.
  std::vector<double> bridge_only, mcp_only;
  for (int r = 0; r < o.runs; ++r) {
    double ms = 0;
    (void)app.bridge("get_queue_status", json::object(), &ms);
    bridge_only.push_back(ms);
    (void)app.proxy->call("ping", nullptr, &ms);
    mcp_only.push_back(ms);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) fmt::print("load average: {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  fmt::print("first find similar after start (bridge): {:.1f} ms; get_queue_status through the bridge {:.2f} ms, "
             "an MCP ping {:.2f} ms (medians)\n\n",
             first_ms, at(bridge_only, 0.5), at(mcp_only, 0.5));
  fmt::print("{:<44} {:>10} {:>10} {:>12} {:>10} {:>12} {:>34} {:>18}\n", "row (96 of the library)", "median ms",
             "max ms", "anchor ms", "/ anchor", "/ unfiltered", "top-96 overlap", "disk KB median/max");
  const double unfiltered = at(rows[1].ms, 0.5);
  for (const auto& row : rows) {
    const double median = at(row.ms, 0.5), anchor = at(row.anchor_ms, 0.5);
    fmt::print("{:<44} {:>10.2f} {:>10.2f} {:>12.2f} {:>9.2f}x {:>11.2f}x {:>8.2f} of 96, {:>2}/{} same order "
               "{:>12.0f}/{:.0f}\n",
               row.name, median, at(row.ms, 1), anchor, median / anchor,
               row.admits || row.name.starts_with("MCP,") ? median / unfiltered : 1.0,
               static_cast<double>(row.common) / static_cast<double>(row.lists), row.ordered, row.lists,
               at(row.read_kb, 0.5), at(row.read_kb, 1));
  }
  fmt::print("(bridge and MCP rows: to the whole reply; with the client's parse of it, as the page or an assistant "
             "would parse:)\n");
  const double unfiltered_parsed = at(rows[1].parsed_ms, 0.5);
  for (const auto& row : rows) {
    if (row.parsed_ms.empty()) continue;
    const double median = at(row.parsed_ms, 0.5), anchor = at(row.anchor_ms, 0.5);
    fmt::print("{:<44} {:>10.2f} {:>10.2f} {:>12.2f} {:>9.2f}x {:>11.2f}x   with the client's parse\n", row.name, median,
               at(row.parsed_ms, 1), anchor, median / anchor,
               row.admits || row.name.starts_with("MCP,") ? median / unfiltered_parsed : 1.0);
  }

  // Gallery pages: 50 offsets from the first page to the last, in rounds.
  const std::int64_t last = static_cast<std::int64_t>(m.ids.size()) - 96;
  // A page whose rows the kernel's cache had let go waits for the disk, and one whose memory the
  // host faults in afresh waits for the kernel: the slowest call is shown with what it read and the
  // faults it took, and beside it the slowest of the calls that read nothing.
  struct Pages {
    std::vector<double> ms, cached_ms;
    std::vector<double> faults;
    double slowest = -1, slowest_kb = 0, slowest_faults = 0;
    void add(double took, double kb, double faulted) {
      ms.push_back(took);
      faults.push_back(faulted);
      if (kb == 0) cached_ms.push_back(took);
      if (took > slowest) {
        slowest = took;
        slowest_kb = kb;
        slowest_faults = faulted;
      }
    }
    std::string line() const {
      return fmt::format("median {:.2f} ms, max {:.2f} ms (read {:.0f} KB from the disk, {:.0f} page faults); {} of "
                         "{} read nothing, their max {:.2f} ms; page faults a call median {:.0f}, max {:.0f}",
                         at(ms, 0.5), at(ms, 1), slowest_kb, slowest_faults, cached_ms.size(), ms.size(),
                         cached_ms.empty() ? 0.0 : at(cached_ms, 1), at(faults, 0.5), at(faults, 1));
    }
  };
  Pages all;
  fmt::print("\nlist_images pages of 96 through the bridge, 50 offsets from 0 to {} a round:\n", last);
  for (int round = 0; round < o.rounds; ++round) {
    Pages pages;
    for (int k = 0; k < 50; ++k) {
      const std::int64_t offset = k == 49 ? last : last * k / 49 / 96 * 96;
      const double read_before = storage_reads(std::to_string(pid)) + storage_reads("self");
      const double faults_before = page_faults(std::to_string(pid));
      s = Clock::now();
      const auto reply = app.bridge("list_images", {{"folderId", folder}, {"offset", offset}, {"limit", 96}});
      const double took = elapsed_ms(s);
      const double kb = (storage_reads(std::to_string(pid)) + storage_reads("self") - read_before) / 1024;
      const double faulted = page_faults(std::to_string(pid)) - faults_before;
      pages.add(took, kb, faulted);
      all.add(took, kb, faulted);
      if (reply.size() != 96 && offset + 96 <= static_cast<std::int64_t>(m.ids.size())) {
        throw std::runtime_error("a page came back short");
      }
    }
    if (round < 3 || round + 1 == o.rounds) fmt::print("  round {:>2}: {}\n", round + 1, pages.line());
  }
  fmt::print("  all {} pages: {}\n", all.ms.size(), all.line());
  const Resident after_pages = resident_of(pid);
  fmt::print("\nthe application's resident memory (MB): idle {:.0f} (anon {:.0f}, file {:.0f}); after the first search "
             "{:.0f} (+{:.0f}; anon +{:.0f}, file +{:.0f}); after {} gallery pages {:.0f} (+{:.0f}; anon +{:.0f}, file "
             "+{:.0f})\n",
             idle.rss, idle.anon, idle.file, after_first.rss, after_first.rss - idle.rss, after_first.anon - idle.anon,
             after_first.file - idle.file, all.ms.size(), after_pages.rss, after_pages.rss - idle.rss,
             after_pages.anon - idle.anon, after_pages.file - idle.file);
  return 0;
}
