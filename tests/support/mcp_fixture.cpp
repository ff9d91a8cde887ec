#include "support/mcp_fixture.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace kestrova::test {
namespace {

// Only the columns the listings read; the real schema has more, which these queries ignore.
constexpr const char* kFixtureSql = R"SQL(
PRAGMA journal_mode = WAL;
CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT, platform TEXT, last_seen_at INTEGER,
                      last_indexed_at INTEGER);
CREATE TABLE media_sources (id TEXT PRIMARY KEY, device_id TEXT, display_name TEXT, kind TEXT,
                            deleted_at INTEGER);
CREATE TABLE media_assets (id TEXT PRIMARY KEY, device_id TEXT, source_id TEXT, deleted_at INTEGER);
)SQL";

constexpr const char* kFixtureRowsSql = R"SQL(

INSERT INTO app_settings VALUES ('local_device_id', 'dev-local-1');
INSERT INTO devices VALUES ('dev-local-1', 'zeta workstation', 'linux', 1700000000, 1700000500);
INSERT INTO devices VALUES ('cloud:onedrive', 'Alpha OneDrive', 'cloud', NULL, NULL);
INSERT INTO devices VALUES ('dev-other', 'Other laptop', 'windows', 1600000000, NULL);

INSERT INTO media_sources VALUES ('src-b', 'dev-local-1', 'beach', 'filesystem', NULL);
INSERT INTO media_sources VALUES ('src-a', 'dev-local-1', 'Beach', 'filesystem', NULL);
INSERT INTO media_sources VALUES ('src-c', 'cloud:onedrive', 'Cloud pictures', 'media_store', NULL);
INSERT INTO media_sources VALUES ('src-empty', 'dev-other', 'Attic', 'filesystem', NULL);
INSERT INTO media_sources VALUES ('src-gone', 'dev-local-1', 'Removed folder', 'filesystem', 1700000000);
INSERT INTO media_sources VALUES ('src-orphan', 'dev-missing', 'Orphan', 'filesystem', NULL);

INSERT INTO media_assets VALUES ('a1', 'dev-local-1', 'src-a', NULL);
INSERT INTO media_assets VALUES ('a2', 'dev-local-1', 'src-a', NULL);
INSERT INTO media_assets VALUES ('a3', 'dev-local-1', 'src-a', 1700000000);
INSERT INTO media_assets VALUES ('b1', 'dev-local-1', 'src-b', 1700000000);
INSERT INTO media_assets VALUES ('g1', 'dev-local-1', 'src-gone', NULL);
INSERT INTO media_assets VALUES ('c1', 'cloud:onedrive', 'src-c', NULL);
)SQL";

}  // namespace

void create_mcp_fixture_library(const std::filesystem::path& library_dir, bool with_rows) {
  std::filesystem::create_directories(library_dir);
  const std::string path = (library_dir / "data.db").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create fixture database " + path);
  }
  char* error = nullptr;
  int rc = sqlite3_exec(db, kFixtureSql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK && with_rows) rc = sqlite3_exec(db, kFixtureRowsSql, nullptr, nullptr, &error);
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + message);
}

}  // namespace kestrova::test
