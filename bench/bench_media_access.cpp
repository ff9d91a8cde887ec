// Media access costs: one gallery page of 96 from a folder of 100,000 images (with the query
// plan of the browse statement printed once), and serving a 1 GiB file through the asset
// answer and the chunked reader, whose peak memory must not grow with the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "library/db.h"
#include "media/media_content.h"
#include "media/media_listing.h"
#include "media/media_schemes.h"
#include "support/paths.h"

namespace kestrova {
namespace {
namespace fs = std::filesystem;

constexpr int kRows = 100'000;

struct BigFolder {
  test::TempDir dir{"kestrova-bench-media"};
  fs::path library = dir.path() / "library";
  std::int64_t folder_id = 0;

  BigFolder() {
    fs::create_directories(library);
    auto opened = db::open_library_database(library);
    if (!opened.ok()) throw std::runtime_error(opened.error().display_message);
    db::Db conn = std::move(opened.value());
    conn.execute("INSERT INTO folders (path) VALUES (?1)", (dir.path() / "photos").string());
    folder_id = conn.last_insert_rowid();
    db::Transaction tx(conn);
    auto insert = conn.prepare(
        "INSERT INTO images (path, folder_id, hash, image_created_at, image_modified_at) VALUES (?1, ?2, 'h', ?3, ?3)");
    for (int i = 0; i < kRows; ++i) {
      // Capture times out of insertion order, as a scan of a real folder gives them.
      std::int64_t t = 1'600'000'000 + static_cast<std::int64_t>((i * 7919L) % kRows) * 60;
      insert.bind_all(fmt::format("{}/photos/img_{:06}.jpg", dir.path().string(), i), folder_id, t).run();
    }
    tx.commit();
    conn.execute_batch("ANALYZE");
  }

