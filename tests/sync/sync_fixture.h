// A library wired for cloud sync against the fake index service: a folder with media rows and
// search vectors inserted directly, the real sync services, and a pass context with a developer
// key the fake accepts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/network.h"
#include "folders/library_services.h"
#include "library/db.h"
#include "shell/settings_commands.h"
#include "support/cloud_env.h"
#include "support/queue_test_support.h"
#include "sync/sync_pass.h"
#include "sync/sync_services.h"

namespace kestrova::test {

inline std::vector<float> vector_of(float seed) {
  std::vector<float> v(1152);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i) * 0.001f;
  return v;
}

struct SyncLibrary {
  CloudEnv env;
  TempDir dir{"kestrova-sync"};
  library_services::LibraryServices services;
  std::int64_t folder = 0;

  SyncLibrary() {
    std::filesystem::create_directories(library_dir());
    std::filesystem::create_directories(media_dir());
    services = library_services::default_library_services(library_dir());
    services.sync = sync::make_sync_services(nullptr, {});
    env.cloud.accept_app_key("sync-key");
    network::reset_backoff_for_tests();
    folder = testing_support::insert_folder(library_dir(), media_dir().string(), "Holiday");
  }
  std::filesystem::path library_dir() const { return dir.path() / "library"; }
  std::filesystem::path media_dir() const { return dir.path() / "media"; }
  db::Db db() const { return testing_support::open_db(library_dir()); }

  std::int64_t add_image(const std::string& name, float seed, bool with_vector = true,
                         std::optional<std::int64_t> in_folder = std::nullopt) {
    auto conn = db();
    const auto id = conn.query_int64("INSERT INTO images (path, folder_id, hash) VALUES (?1, ?2, ?3) RETURNING id",
                                     (media_dir() / name).string(), in_folder.value_or(folder), "h-" + name)
                        .value();
    if (with_vector) {
      conn.prepare("INSERT INTO image_embeddings (id, vector) VALUES (?1, ?2)")
          .bind(1, id)
          .bind_blob(2, db::vector_blob(vector_of(seed)))
          .run();
    }
    return id;
  }
  std::string asset_of_image(std::int64_t image) const {
    return *db().query_text("SELECT id FROM media_assets WHERE legacy_image_id = ?1", image);
  }
  std::string device_id() const {
    return *db().query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
  }
  void switch_on() {
    auto conn = db();
    settings_commands::switch_remote_sync_on(conn, services);
  }
  void switch_off() {
    auto conn = db();
    settings_commands::switch_remote_sync_off(conn);
  }
  sync::SyncPassContext context() const {
    sync::SyncPassContext c;
    c.library_dir = library_dir();
    c.resolve_credential = [] { return Outcome<network::RemoteCredential>(network::RemoteCredential::developer_key("sync-key")); };
    c.index_base = [url = env.cloud.index_url()] { return url; };
    return c;
  }
  Outcome<SyncRunSummary> pass() const { return sync::run_sync_pass(context()); }
  // Passes until one pushes nothing; the number of passes that pushed.
  int drain() const {
    for (int i = 0; i < 50; ++i) {
      auto run = pass();
      if (!run.ok()) throw std::runtime_error(run.error().full_text());
      if (run.value().pushed_events == 0) return i;
    }
    throw std::runtime_error("the outbox did not drain");
  }
  std::int64_t outbox(const std::string& where = "1") const {
    return db().query_int64("SELECT COUNT(*) FROM sync_outbox WHERE " + where).value_or(-1);
  }
  // Makes every outbox row due now (the retry delays are the pass's, not the test's).
  void make_due() const { db().execute("UPDATE sync_outbox SET next_attempt_at = 0"); }
  // Where the service differs from the library's live local state (empty when they agree): every
  // live device, source, asset, segment and domain row must be stored at its revision as an
  // upsert, every tombstoned one either absent or stored as a delete, and nothing a violation.
  std::vector<std::string> differences() {
    std::vector<std::string> out;
    const auto m = model();
    for (const auto& v : m.violations) out.push_back("violation: " + v);
    const std::string device = device_id();
    auto conn = db();
    auto rows = conn.prepare(
        "SELECT 'device', id, revision, 0 FROM devices WHERE id = ?1 UNION ALL SELECT 'source', id, revision, "
        "deleted_at IS NOT NULL FROM media_sources WHERE device_id = ?1 UNION ALL SELECT 'asset', id, revision, "
        "deleted_at IS NOT NULL FROM media_assets WHERE device_id = ?1 UNION ALL SELECT 'segment', s.id, s.revision, "
        "s.deleted_at IS NOT NULL FROM media_segments s JOIN media_assets a ON a.id = s.asset_id WHERE a.device_id = "
        "?1 UNION ALL SELECT entity_kind, entity_id, revision, deleted_at IS NOT NULL FROM sync_domain_rows");
    rows.bind(1, device);
    while (rows.step()) {
      const std::string what = rows.column_text(0) + " " + rows.column_text(1);
      const bool deleted = rows.column_int64(3) != 0;
      const auto* stored = m.find(device, rows.column_text(0), rows.column_text(1));
      if (stored == nullptr) {
        if (!deleted) out.push_back(what + ": missing");
      } else if (stored->revision != rows.column_int64(2)) {
        out.push_back(what + ": revision " + std::to_string(stored->revision) + " instead of " +
                      std::to_string(rows.column_int64(2)));
      } else if ((stored->operation == "delete") != deleted) {
        out.push_back(what + ": stored as " + stored->operation);
      }
    }
    return out;
  }
  fake_cloud::SyncServiceModel model() {
    std::lock_guard lock(env.cloud.state().mutex);
    return env.cloud.state().sync;
  }
};

}  // namespace kestrova::test
