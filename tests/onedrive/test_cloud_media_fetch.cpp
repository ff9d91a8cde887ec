// Fetching OneDrive media: previews made 1600-px JPEGs and served again from the cache, originals
// kept or not by the source's policy, the stream copy's limits, and the faults of a download, after
// which no row and no transient file may remain.
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "cloud_media_fixture.h"
#include "cloud/network.h"
#include "media/imaging.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace onedrive;

std::string png(std::uint32_t width, std::uint32_t height) {
  imaging::Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 90)};
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(imaging::encode_png(image, out, error)) << error;
  return std::string(out.begin(), out.end());
}

std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& bytes) {
  std::uint32_t w = 0, h = 0;
  imaging::jpeg_dimensions(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), w, h);
  return {w, h};
}

using CloudFetchTest = test::CloudMediaFixture;

TEST(CloudMediaNames, ExtensionsAndCacheNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"clip.MOV", "MOV"},    {"photo.jpeg~", "media"}, {"a.abcdefghij", "media"}, {"a.abcdefghi", "abcdefghi"},
      {"noext", "media"},     {"a.", "media"},          {"a.tar.gz", "gz"},        {"é.jpé", "media"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(cloud_media_extension(name), ext) << name;
  const std::string name = cloud_media_cache_name("a1", "preview", "fp", "jpg");
  EXPECT_EQ(name.size(), 64u + 4u);
  EXPECT_NE(name, cloud_media_cache_name("a1", "preview", "fp2", "jpg"));
  EXPECT_NE(name, cloud_media_cache_name("a1", "original", "fp", "jpg"));
  EXPECT_EQ(cloud_media_cache_name("a", "b", "c", "x"), "ea7fb08b7a2dc4619ffb7c7bb38d95a2047935fa165d71b12efd3852a2e6d0cc.x");  // sha256 of "a\nb\nc"
}

TEST(CloudMediaCopy, LimitsAndAnnouncedLengths) {
  struct Case {
    const char* what;
    std::uint64_t body;
    std::optional<std::uint64_t> total;
    std::uint64_t limit;
    const char* error;  // nullptr: copied
  } cases[] = {
      {"no length, up to the limit", 1000, std::nullopt, 1000, nullptr},
      {"no length, one byte over", 1001, std::nullopt, 1000, "Cloud media exceeds the download limit"},
      {"announced exactly", 1000, 1000, 1000, nullptr},
      {"fewer than announced", 999, 1000, 1000, "Cloud media download is incomplete"},
      {"more than announced", 1001, 1000, 1000, "Cloud media exceeds the download limit"},
      {"empty", 0, std::nullopt, 1000, "Cloud media download is incomplete"},
  };
  for (const auto& c : cases) {
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> reports;
    auto body = [&](char* out, std::size_t size) -> Outcome<std::size_t> {
      const std::size_t n = std::min<std::uint64_t>(size, std::min<std::uint64_t>(c.body - offset, 300));
      std::fill(out, out + n, 'z');
      offset += n;
      return n;
    };
    FILE* file = std::tmpfile();
    auto copied = copy_cloud_media_stream(body, fileno(file), c.total, c.limit,
                                          [&](std::uint64_t done, std::optional<std::uint64_t>) -> Outcome<void> {
                                            reports.push_back(done);
                                            return {};
                                          });
    std::fclose(file);
    if (c.error) {
      ASSERT_FALSE(copied.ok()) << c.what;
      EXPECT_EQ(copied.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(copied.ok()) << c.what;
      EXPECT_EQ(copied.value(), c.body);
      EXPECT_EQ(reports.front(), 0u);
      EXPECT_EQ(reports.back(), c.body);
    }
  }
  // A failing progress call aborts the copy with its own error.
  FILE* sink = std::tmpfile();
  auto aborted = copy_cloud_media_stream([](char*, std::size_t) -> Outcome<std::size_t> { return std::size_t{1}; }, fileno(sink),
                                         std::nullopt, 10, [](std::uint64_t done, std::optional<std::uint64_t>) -> Outcome<void> {
                                           if (done >= 1) return ContextError("Video download was cancelled");
                                           return {};
                                         });
  std::fclose(sink);
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message(), "Video download was cancelled");
  EXPECT_EQ(parse_content_length(std::string("+12")), 12u);
  for (const char* bad : {"", "+", "-1", "1x", "18446744073709551616"}) EXPECT_FALSE(parse_content_length(std::string(bad))) << bad;
}

