/*
 * Builds a library database on disk for tests to read. create_mcp_fixture_library lets the normal
 * database set-up create data.db, then runs one of two SQL scripts over it: one with a fixed set
 * of devices, sources and assets, the other leaving no device at all. The database is closed again
 * before returning, so a test can open the file itself.
 */
#include "support/mcp_fixture.h"

#include <stdexcept>
#include <string>

#include "library/db.h"

namespace kestrova::test {
namespace {

// On top of a freshly migrated library: this device renamed to a fixed id, the OneDrive device,
// a device the listings never show, live / deleted / device-less sources and assets.
constexpr const char* kFixtureRowsSql = R"SQL(
PRAGMA foreign_keys = OFF;
DELETE FROM devices;
UPDATE app_settings SET value = 'dev-local-1' WHERE key = 'local_device_id';
INSERT INTO devices (id, name, platform, last_seen_at, last_indexed_at, created_at, updated_at) VALUES
  ('dev-local-1', 'zeta workstation', 'linux', 1700000000, 1700000500, 1, 1),
  ('cloud:onedrive', 'Alpha OneDrive', 'cloud', NULL, NULL, 1, 1),
  ('dev-other', 'Other laptop', 'windows', 1600000000, NULL, 1, 1);

INSERT INTO media_sources (id, device_id, kind, display_name, locator, created_at, updated_at, deleted_at) VALUES
  ('src-b', 'dev-local-1', 'filesystem', 'beach', '/media/b', 1, 1, NULL),
  ('src-a', 'dev-local-1', 'filesystem', 'Beach', '/media/a', 1, 1, NULL),
  ('src-c', 'cloud:onedrive', 'media_store', 'Cloud pictures', 'onedrive:root', 1, 1, NULL),
  ('src-empty', 'dev-other', 'filesystem', 'Attic', '/attic', 1, 1, NULL),
  ('src-gone', 'dev-local-1', 'filesystem', 'Removed folder', '/gone', 1, 1, 1700000000),
  ('src-orphan', 'dev-missing', 'filesystem', 'Orphan', '/orphan', 1, 1, NULL);

INSERT INTO media_assets (id, device_id, source_id, media_type, locator, filename, created_at, updated_at, deleted_at) VALUES
  ('a1', 'dev-local-1', 'src-a', 'image', '/media/a/1.jpg', '1.jpg', 1, 1, NULL),
  ('a2', 'dev-local-1', 'src-a', 'video', '/media/a/2.mp4', '2.mp4', 1, 1, NULL),
  ('a3', 'dev-local-1', 'src-a', 'image', '/media/a/3.jpg', '3.jpg', 1, 1, 1700000000),
  ('b1', 'dev-local-1', 'src-b', 'image', '/media/b/1.jpg', '1.jpg', 1, 1, 1700000000),
  ('g1', 'dev-local-1', 'src-gone', 'image', '/gone/1.jpg', '1.jpg', 1, 1, NULL),
  ('c1', 'cloud:onedrive', 'src-c', 'image', 'zelm-cloud://c1', 'c1.jpg', 1, 1, NULL);
PRAGMA foreign_keys = ON;
)SQL";

// The bare case: no devices and no local_device_id setting, so a reader finds neither a list nor
// an identity for this machine.
constexpr const char* kNoRowsSql = R"SQL(
PRAGMA foreign_keys = OFF;
DELETE FROM devices;
DELETE FROM app_settings WHERE key = 'local_device_id';
PRAGMA foreign_keys = ON;
)SQL";

}  // namespace

// Throws std::runtime_error when opening, filling or closing fails, so a test does not go on with
// a half-built library.
void create_mcp_fixture_library(const std::filesystem::path& library_dir, bool with_rows) {
  std::filesystem::create_directories(library_dir);
  auto opened = db::initialize_database(library_dir / "data.db");
  if (!opened) throw std::runtime_error("cannot create the fixture library: " + opened.error().display_message);
  try {
    opened->execute_batch(with_rows ? kFixtureRowsSql : kNoRowsSql);
  } catch (const db::Error& e) {
    throw std::runtime_error(std::string("fixture SQL failed: ") + e.what());
  }
  if (!db::close_database(std::move(opened).value())) throw std::runtime_error("cannot close the fixture library");
}

}  // namespace kestrova::test
