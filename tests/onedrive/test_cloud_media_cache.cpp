// The OneDrive media cache store: named locks, leases through hard links, the sweep of stale
// transient files, lookups that treat every inconsistency as a miss, and both evictions.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cloud_media_fixture.h"
#include "onedrive/commands.h"
#include "recovery/fault_points.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace onedrive;

class CloudCacheTest : public test::CloudMediaFixture {
 protected:
  fs::path put(const std::string& name, std::size_t size) {
    const fs::path path = cache_dir() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  void row(const std::string& asset, const std::string& variant, const fs::path& path, std::int64_t size,
           std::int64_t last_used, const std::string& fingerprint = "") {
    auto db = open();
    db.execute("INSERT OR REPLACE INTO cloud_media_cache(asset_id,variant,fingerprint,path,size,last_used) VALUES(?1,?2,?3,?4,?5,?6)",
               asset, variant, fingerprint.empty() ? "fp-" + asset : fingerprint, path.string(), size, last_used);
  }
  static void age(const fs::path& path, int seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(CloudCacheTest, NamedLocksAreSharedWhileHeldAndForgottenAfter) {
  const std::size_t before = named_lock_count();
  {
    auto a = named_lock("asset:x:preview");
    auto b = named_lock("asset:x:preview");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), named_lock("asset:y:preview").get());
    EXPECT_EQ(named_lock_count(), before + 1);
  }
  (void)named_lock("prune");  // the next call drops the dead entries
  EXPECT_EQ(named_lock_count(), before);
}

TEST_F(CloudCacheTest, EachLeaseReadsThroughItsOwnLinkAndKeepsThePathInUse) {
  const fs::path cached = put(std::string(64, 'a') + ".jpg", 10);
  std::string first_link;
  {
    auto first = lease_cached_media_file(cached);
    auto second = lease_cached_media_file(cached);
    ASSERT_TRUE(first.ok() && second.ok());
    first_link = first->path().string();
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), cached.parent_path());
    EXPECT_TRUE(first->path().filename().string().starts_with("tmp-v2-"));
    EXPECT_EQ(first->path().extension(), ".jpg");
    EXPECT_EQ(media_files_in_use(cached), 2u);
    // The cache name can go while a reader still reads its own name.
    ASSERT_EQ(::unlink(cached.c_str()), 0);
    EXPECT_EQ(test::read_all(first->path()), std::string(10, 'x'));
    first.value().release();
    EXPECT_EQ(media_files_in_use(cached), 1u);
    EXPECT_FALSE(fs::exists(first_link));
  }
  EXPECT_EQ(media_files_in_use(cached), 0u);
  EXPECT_TRUE(transients().empty());
  EXPECT_FALSE(lease_cached_media_file(cached).ok());  // never created
}

TEST_F(CloudCacheTest, SweepDeletesOnlyStaleUnlockedTransients) {
  const fs::path dir = cache_dir();
  const fs::path fresh = put("tmp-v2-fresh.jpg", 1);
  const fs::path stale = put("tmp-v2-stale.jpg", 1);
  const fs::path kept = put("aaaa.jpg", 1);
  const fs::path future = put("tmp-v2-future.jpg", 1);
  fs::create_directory(dir / "tmp-v2-dir");
  fs::create_symlink(stale, dir / "tmp-v2-link");
  age(fresh, 55);  // ages are told in whole seconds: a margin, as below
  age(stale, 60);
  age(kept, 3600);
  age(dir / "tmp-v2-dir", 3600);
  age(dir / "tmp-v2-link", 3600);
  struct timespec ahead[2];
  clock_gettime(CLOCK_REALTIME, &ahead[0]);
  ahead[0].tv_sec += 3600;
  ahead[1] = ahead[0];
  ::utimensat(AT_FDCWD, future.c_str(), ahead, 0);
  // A lease's link: held by the shared lock of a live reader even though it is old.
  const fs::path cached = put("bbbb.jpg", 1);
  auto lease = lease_cached_media_file(cached);
  ASSERT_TRUE(lease.ok());
  age(lease->path(), 3600);

  EXPECT_EQ(sweep_cloud_media_transients(dir), 1u);
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& survivor : {fresh, kept, future, dir / "tmp-v2-dir", lease->path()}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(survivor))) << survivor;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "tmp-v2-link"));

  // The directory call sweeps at most once a minute.
  const fs::path later = put("tmp-v2-later.jpg", 1);
  age(later, 120);
  reset_cloud_media_sweep_clock();
  (void)cache_dir();
  EXPECT_FALSE(fs::exists(later));
  const fs::path again = put("tmp-v2-again.jpg", 1);
  age(again, 120);
  (void)cache_dir();
  EXPECT_TRUE(fs::exists(again));
}