// A body of many windows, handed over in the uneven pieces a network gives, arrives whole and in
// order; what the copy wrote does not stay behind in the page cache beyond the 64 MiB the writer
// may run ahead of the writeback (and the windows in flight).
TEST(CloudMediaCopy, ALargeBodyArrivesWholeAndLeavesTheCacheAlone) {
  constexpr std::uint64_t kSize = (160ull << 20) + 12345;
  std::uint64_t offset = 0;
  std::size_t piece = 0;
  auto body = [&](char* out, std::size_t size) -> Outcome<std::size_t> {
    const std::size_t sizes[] = {16384, 100000, 1, 262144, 7};
    const std::size_t n = std::min<std::uint64_t>({size, kSize - offset, sizes[piece++ % 5]});
    fake_cloud::generated_media_bytes(offset, out, n);
    offset += n;
    return n;
  };
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  std::uint64_t last_report = 0;
  auto copied = copy_cloud_media_stream(body, fd, kSize, kSize, [&](std::uint64_t done, std::optional<std::uint64_t>) -> Outcome<void> {
    last_report = done;
    return {};
  });
  ASSERT_TRUE(copied.ok()) << copied.error().full_text();
  EXPECT_EQ(copied.value(), kSize);
  EXPECT_EQ(last_report, kSize);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);

  // Before the check below reads the file back in.
  struct statfs where {};
  ASSERT_EQ(::fstatfs(fd, &where), 0);
  if (where.f_type != TMPFS_MAGIC) {  // tmpfs pages are the file itself and cannot be dropped
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::vector<unsigned char> resident((kSize + 4095) / 4096);
    ASSERT_EQ(::mincore(map, kSize, resident.data()), 0);
    const auto in_cache = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
    EXPECT_LT(static_cast<std::uint64_t>(in_cache) * 4096, 96ull << 20) << "of " << kSize << " bytes";
    ::munmap(map, kSize);
  }

  std::string expected(1 << 20, '\0'), actual(1 << 20, '\0');
  for (std::uint64_t at = 0; at < kSize; at += expected.size()) {
    const std::size_t n = std::min<std::uint64_t>(expected.size(), kSize - at);
    fake_cloud::generated_media_bytes(at, expected.data(), n);
    ASSERT_EQ(::pread(fd, actual.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    ASSERT_EQ(std::memcmp(expected.data(), actual.data(), n), 0) << "at " << at;
  }
  std::fclose(file);
}

TEST_F(CloudFetchTest, PreviewsAreStored1600PixelJpegsAndServedAgainFromTheCache) {
  add_source({{"p1", "a.png"}, {"p2", "b.png"}});
  serve("p1", "preview", png(800, 600));
  serve("p2", "preview", png(4000, 1000));

  auto first = fetch_cloud_media(library(), "p1", "preview", ignore_progress);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(jpeg_size(test::read_all(first->path())), std::make_pair(1600u, 1200u));
  auto wide = fetch_cloud_media(library(), "p2", "preview", ignore_progress);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(jpeg_size(test::read_all(wide->path())), std::make_pair(1600u, 400u));

  auto db = open();
  const auto cache_path = db.query_text("SELECT path FROM cloud_media_cache WHERE asset_id='p1' AND variant='preview'");
  ASSERT_TRUE(cache_path);
  EXPECT_EQ(fs::path(*cache_path).filename(), cloud_media_cache_name("p1", "preview", "fp-p1", "jpg"));
  db.execute("UPDATE cloud_media_cache SET last_used=1");
  auto second = fetch_cloud_media(library(), "p1", "preview", ignore_progress);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->path(), first->path());
  EXPECT_EQ(content_requests("p1"), 1u);
  EXPECT_GT(db.query_int64("SELECT last_used FROM cloud_media_cache WHERE asset_id='p1'").value_or(0), 1);
  EXPECT_EQ(media_files_in_use(*cache_path), 2u);

  // New content gets a new file; the old one goes.
  change_fingerprint("p1", "fp-new");
  auto third = fetch_cloud_media(library(), "p1", "preview", ignore_progress);
  ASSERT_TRUE(third.ok()) << third.error().full_text();
  EXPECT_EQ(content_requests("p1"), 2u);
  EXPECT_FALSE(fs::exists(*cache_path));
  EXPECT_EQ(test::read_all(first->path()).substr(0, 2), "\xFF\xD8");  // the earlier readers keep their links
}