  void print_plan(const char* title) {
    auto conn = db::open_database_reader(library / "data.db");
    media_listing::MediaQuery query;
    query.media_type = "image";
    query.source_id = *conn.query_text("SELECT source_uuid FROM folders WHERE id = ?1", folder_id);
    query.limit = 96;
    std::string sql = media_listing::browse_media_sql(query);
    auto plan = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    plan.bind(1, query.source_id).bind(2, query.media_type).bind_null(3).bind_null(4).bind(5, 96).bind(6, 0);
    std::printf("%s\n  %s\n", title, sql.c_str());
    while (plan.step()) std::printf("  %s\n", plan.column_text(3).c_str());
    std::fflush(stdout);
  }
};

BigFolder& big_folder() {
  static auto* folder = new BigFolder();
  return *folder;
}

void run_page(benchmark::State& state, BigFolder& folder) {
  const std::int64_t offset = state.range(0);
  // Another connection stays open, as the running application's do, so a close does not
  // checkpoint and remove the WAL each time.
  auto keeper = db::open_library_database(folder.library);
  for (auto _ : state) {
    auto page = media_listing::list_images_simple(folder.library, folder.folder_id, offset, 96, std::nullopt,
                                                  std::nullopt, std::nullopt);
    if (!page.ok() || page.value().size() != 96) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}

// The whole command path: open, browse, 96 point projections, close.
void BM_ListImagesPage96(benchmark::State& state) {
  static bool printed = false;
  if (!printed) {
    big_folder().print_plan("browse plan:");
    printed = true;
  }
  run_page(state, big_folder());
}
BENCHMARK(BM_ListImagesPage96)->Arg(0)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The same command continuing a scroll: the page before (untimed), then the page at the
// offset, which starts from the last key of the page before. Anchor: BM_ListImagesPage96 at
// the same offset (the page served by walking the offset).
void BM_ListImagesPage96Continuing(benchmark::State& state) {
  BigFolder& folder = big_folder();
  const std::int64_t offset = state.range(0);
  auto keeper = db::open_library_database(folder.library);
  for (auto _ : state) {
    state.PauseTiming();
    auto before = media_listing::list_images_simple(folder.library, folder.folder_id, offset - 96, 96, std::nullopt,
                                                    std::nullopt, std::nullopt);
    state.ResumeTiming();
    auto page = media_listing::list_images_simple(folder.library, folder.folder_id, offset, 96, std::nullopt,
                                                  std::nullopt, std::nullopt);
    if (!before.ok() || !page.ok() || page.value().size() != 96) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListImagesPage96Continuing)->Arg(96)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The same steps as list_images_simple with the connection's memory map switched off (not what
// the application does): on a virtual machine whose page faults are dear, a new connection pays
// for every page it first touches through the map, and reading the same pages through the page
// cache is cheaper. Measured to show what that connection setting costs a gallery page.
void BM_ListImagesPage96WithoutMemoryMap(benchmark::State& state) {
  BigFolder& folder = big_folder();
  auto keeper = db::open_library_database(folder.library);
  for (auto _ : state) {
    auto opened = db::open_library_database(folder.library);
    db::Db conn = std::move(opened.value());
    conn.execute_batch("PRAGMA mmap_size = 0");
    auto query = media_listing::gallery_media_query(conn, folder.folder_id, "image", state.range(0), 96, std::nullopt,
                                                    std::nullopt, std::nullopt);
    std::vector<ImageRecord> page;
    {
      db::Transaction snapshot(conn, db::TransactionKind::Deferred);
      page = media_listing::project_image_rows(conn, folder.library, media_listing::browse_media_rows(conn, query));
      snapshot.commit();
    }
    if (page.size() != 96 || !db::close_database(std::move(conn)).ok()) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListImagesPage96WithoutMemoryMap)->Arg(0)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The parts of one page: opening the library (0), the browse statement (1) and the 96 point
// projections (2) on a warm connection, and each of them on a new connection (3, 4; 5 is the
// first touch of the vector table alone).
void BM_PageParts(benchmark::State& state) {
  BigFolder& folder = big_folder();
  auto opened = db::open_library_database(folder.library);
  db::Db conn = std::move(opened.value());
  auto query = media_listing::gallery_media_query(conn, folder.folder_id, "image", 0, 96, std::nullopt, std::nullopt,
                                                  std::nullopt);
  auto rows = media_listing::browse_media_rows(conn, query);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: {
        auto again = db::open_library_database(folder.library);
        benchmark::DoNotOptimize(again);
        break;
      }
      case 1:
        benchmark::DoNotOptimize(media_listing::browse_media(conn, query));
        break;
      case 2:
        benchmark::DoNotOptimize(media_listing::project_image_rows(conn, folder.library, rows));
        break;
      case 3: {
        auto fresh = db::open_library_database(folder.library);
        benchmark::DoNotOptimize(media_listing::browse_media(fresh.value(), query));
        break;
      }
      case 4: {
        auto fresh = db::open_library_database(folder.library);
        benchmark::DoNotOptimize(media_listing::project_image_rows(fresh.value(), folder.library, rows));
        break;
      }
      default: {
        // The first touch of the vector table on a new connection, alone.
        auto fresh = db::open_library_database(folder.library);
        benchmark::DoNotOptimize(fresh.value().query_int64("SELECT EXISTS(SELECT 1 FROM image_embeddings WHERE id = 1)"));
      }
    }
  }
}
BENCHMARK(BM_PageParts)->ArgName("part")->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct LargeFile {
  test::TempDir dir{"kestrova-bench-asset"};
  fs::path path = dir.path() / "big.mp4";
  std::uint64_t size = 1ull << 30;
  LargeFile() {
    // Sparse: the bytes read are zeros from the page cache, but every one goes through the reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make the file");
    ::close(fd);
  }
};

void BM_ServeLargeFile(benchmark::State& state) {
  LargeFile file;
  const bool ranged = state.range(0) != 0;
  media_schemes::Request request{"GET", "asset", file.path.string(),
                                 ranged ? std::optional<std::string>("bytes=1073741724-") : std::nullopt};
  auto picked = [&](const fs::path& p) { return p == file.path; };
  long rss_before = max_rss_kib();
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto response = media_schemes::serve_file(request, picked);
    if (!response.file) state.SkipWithError("not served");
    total += media_schemes::stream_file_range(*response.file, response.offset, response.length,
                                              [](const char* data, std::size_t n) {
                                                benchmark::DoNotOptimize(data[n - 1]);
                                                return true;
                                              });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_ServeLargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