TEST_F(CloudCacheTest, PreviewsOfDeletedAssetsAreSwept) {
  add_source({{"t1", "1.jpg"}, {"t2", "2.jpg"}});
  const fs::path p1 = put("t1.jpg", 5), p2 = put("t2.jpg", 5);
  row("t1", "preview", p1, 5, 1);
  row("t2", "preview", p2, 5, 1);
  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.delete_asset("t1");
  }
  pull();
  reset_cloud_media_sweep_clock();
  (void)cache_dir();
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_TRUE(fs::exists(p2));
  EXPECT_EQ(rows("variant='preview'"), 1);
  EXPECT_EQ(rows("asset_id='t2'"), 1);
}

// A download killed mid-copy leaves its transient file; a later process sweeps it once it is a
// minute old, while the links that live leases of another process hold survive.
TEST_F(CloudCacheTest, AKilledDownloadIsSweptButLiveLeasesOfAnotherProcessSurvive) {
  add_source({{"k1", "a.jpg"}});
  knob("k1", "original", [](fake_cloud::Reply& r) {
    r.generated_size = 50000000;
    r.chunk_interval = std::chrono::milliseconds(2);
  });
  const fs::path cached = put("held.jpg", 3);
  const fs::path dir = cache_dir();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lease = lease_cached_media_file(cached);
    char c = lease.ok() ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  const pid_t downloader = ::fork();
  if (downloader == 0) {
    (void)fetch_cloud_media(library(), "k1", "original", ignore_progress);
    ::_exit(0);
  }
  std::vector<std::string> names;
  for (int i = 0; i < 500 && names.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = transients();
  }
  ::kill(downloader, SIGKILL);
  ::waitpid(downloader, nullptr, 0);
  ASSERT_EQ(names.size(), 2u);  // the holder's link and the killed download
  for (const auto& name : names) age(dir / name, 60);
  reset_cloud_media_sweep_clock();
  (void)cache_dir();
  const auto left = transients();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::path(left[0]).extension(), ".jpg");
  EXPECT_EQ(test::read_all(dir / left[0]), "xxx");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  reset_cloud_media_sweep_clock();
  (void)cache_dir();
  EXPECT_TRUE(transients().empty());  // the holder is gone, its link with it
}

