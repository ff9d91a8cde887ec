// Local MCP service throughput and latency.
//
//   build/bin/bench_local_mcp
//
// PingThroughProxy: 1,000 pings through `kestrova --mcp` and the loopback service; reports the
// p50 and p99 round trip in microseconds.
// SearchMediaThroughProxy: a library of 100,000 images in one folder; 101 search_media browse
// pages (newest first, 20 hits, a filter on the media type) through `kestrova --mcp`; reports
// the p50 and p99 end to end in milliseconds beside the p50 of a ping over the same proxy in the
// same run (the anchor: what the proxy and the loopback hop cost by themselves).
// ReadMedia4000x3000/0: read_media of a 4000 × 3000 JPEG of noise, well over the 5 MiB inline
// budget (decoded, re-encoded and shrunk until it fits); /1: a photo-like picture within the
// budget, sent unchanged. 9 calls each; p50 in milliseconds beside the anchor of the same run:
// one plain decode of the same file.
// SearchReplyText: a search reply of 96 hits (about 90 KB), 201 times each: its result written
// straight from the hits against the document built, dumped and freed (the anchor), and the
// proxy's one-pass check of the reply line against the JSON library's own accept pass over it
// (the anchor); medians in microseconds and their ratios.
// ToolsListConcurrentClients: 32 clients each issuing tools/list on their own connection for
// KESTROVA_BENCH_SECONDS (default 3) seconds; reports requests per second, errors, and the
// threads and file descriptors left over after the service stopped (both must be 0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library/db.h"
#include "media/imaging.h"
#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"
#include "support/mcp_fixture.h"
#include "support/mcp_proxy.h"
#include "support/media_library.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrova::local_mcp;
using detail::Fd;
using detail::LineReader;

// Iterating over /proc/self/fd opens a descriptor that is itself listed. It is in the counts
// before and after alike, so it cancels out when they are subtracted.
std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Polls every 5 ms for up to 5 seconds and returns false if the service is still running then. It
// does not ask for the stop itself: `request_stop` has to come first.
bool wait_stopped(LocalMcpService& service) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!service.stopped()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sorts its own copy, so the caller's samples keep their order. The index is size × percent / 100,
// rounded down: 101 samples give index 50 for the median and 99 for p99, and 9 samples give index
// 4. The `min` keeps 100 percent inside the vector, and -1 stands for no samples at all.
double percentile(std::vector<double> values, std::size_t percent) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// Fills the library directly through SQL, closes that connection and only then starts the service
// and the proxy, so the bulk insert neither runs beside the service nor counts in the samples.
void BM_SearchMediaThroughProxy(benchmark::State& state) {
  kestrova::test::TempDir dir("kestrova-bench-mcp-search");
  kestrova::test::create_mcp_fixture_library(dir.path());
  {
    auto opened = kestrova::db::initialize_database(dir.path() / "data.db");
    if (!opened) {
      state.SkipWithError("cannot open the library");
      return;
    }
    // The recursive query yields 1 to 100,000, and one transaction covers all the rows, which
    // avoids a commit for each. Every image gets its own timestamp, 1600000000 + i, so an order by
    // date has no ties among them.
    opened->execute_batch(
        "BEGIN IMMEDIATE;"
        "INSERT INTO folders (path) VALUES ('/bench/photos');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) "
        "SELECT '/bench/photos/' || i || '.jpg', 1, 'h' || i, 1600000000 + i, 1600000000 + i FROM n;"
        "COMMIT;");
    (void)kestrova::db::close_database(std::move(opened).value());
  }
  auto service = start_local_mcp_service(dir.path());
  if (!service) {
    state.SkipWithError(service.error().full_text().c_str());
    return;
  }
  kestrova::test::McpProxyProcess proxy;
  if (!proxy.start(dir.path())) {
    state.SkipWithError("cannot start kestrova --mcp");
    return;
  }
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  std::vector<double> search_ms, ping_ms;
  std::size_t failures = 0;
  std::string reply;
  for (auto _ : state) {
    for (int i = 0; i < 101; ++i) {
      // Ids start at 2 because the ping uses 1. The offset cycles through 0, 20, … 180, so the 101
      // calls ask for ten different pages and the first of them comes up 11 times.
      json call = {{"jsonrpc", "2.0"},
                   {"id", i + 2},
                   {"method", "tools/call"},
                   {"params",
                    {{"name", "search_media"},
                     {"arguments", {{"media_type", "image"}, {"limit", 20}, {"offset", (i % 10) * 20}}}}}};
      double ms = proxy.round_trip(call.dump() + "\n", reply);
      // A tool error arrives as an ordinary reply, so the text is searched as well as the time
      // checked. Failed calls are left out of the samples, so the percentiles have to be read
      // together with `failures`.
      if (ms < 0 || reply.find("\"isError\"") != std::string::npos || reply.find("\"results\"") == std::string::npos) {
        ++failures;
      } else {
        search_ms.push_back(ms);
      }
      // One ping follows each search, so both sets of samples are spread over the same stretch of
      // time and meet the same load on the machine.
      double anchor = proxy.round_trip(ping, reply);
      if (anchor >= 0) ping_ms.push_back(anchor);
    }
  }
  state.counters["search_p50_ms"] = percentile(search_ms, 50);
  state.counters["search_p99_ms"] = percentile(search_ms, 99);
  state.counters["anchor_ping_p50_ms"] = percentile(ping_ms, 50);
  state.counters["failures"] = static_cast<double>(failures);
  (*service)->request_stop();
  wait_stopped(**service);
}
// The body collects its own samples, so a single iteration is enough. With the count left open,
// the benchmark library could call the function several times to settle on one, and each call
// would build the 100,000 rows again.
BENCHMARK(BM_SearchMediaThroughProxy)->Iterations(1)->Unit(benchmark::kMillisecond);