// A hit takes no download slot: it does not queue behind the pair's asset lock (held by a
// download, or by other hits), only behind a commit or an eviction of its source.
TEST_F(CloudFetchTest, AHitWaitsForItsSourcesCommitsButNotForTheDownloadSlot) {
  using namespace std::chrono_literals;
  const std::string source = add_source({{"h1", "h.jpg"}});
  serve("h1", "preview", png(800, 600));
  ASSERT_TRUE(fetch_cloud_media(library(), "h1", "preview", ignore_progress).ok());
  auto hit = [&] {
    return std::async(std::launch::async, [&] { return fetch_cloud_media(library(), "h1", "preview", ignore_progress).ok(); });
  };
  {
    auto slot = named_lock("asset:h1:preview");
    std::lock_guard downloading(*slot);
    auto served = hit();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served.get());
  }
  {
    auto policy = named_lock("policy:" + source);
    std::unique_lock committing(*policy);
    auto served = hit();
    EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
    committing.unlock();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served.get());
  }
  EXPECT_EQ(content_requests("h1"), 1u);
}

TEST_F(CloudFetchTest, OriginalsFollowTheSourcePolicy) {
  const std::string source = add_source({{"o1", "a.jpg"}, {"o2", "big.jpg"}});
  serve("o1", "original", "original-bytes");
  serve("o2", "original", std::string(5000, 'b'));

  // Not retained: downloaded every time into a transient file that goes with the lease.
  {
    auto lease = fetch_cloud_media(library(), "o1", "original", ignore_progress);
    ASSERT_TRUE(lease.ok()) << lease.error().full_text();
    EXPECT_EQ(test::read_all(lease->path()), "original-bytes");
    EXPECT_EQ(transients().size(), 1u);
  }
  EXPECT_TRUE(transients().empty());
  ASSERT_TRUE(fetch_cloud_media(library(), "o1", "original", ignore_progress).ok());
  EXPECT_EQ(content_requests("o1"), 2u);
  EXPECT_EQ(rows(), 0);

  // Retained: cached once; an original above the limit is served but not kept.
  retain(source, true, 1000);
  ASSERT_TRUE(fetch_cloud_media(library(), "o1", "original", ignore_progress).ok());
  ASSERT_TRUE(fetch_cloud_media(library(), "o1", "original", ignore_progress).ok());
  EXPECT_EQ(content_requests("o1"), 3u);
  {
    auto big = fetch_cloud_media(library(), "o2", "original", ignore_progress);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(test::read_all(big->path()).size(), 5000u);
  }
  EXPECT_EQ(rows("variant='original'"), 1);
  EXPECT_TRUE(transients().empty());
  EXPECT_EQ(fetch_error("o1", "thumbnail"), "Invalid media variant");
  EXPECT_EQ(fetch_error("o1", "playback"), "Select a video for playback");
  EXPECT_EQ(fetch_error("missing", "preview"), "Cloud media is not in this active library");
}

TEST_F(CloudFetchTest, APlaybackFetchReusesARetainedOriginal) {
  const std::string source = add_source({{"v1", "clip.MOV", "video"}});
  retain(source, true, 1 << 30);
  serve("v1", "original", test::generated(300000));
  ASSERT_TRUE(fetch_cloud_media(library(), "v1", "original", ignore_progress).ok());
  auto playback = fetch_cloud_media(library(), "v1", "playback", ignore_progress);
  ASSERT_TRUE(playback.ok()) << playback.error().full_text();
  EXPECT_EQ(content_requests("v1"), 1u);
  EXPECT_EQ(playback->path().extension(), ".MOV");
  EXPECT_EQ(test::read_all(playback->path()), test::generated(300000));
}