// A process killed after the download's rename but before its row leaves a file of the store that
// no row, limit or eviction counts; the sweep takes it once it is a minute old and unlocked, and
// leaves recorded, leased and younger files alone.
TEST_F(CloudCacheTest, AFileKilledBeforeItsRowIsSwept) {
  retain(add_source({{"k1", "a.jpg"}}), true, 1 << 20);
  const fs::path dir = cache_dir();
  const pid_t child = ::fork();
  if (child == 0) {
    recovery::set_fault_hook_for_tests([](std::string_view name) {
      if (name == "cache.file_renamed") ::_exit(42);
    });
    (void)fetch_cloud_media(library(), "k1", "original", ignore_progress);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the fetch never reached its rename";
  std::vector<fs::path> orphans;
  for (const auto& entry : fs::directory_iterator(dir)) orphans.push_back(entry.path());
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(rows("1=1"), 0);
  const fs::path orphan = orphans[0];

  const fs::path recorded = put(std::string(64, 'r') + ".jpg", 4);
  row("k1", "preview", recorded, 4, 1);
  const fs::path young = put(std::string(64, 'y') + ".jpg", 4);
  const fs::path leased = put(std::string(64, 'l') + ".jpg", 4);
  auto lease = lease_cached_media_file(leased);
  ASSERT_TRUE(lease.ok());
  for (const fs::path& path : {recorded, leased}) age(path, 3600);
  // Young by a margin: ages are told in whole seconds, so a file a second short of the minute can
  // come of age between its stamp and the sweep below.
  age(young, 55);
  age(orphan, 60);
  reset_cloud_media_sweep_clock();
  (void)cache_dir();
  EXPECT_FALSE(fs::exists(orphan));
  for (const fs::path& survivor : {recorded, young, leased, lease->path()}) {
    EXPECT_TRUE(fs::exists(survivor)) << survivor;
  }
  lease.value().release();
  auto db = open();
  EXPECT_EQ(sweep_unrecorded_cache_files(db, dir), 1u);  // the lease let go
  EXPECT_FALSE(fs::exists(leased));
  EXPECT_TRUE(fs::exists(recorded));
}

TEST_F(CloudCacheTest, ASymlinkedCacheDirectoryIsRefused) {
  fs::create_directories(library() / "elsewhere");
  fs::create_directory_symlink(library() / "elsewhere", library() / "cloud-media");
  auto dir = cloud_media_cache_dir(library());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Cloud cache cannot be a symlink");
}

TEST_F(CloudCacheTest, EveryInconsistencyBetweenRowAndFileIsAMiss) {
  const std::string source = add_source({{"a1", "a.jpg"}});
  retain(source, true, 1 << 30);
  auto db = open();
  auto record = cloud_media_record(db, "a1");
  ASSERT_TRUE(record.ok()) << record.error().full_text();
  const fs::path good = put("good.jpg", 10);
  const fs::path outside = library() / "outside.jpg";
  std::ofstream(outside) << std::string(10, 'x');
  fs::create_directory(cache_dir() / "dir.jpg");
  fs::create_symlink(good, cache_dir() / "link.jpg");
  const fs::path empty = put("empty.jpg", 0);

  struct Case {
    const char* what;
    fs::path path;
    std::int64_t size;
    bool hit;
  } cases[] = {
      {"valid", good, 10, true},
      {"missing file", cache_dir() / "gone.jpg", 10, false},
      {"other length", good, 11, false},
      {"length 0", empty, 0, false},
      {"directory", cache_dir() / "dir.jpg", 10, false},
      {"symlink", cache_dir() / "link.jpg", 10, false},
      {"outside the cache", outside, 10, false},
  };
  for (const auto& c : cases) {
    row("a1", "preview", c.path, c.size, 5);
    auto hit = lookup_cached_cloud_media(db, library(), "a1", "preview", record.value());
    ASSERT_TRUE(hit.ok()) << c.what;
    EXPECT_EQ(hit.value().has_value(), c.hit) << c.what;
    if (c.hit) {
      EXPECT_EQ(hit.value()->path, good);
      EXPECT_GT(db.query_int64("SELECT last_used FROM cloud_media_cache WHERE asset_id='a1'").value_or(0), 5);
    }
  }
  // Another fingerprint is another file.
  row("a1", "preview", good, 10, 5, "old");
  EXPECT_FALSE(lookup_cached_cloud_media(db, library(), "a1", "preview", record.value()).value());

  // An original is a hit only while its source retains originals.
  row("a1", "original", good, 10, 5);
  EXPECT_TRUE(lookup_cached_cloud_media(db, library(), "a1", "original", record.value()).value());
  record.value().retain_originals = false;
  EXPECT_FALSE(lookup_cached_cloud_media(db, library(), "a1", "original", record.value()).value());
}

TEST_F(CloudCacheTest, OriginalsAreEvictedLeastRecentlyUsedFirst) {
  const std::string source = add_source({{"o1", "1.jpg"}, {"o2", "2.jpg"}, {"o3", "3.jpg"}});
  auto db = open();
  const fs::path p1 = put("1.jpg", 100), p2 = put("2.jpg", 100), p3 = put("3.jpg", 100);
  row("o1", "original", p1, 100, 30);
  row("o2", "original", p2, 100, 10);
  row("o3", "original", p3, 100, 20);

  // The incoming file alone is too large: nothing is deleted.
  EXPECT_FALSE(evict_cloud_originals(db, library(), source, 250, 251).value());
  EXPECT_EQ(rows("variant='original'"), 3);
  // Room enough without deleting anything.
  EXPECT_TRUE(evict_cloud_originals(db, library(), source, 400, 100).value());
  EXPECT_EQ(rows("variant='original'"), 3);
  // Two must go, the two least recently used; a file already gone counts as freed.
  ASSERT_EQ(::unlink(p2.c_str()), 0);
  EXPECT_TRUE(evict_cloud_originals(db, library(), source, 250, 150).value());
  EXPECT_EQ(rows("variant='original'"), 1);
  EXPECT_EQ(rows("asset_id='o1'"), 1);
  EXPECT_FALSE(fs::exists(p3));
  EXPECT_TRUE(fs::exists(p1));

  // A row outside the cache directory stops the eviction.
  const fs::path outside = library() / "x.jpg";
  std::ofstream(outside) << "x";
  row("o2", "original", outside, 1, 1);
  auto invalid = evict_cloud_originals(db, library(), source, 0, 0);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "Invalid cloud cache entry");
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(CloudCacheTest, AnOriginalThatCannotBeDeletedKeepsThePreviousPolicy) {
  const std::string source = add_source({{"o1", "1.jpg"}, {"o2", "2.jpg"}});
  retain(source, true, 1000);
  const fs::path p1 = put("1.jpg", 100), p2 = put("2.jpg", 100);
  row("o1", "original", p1, 100, 1);
  row("o2", "original", p2, 100, 2);
  set_cloud_media_remover([&](const fs::path& path) { return path == p1 ? EBUSY : (::unlink(path.c_str()) ? errno : 0); });

  auto lowered = set_cloud_cache_limits(library(), source, true, 50);
  ASSERT_FALSE(lowered.ok());
  EXPECT_EQ(lowered.error().message(), "Some cached originals are in use. Close their viewers and retry");
  auto db = open();
  EXPECT_EQ(db.query_int64("SELECT max_bytes FROM cloud_source_cache WHERE source_id=?1", source), 1000);
  EXPECT_TRUE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(p2));  // what could go stays gone
  EXPECT_EQ(rows("variant='original'"), 1);

  set_cloud_media_remover({});
  ASSERT_TRUE(set_cloud_cache_limits(library(), source, false, 1 << 30).ok());
  EXPECT_EQ(rows("variant='original'"), 0);
  EXPECT_EQ(db.query_int64("SELECT retain_originals FROM cloud_source_cache WHERE source_id=?1", source), 0);

  auto unknown = set_cloud_cache_limits(library(), "no-such-source", true, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown cloud source");
}

// The "cache" action trims a replicated source's originals to its new policy; a source the pull
// has not brought yet (as during "add") only has its policy stored.
TEST_F(CloudCacheTest, TheCacheActionTrimsAReplicatedSource) {
  const std::string source = add_source({{"c1", "1.jpg"}});
  retain(source, true, 1000);
  const fs::path p1 = put("1.jpg", 100);
  row("c1", "original", p1, 100, 1);
  auto done = dispatch_onedrive_action(library(), "cache", {{"source_id", source}, {"retain_originals", false}});
  ASSERT_TRUE(done.ok()) << done.error().full_text();
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_EQ(rows("variant='original'"), 0);
  auto pending = dispatch_onedrive_action(library(), "cache", {{"source_id", "not-pulled-yet"}, {"retain_originals", true}});
  ASSERT_TRUE(pending.ok()) << pending.error().full_text();
  auto db = open();
  EXPECT_EQ(db.query_int64("SELECT retain_originals FROM cloud_source_cache WHERE source_id='not-pulled-yet'"), 1);
}

// A removed source's originals and playback copies count against no limit any more: they go when
// the source is removed (a leased one once its lease ends), and at the first sweep after start.
TEST_F(CloudCacheTest, FilesOfRemovedSourcesAreDeleted) {
  const std::string gone = add_source({{"g1", "1.jpg"}, {"g2", "2.mp4", "video"}}, "fg");
  const std::string kept = add_source({{"k1", "3.jpg"}}, "fk");
  retain(gone, true, 1000);
  retain(kept, true, 1000);
  const fs::path original = put("g1.jpg", 100), playback = put("g2.mp4", 100), other = put("k1.jpg", 100);
  row("g1", "original", original, 100, 1);
  row("g2", "playback", playback, 100, 1);
  row("k1", "original", other, 100, 1);
  auto lease = lease_cached_media_file(original);
  ASSERT_TRUE(lease.ok()) << lease.error().full_text();

  auto removed = dispatch_onedrive_action(library(), "remove", {{"source_id", gone}});
  ASSERT_TRUE(removed.ok()) << removed.error().full_text();
  EXPECT_FALSE(fs::exists(playback));
  EXPECT_TRUE(fs::exists(original));  // still read through its lease
  EXPECT_EQ(rows("asset_id='g1'"), 1);

  // "cache" on the removed source trims what it can as well; the next start's sweep the rest.
  lease.value().release();
  auto cached = dispatch_onedrive_action(library(), "cache", {{"source_id", gone}, {"retain_originals", true}});
  ASSERT_TRUE(cached.ok()) << cached.error().full_text();
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(rows("asset_id IN ('g1','g2')"), 0);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(rows("asset_id='k1'"), 1);
}

TEST_F(CloudCacheTest, AfterAnAccountSwitchOnlyTheSourcesThatDoNotReturnLoseTheirFiles) {
  const std::string back = add_source({{"b1", "1.jpg"}}, "fb");
  const std::string gone = add_source({{"n1", "2.jpg"}}, "fn");
  const fs::path returning = put("b1.jpg", 100), leaving = put("n1.jpg", 100);
  row("b1", "original", returning, 100, 1);
  row("n1", "original", leaving, 100, 1);
  {
    auto db = open();
    db::Transaction tx(db);
    reset_cloud_replica(db);
    tx.commit();
  }
  // Until the feed has been read again, every source may still come back.
  reset_cloud_media_sweep_clock();
  sweep_cloud_media_store(library());
  EXPECT_TRUE(fs::exists(returning));
  EXPECT_TRUE(fs::exists(leaving));

  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.sources.at(gone).deleted = true;  // not in the other account
    account.rotate_namespace();
  }
  pull();
  reset_cloud_media_sweep_clock();
  sweep_cloud_media_store(library());
  EXPECT_TRUE(fs::exists(returning));
  EXPECT_FALSE(fs::exists(leaving));
  EXPECT_EQ(rows("asset_id='b1'"), 1);
  EXPECT_EQ(rows("asset_id='n1'"), 0);
}