// Calls the tool function directly, with no service or proxy between, and after each call decodes
// the same JPEG from memory as the anchor.
void BM_ReadMedia4000x3000(benchmark::State& state) {
  kestrova::test::MediaLibrary lib;
  const auto folder = lib.add_folder(lib.media_dir());
  const auto photo = lib.media_dir() / "large.jpg";
  if (state.range(0) == 0) {
    kestrova::test::write_jpeg(photo, kestrova::test::noise_image(4000, 3000, 3), 92);
  } else {
    // Smooth gradients with a little grain: a camera photo's size, inside the inline budget.
    kestrova::imaging::Image image = kestrova::test::noise_image(4000, 3000, 3);
    for (std::uint32_t y = 0; y < 3000; ++y) {
      for (std::uint32_t x = 0; x < 4000; ++x) {
        std::uint8_t* px = &image.pixels[(std::size_t{y} * 4000 + x) * 3];
        // The noise is cut down to 0 to 7 and laid over the ramp: at x = 2000 the ramp is 127, so
        // red falls between 127 and 134. Grain this small compresses far better than the full
        // noise of the other case.
        px[0] = static_cast<std::uint8_t>(x * 255 / 4000 + px[0] % 8);
        px[1] = static_cast<std::uint8_t>(y * 255 / 3000 + px[1] % 8);
        px[2] = static_cast<std::uint8_t>((x + y) * 255 / 7000 + px[2] % 8);
      }
    }
    kestrova::test::write_jpeg(photo, image, 92);
  }
  const std::string asset = lib.asset_of_image(lib.add_image(folder, photo.string(), 1, 1));
  const auto database = lib.library_dir() / "data.db";
  // The file is loaded once, ahead of the loop, so the anchor times the decoding alone and no file
  // access.
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(photo));
  {
    FILE* file = std::fopen(photo.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      state.SkipWithError("cannot read the photo");
      if (file) std::fclose(file);
      return;
    }
    std::fclose(file);
  }
  std::vector<double> read_ms, decode_ms;
  std::size_t failures = 0;
  std::string kind;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto result = read_media_tool(database, json{{"asset_id", asset}});
      read_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!result || result->contains("isError")) {
        ++failures;
      } else {
        // Keeps the kind of the last successful call. It stays empty if every call failed, and
        // `adapted` is then 0.
        kind = (*result)["structuredContent"]["content_kind"];
      }
      start = std::chrono::steady_clock::now();
      kestrova::imaging::Image image;
      std::string error;
      if (!kestrova::imaging::decode_jpeg(bytes.data(), bytes.size(), image, error)) ++failures;
      decode_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["read_p50_ms"] = percentile(read_ms, 50);
  state.counters["anchor_decode_p50_ms"] = percentile(decode_ms, 50);
  state.counters["file_mib"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  // Shows which path the run really took: 1 is expected for the noise and 0 for the photo-like
  // picture. Another value means the file landed on the other side of the budget.
  state.counters["adapted"] = kind == "adapted_image" ? 1 : 0;
  state.counters["failures"] = static_cast<double>(failures);
}
// 0: noise, far over the inline budget (the adaptation path); 1: a photo-like picture sent as it is.
BENCHMARK(BM_ReadMedia4000x3000)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Times four pieces of work on one synthetic reply, without a service or a library: building the
// document, writing the text directly, the JSON library's accept pass and the strict check.
void BM_SearchReplyText(benchmark::State& state) {
  std::vector<kestrova::search::MediaSearchResult> hits;
  for (int i = 0; i < 96; ++i) {
    kestrova::search::MediaSearchResult r;
    // The multiplier spreads the ids while keeping them distinct and repeatable: i = 2 gives
    // 00003dde-0000-4000-8000-000000000002.
    r.asset_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 7919, i);
    r.media_type = "image";
    r.filename = fmt::format("IMG_{:05}.jpg", i);
    // The accented directory name puts multi-byte UTF-8 into every hit, so the writer and the
    // checker are also measured on text that is not plain ASCII.
    r.locator = "/home/someone/Pictures/2024/Été/" + r.filename;
    r.open_uri = "kestrova://asset/" + r.asset_id;
    r.captured_at = std::to_string(1700000000 + i);
    r.distance = 0.81234567 + i / 1000.0;
    r.available = true;
    r.availability = "local_device";
    r.device = {"a1b2c3d4-device", "This computer", "linux", 1700000000};
    r.source = {"5e6f-source", "Pictures", "folder"};
    hits.push_back(std::move(r));
  }
  std::string text = "Found 96 matching media items in this device's local index.";
  for (const auto& h : hits) text += "\n1. asset_id=" + h.asset_id + " filename=" + h.filename + " locator=" + h.locator;
  const json filters = {{"limit", 96}, {"media_type", "image"}, {"similar_to_asset_id", hits[0].asset_id}};
  // The slow way and the reference for the text: a complete JSON tree, serialised at the end. The
  // tree is local, so freeing it falls inside the timing.
  const auto document = [&] {
    json content = json::array({json{{"text", text}, {"type", "text"}}});
    json results = json::array();
    for (const auto& h : hits) {
      content.push_back(asset_resource_link(h));
      results.push_back(kestrova::search::media_search_result_json(h));
    }
    json structured = {{"coverage_warning", "Search is limited"}, {"requested_filters", filters},
                       {"results", std::move(results)}, {"search_backend", "local"}};
    return compact_json(json{{"content", std::move(content)}, {"structuredContent", std::move(structured)}});
  };
  // The two lists hold members that are already serialised, those that stand before `results` and
  // those after it. Their order has to match the document's, coverage_warning, requested_filters,
  // results, search_backend, or the comparison below fails.
  const auto written = [&] {
    return hits_result_text(text, hits, {},
                            {{"coverage_warning", compact_json("Search is limited")},
                             {"requested_filters", compact_json(filters)}},
                            {{"search_backend", compact_json("local")}});
  };
  const std::string reply = "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + written() + "}";
  // The two texts must agree byte for byte before anything is timed, since a ratio between
  // different outputs would mean nothing.
  if (reply != "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":" + document() + "}") {
    state.SkipWithError("the written reply differs from the document's");
    return;
  }
  // Returns the median of 201 runs, the sample at index 100 after sorting. What `work` returns is
  // a temporary that dies before the clock is read again, so its release is timed too.
  const auto timed = [](auto&& work) {
    std::vector<double> micros;
    for (int i = 0; i < 201; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(work());
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return percentile(micros, 50);
  };
  for (auto _ : state) {
    const double built = timed(document), wrote = timed(written);
    // `accept` only validates and builds no document, so the strict check is compared with a pass
    // that does a similar job.
    const double accepted = timed([&] { return json::accept(reply); });
    const double checked = timed([&] { return detail::is_strict_json(reply); });
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
    state.counters["document_us"] = built;
    state.counters["written_us"] = wrote;
    // Below 1 the direct writing is the faster of the two; `check_ratio` reads the same way for
    // the strict check.
    state.counters["written_ratio"] = wrote / built;
    state.counters["accept_us"] = accepted;
    state.counters["check_us"] = checked;
    state.counters["check_ratio"] = checked / accepted;
  }
}
BENCHMARK(BM_SearchReplyText)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends the pings one after another over a single proxy, so each figure is the latency of a lone
// request and not of a loaded service.
void BM_PingThroughProxy(benchmark::State& state) {
  kestrova::test::TempDir dir("kestrova-bench-mcp");
  kestrova::test::create_mcp_fixture_library(dir.path());
  auto service = start_local_mcp_service(dir.path());
  if (!service) {
    state.SkipWithError(service.error().full_text().c_str());
    return;
  }

  kestrova::test::McpProxyProcess proxy;
  if (!proxy.start(dir.path())) {
    state.SkipWithError("cannot start kestrova --mcp");
    return;
  }
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  std::vector<double> micros;
  std::size_t failures = 0;
  std::string line;
  for (auto _ : state) {
    // Each iteration starts with an empty list, so the percentiles would describe the last one
    // only, while `failures` adds up over all of them.
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      const double ms = proxy.round_trip(ping, line);
      // The whole line is compared, with its key order and final newline, so a reply that differs
      // in any byte counts as a failure and gives no sample.
      if (ms < 0 || line != "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n") {
        ++failures;
        continue;
      }
      micros.push_back(ms * 1000.0);
    }
  }
  // With all 1,000 samples present, p50 is the value at index 500 and p99 the one at 990. If no
  // ping succeeded, both counters are left out.
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["failures"] = static_cast<double>(failures);
  (*service)->request_stop();
  wait_stopped(**service);
}
BENCHMARK(BM_PingThroughProxy)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ToolsListConcurrentClients(benchmark::State& state) {
  // An unset variable gives 3. `atoi` turns text that is not a number into 0, which the clamp
  // raises to 1, and 500 would be cut to 60.
  const int seconds = [] {
    const char* configured = std::getenv("KESTROVA_BENCH_SECONDS");
    int value = configured ? std::atoi(configured) : 3;
    return std::clamp(value, 1, 60);
  }();
  constexpr int kClients = 32;
  kestrova::test::TempDir dir("kestrova-bench-mcp-list");
  kestrova::test::create_mcp_fixture_library(dir.path());
  // Both baselines are taken after the library is created and before the service starts, so the
  // differences at the end cover the service and the clients but not the setup.
  const std::size_t threads_before = count_entries("/proc/self/task");
  const std::size_t fds_before = count_entries("/proc/self/fd");

  auto service = start_local_mcp_service(dir.path());
  if (!service) {
    state.SkipWithError(service.error().full_text().c_str());
    return;
  }
  const std::uint16_t port = (*service)->port();
  // This connection bypasses the proxy, so the request carries the service's token and wraps the
  // JSON-RPC message itself. The string is built once and the client threads only read it.
  const std::string request =
      "{\"token\":\"" + (*service)->token() + "\",\"message\":{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}}\n";

  std::atomic<std::uint64_t> requests{0}, errors{0};
  double elapsed = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // The captures are references to locals of this function, which is sound because the threads
      // are joined before any of them goes out of scope. A client that cannot connect counts one
      // error and ends.
      clients.emplace_back([&] {
        auto connection = detail::connect_loopback(port, 1000ms);
        if (!connection) {
          ++errors;
          return;
        }
        LineReader reader(connection->get());
        // The deadline is checked only between requests, so one already sent is still waited for.
        // Each client sends its next request after the reply to the last, which keeps at most 32
        // in flight.
        while (std::chrono::steady_clock::now() < deadline) {
          std::string line;
          int error = 0;
          // `rfind` with position 0 tests only the start of the line, so the reply must open with
          // this exact text, while the tool list after it is not compared.
          if (!detail::send_all(connection->get(), request) ||
              reader.read_line(line, SIZE_MAX, error) != LineReader::Status::Line ||
              line.rfind("{\"response\":{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[", 0) != 0) {
            // After a failed send, read or comparison the client gives up its connection, so it
            // adds at most one error and sends nothing for the rest of the run.
            ++errors;
            return;
          }
          ++requests;
        }
      });
    }
    for (auto& client : clients) client.join();
    // Measured after the joins, so it includes the last replies that came in past the deadline;
    // the rate is divided by this time and not by the configured seconds.
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (*service)->request_stop();
  const bool stopped = wait_stopped(**service);
  // Gives up this function's hold on the service before the leftovers are counted, so that what it
  // still keeps open through this pointer is not taken for a leak.
  service->reset();
  // Detached connection threads run a few instructions after their count drops; on a loaded
  // machine give them up to two seconds before calling what is left a leak.
  const auto settle = std::chrono::steady_clock::now() + 2s;
  while (count_entries("/proc/self/task") > threads_before && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(10ms);
  }
  state.counters["requests_per_s"] = static_cast<double>(requests.load()) / elapsed;
  state.counters["requests"] = static_cast<double>(requests.load());
  state.counters["errors"] = static_cast<double>(errors.load());
  state.counters["stopped"] = stopped ? 1 : 0;
  // Both counts become doubles before the subtraction: if fewer threads are left than at the
  // start, the result is a small negative number, where unsigned arithmetic would wrap to a huge
  // one.
  state.counters["leaked_threads"] =
      static_cast<double>(count_entries("/proc/self/task")) - static_cast<double>(threads_before);
  state.counters["leaked_fds"] = static_cast<double>(count_entries("/proc/self/fd")) - static_cast<double>(fds_before);
}
// Real time is reported because the main thread spends the run blocked in `join`, and its own CPU
// time would say almost nothing.
BENCHMARK(BM_ToolsListConcurrentClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