// Every fault leaves the cache as it was: no row, no transient file, and a reader of an earlier
// copy still reads it.
TEST_F(CloudFetchTest, DownloadFaultsLeaveNothingBehind) {
  const std::string source = add_source({{"f1", "a.jpg"}});
  retain(source, true, 1 << 30);
  serve("f1", "original", "first");
  auto held = fetch_cloud_media(library(), "f1", "original", ignore_progress);
  ASSERT_TRUE(held.ok());
  auto db = open();
  db.execute("DELETE FROM cloud_media_cache");

  struct Case {
    const char* what;
    std::function<void(fake_cloud::Reply&)> setup;
    const char* error;
  } cases[] = {
      {"204", [](auto& r) { r.status = 204; r.body.clear(); }, "Incomplete cloud media response"},
      {"206", [](auto& r) { r.status = 206; }, "Incomplete cloud media response"},
      // The cloud client reports a 5xx as the service being unreachable.
      {"500", [](auto& r) { r.status = 500; }, "Waiting for connection"},
      {"short body", [](auto& r) { r.generated_size = 100000; r.declared_length = 200000; }, nullptr},
      {"reset mid-body", [](auto& r) { r.generated_size = 400000; r.reset_after = 150000; }, nullptr},
      {"announced above the limit", [](auto& r) { r.generated_size = 10; r.declared_length = 2147483649; },
       "Cloud media exceeds the download limit"},
  };
  for (const auto& c : cases) {
    knob("f1", "original", [&](fake_cloud::Reply& r) {
      r = fake_cloud::Reply{};
      r.body = "x";
      c.setup(r);
    });
    auto lease = fetch_cloud_media(library(), "f1", "original", ignore_progress);
    network::reset_backoff_for_tests();  // a 5xx backs the host off for the next case
    ASSERT_FALSE(lease.ok()) << c.what;
    if (c.error) {
      EXPECT_EQ(lease.error().message(), c.error) << c.what;
    }
    EXPECT_EQ(rows(), 0) << c.what;
    EXPECT_EQ(transients().size(), 1u) << c.what;  // only the earlier reader's link
  }
  EXPECT_EQ(test::read_all(held->path()), "first");

  // The asset changes while its bytes stream in.
  knob("f1", "original", [&](fake_cloud::Reply& r) {
    r = fake_cloud::Reply{};
    r.generated_size = 600000;
    r.hook_after = 300000;
    r.hook = [this] {
      std::lock_guard lock(env.cloud.state().mutex);
      env.cloud.state().onedrive.change_fingerprint("f1", "fp-changed");
    };
  });
  bool pulled = false;
  auto lease = fetch_cloud_media(library(), "f1", "original",
                                 [&](std::uint64_t done, std::optional<std::uint64_t>) -> Outcome<void> {
                                   // Past the hook's offset the fake has changed the asset; the
                                   // next pull brings the change while the copy goes on.
                                   if (done >= 400000 && !pulled) {
                                     pulled = true;
                                     pull();
                                   }
                                   return {};
                                 });
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message(), "Cloud media changed during download");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(transients().size(), 1u);
}

TEST_F(CloudFetchTest, PrefetchFillsRetainedSourcesNewestFirstWithinTheLimit) {
  const std::string source =
      add_source({{"n1", "1.jpg", "image", "", 400}, {"n2", "2.jpg", "image", "", 400}, {"n3", "3.jpg", "image", "", 400}});
  for (const char* id : {"n1", "n2", "n3"}) serve(id, "original", std::string(400, id[1]));
  auto none = prefetch_retained_originals(library());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());  // nothing retained yet

  retain(source, true, 1000);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto fetched = prefetch_retained_originals(library());
    ASSERT_TRUE(fetched.ok()) << fetched.error().full_text();
    if (!fetched.value()) break;
    auto db = open();
    order.push_back(db.query_text("SELECT asset_id FROM cloud_media_cache ORDER BY last_used DESC LIMIT 1").value_or(""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"n3", "n2"}));  // the third would pass 1000 bytes
  EXPECT_EQ(rows("variant='original'"), 2);
  EXPECT_TRUE(transients().empty());
}

// The feed understates n3's size: the first download shows it cannot stay within the limit.
// The prefetch then counts it at its real size and goes on with the others instead of fetching
// it again on every pass, and takes it once a larger limit makes room.
TEST_F(CloudFetchTest, PrefetchMovesOnFromAnOriginalLargerThanTheFeedSaid) {
  const std::string source =
      add_source({{"n1", "1.jpg", "image", "", 400}, {"n2", "2.jpg", "image", "", 400}, {"n3", "3.jpg", "image", "", 400}});
  serve("n1", "original", std::string(400, '1'));
  serve("n2", "original", std::string(400, '2'));
  serve("n3", "original", std::string(1500, '3'));
  retain(source, true, 1000);
  int passes = 0;
  for (; passes < 10; ++passes) {
    auto fetched = prefetch_retained_originals(library());
    ASSERT_TRUE(fetched.ok()) << fetched.error().full_text();
    if (!fetched.value()) break;
  }
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(content_requests("n3"), 1u);
  EXPECT_EQ(rows("variant='original'"), 2);
  EXPECT_EQ(rows("asset_id='n3'"), 0);
  EXPECT_TRUE(transients().empty());

  retain(source, true, 3000);
  auto fetched = prefetch_retained_originals(library());
  ASSERT_TRUE(fetched.ok()) << fetched.error().full_text();
  EXPECT_TRUE(fetched.value());
  EXPECT_EQ(rows("asset_id='n3' AND size=1500"), 1);
}

}  // namespace
}  // namespace kestrova