// After a compacted feed restarts the replica, the first pages may come without a source that is
// still there: its kept originals wait for the feed's end, start-up sweeps or not.
TEST_F(CloudCacheTest, AfterACompactedFeedKeptOriginalsWaitForTheFeedsEnd) {
  const std::string early = add_source({{"e1", "1.jpg"}}, "fe");
  const std::string late = add_source({{"l1", "2.jpg"}}, "fl");
  retain(early, true, 1000);
  retain(late, true, 1000);
  const fs::path first = put("e1.jpg", 100), second = put("l1.jpg", 100);
  row("e1", "original", first, 100, 1);
  row("l1", "original", second, 100, 1);
  std::int64_t cursor = 0;
  {
    auto db = open();
    cursor = cloud_replica_sequence(db);
  }
  {
    std::lock_guard lock(env.cloud.state().mutex);
    auto& account = env.cloud.state().onedrive;
    account.feed.compacted_before = cursor + 1;
    account.feed.page_size = 1;
  }
  // The 410 restarts the replica; the page after it brings the first source only.
  {
    auto db = open();
    auto written = pull_cloud_replica(db);
    ASSERT_TRUE(written.ok()) << written.error().full_text();
    EXPECT_EQ(db.query_int64(fmt::format("SELECT deleted_at FROM media_sources WHERE id='{}'", late)), 1);
  }
  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.feed.compacted_before = 0;
  }
  for (int page = 0;; ++page) {
    SCOPED_TRACE(page);
    ASSERT_LT(page, 40) << "the feed did not settle";
    reset_cloud_media_sweep_clock();
    sweep_cloud_media_store(library());
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(rows("asset_id='l1'"), 1);
    auto db = open();
    auto written = pull_cloud_replica(db);
    ASSERT_TRUE(written.ok()) << written.error().full_text();
    if (written.value() == 0) break;
  }
  reset_cloud_media_sweep_clock();
  sweep_cloud_media_store(library());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(rows("variant='original'"), 2);
}

TEST_F(CloudCacheTest, PlaybackReservationNeverDeletesALeasedCopy) {
  auto db = open();
  const fs::path dir = cache_dir();
  const fs::path leased = put("leased.mp4", 10), old = put("old.mp4", 10);
  row("v1", "playback", leased, 3 * (std::int64_t{1} << 30), 1);  // the sizes in the rows count, not the files
  row("v2", "playback", old, 2 * (std::int64_t{1} << 30), 2);
  auto lease = lease_cached_media_file(leased);
  ASSERT_TRUE(lease.ok());

  // 5 GiB exactly fits once the unleased copy is gone; the leased one stays.
  auto full = reserve_playback_cache(db, dir, kPlaybackCacheLimit - 3 * (std::uint64_t{1} << 30));
  EXPECT_TRUE(full.ok());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(leased));
  auto more = reserve_playback_cache(db, dir, kPlaybackCacheLimit - 3 * (std::uint64_t{1} << 30) + 1);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), "Playback cache is full. Close other video viewers and try again");
  EXPECT_TRUE(fs::exists(leased));

  lease.value().release();
  EXPECT_TRUE(reserve_playback_cache(db, dir, kPlaybackCacheLimit).ok());
  EXPECT_FALSE(fs::exists(leased));
  auto too_big = reserve_playback_cache(db, dir, kPlaybackCacheLimit + 1);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "Video exceeds the playback cache limit");

  row("v3", "playback", library() / "x.mp4", 6 * (std::int64_t{1} << 30), 1);
  auto invalid = reserve_playback_cache(db, dir, 1);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "Invalid playback cache entry");
}

TEST_F(CloudCacheTest, RecordsComeFromLiveAssetsOrGeneratedOutputs) {
  const std::string source = add_source({{"r1", "clip.mov", "video"}});
  auto db = open();
  auto video = cloud_media_record(db, "r1");
  ASSERT_TRUE(video.ok()) << video.error().full_text();
  EXPECT_EQ(video->media_type, "video");
  EXPECT_EQ(video->fingerprint, "fp-r1");
  EXPECT_EQ(video->source_id, source);
  EXPECT_FALSE(video->retain_originals);
  EXPECT_EQ(video->max_bytes, 20 * (std::int64_t{1} << 30));  // the source applier made its policy row

  db.execute("INSERT INTO cloud_output_cache(request_id,asset_id,origin_id,source_id,filename,mime_type,fingerprint,prompt,purpose) "
             "VALUES('q','gen1','r1',?1,'g.webp','image/webp','fp-g','p','reimagine')",
             source);
  auto output = cloud_media_record(db, "gen1");
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->media_type, "image");
  EXPECT_FALSE(output->retain_originals);
  EXPECT_EQ(output->max_bytes, 0);

  {
    std::lock_guard lock(env.cloud.state().mutex);
    env.cloud.state().onedrive.delete_asset("r1");
  }
  pull();
  for (const char* id : {"r1", "nothing"}) {
    auto gone = cloud_media_record(db, id);
    ASSERT_FALSE(gone.ok()) << id;
    EXPECT_EQ(gone.error().message(), "Cloud media is not in this active library");
  }
}

}  // namespace
}  // namespace kestrova
