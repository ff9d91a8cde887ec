/*
 * Carries a local organisation edit through one SQLite write transaction and turns failures along
 * the way into AppErrors. The store step runs between two readings of the Photos jobs, so their
 * difference is what gets settled after the commit. The cloud and Photos neighbours sit in a
 * process-wide pair guarded by a mutex, and callers work on copies of it. Text trimming and the
 * shared error records live here too.
 */
#include "organise/edit_routes.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logging.h"
#include "cloud/network.h"

namespace kestrova::organise {
namespace {

class LocalOnlyCloud final : public CloudEditRoute {
 public:
  Outcome<std::optional<nlohmann::json>> cloud_library_edit(db::Db&, const std::string&,
                                                           const ErrorMetadata&) override {
    // The empty optional is what sends run_organization_edit on to its local transaction.
    return std::optional<nlohmann::json>{};
  }
  Outcome<bool> set_cloud_favorite(db::Db&, const std::string&, std::int64_t, bool) override { return false; }
};

class NoPhotosJobs final : public PhotosOrganization {
 public:
  Outcome<nlohmann::json> pending_photos_operations(db::Db&) override { return nlohmann::json::array(); }
  Outcome<nlohmann::json> new_pending_photos_operations(db::Db&, const nlohmann::json&) override {
    return nlohmann::json{{"operations", nlohmann::json::array()}};
  }
  Outcome<nlohmann::json> settle_photos_operations(db::Db&, const nlohmann::json& operations) override {
    return operations;
  }
  Outcome<void> queue_photos_favorite(db::Db&, const std::string& media_type, std::int64_t, bool) override {
    if (media_type != "image" && media_type != "video") return ContextError("Unsupported favorite media type");
    return {};
  }
  Outcome<void> run_photos_organization_jobs(db::Db&) override { return {}; }
};

std::mutex g_mutex;
OrganiseServices g_services = default_organise_services();

// Rolls back when the connection is still inside a transaction; a failure of that is ignored.
void roll_back(db::Db& db) {
  if (db.autocommit()) return;
  try {
    db.execute_batch("ROLLBACK");
  } catch (const db::Error&) {
  }
}

}  // namespace

OrganiseServices default_organise_services() {
  return {std::make_shared<LocalOnlyCloud>(), std::make_shared<NoPhotosJobs>()};
}

OrganiseServices organise_services() {
  // The copy shares ownership, so an edit under way keeps the neighbours it took alive when
  // set_organise_services replaces them.
  std::lock_guard lock(g_mutex);
  return g_services;
}

void set_organise_services(OrganiseServices services) {
  std::lock_guard lock(g_mutex);
  if (services.cloud) g_services.cloud = std::move(services.cloud);
  if (services.photos) g_services.photos = std::move(services.photos);
}

namespace {

// Length of the white-space code point at the start of `s`, 0 when there is none.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  for (std::string_view p : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
    if (starts(p)) return p.size();
  // U+2000 … U+200A: E2 80 80 … E2 80 8A.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

// Tries the last one, two and three bytes and accepts a suffix only when one white-space code
// point fills it exactly. For text ending in U+3000 (E3 80 80), the suffixes 80 and 80 80 match
// nothing and the third try returns 3.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::string trim_white_space(const std::string& text) {
  std::string_view s = text;
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return std::string(s);
}

AppError apple_photos_error(const std::string& text) {
  logging::module_logger("apple_photos")->warn("Apple Photos: {}", text);
  return AppError{std::nullopt, "apple_photos", text, "Try again"};
}

AppError cloud_edit_error(const ContextError& cause) {
  return network::remote_request_error(cause, "cloud_library_edit", "Could not update the OneDrive library",
                                       "Reconnect and refresh the library before retrying");
}

Result<nlohmann::json> as_edit_task(const std::function<Result<nlohmann::json>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // An error the body returns passes through unchanged; only exceptions land here, and a
    // RefusedEdit would show its log detail instead of its display text.
    return apple_photos_error(e.what());
  }
}

void check_folder_exists(db::Db& db, std::int64_t folder_id) {
  // Thrown inside a store step, this makes run_organization_edit roll back and answer with the
  // display text and action given here; the id goes only into the detail.
  if (db.query_int64("SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1)", folder_id).value_or(0) == 0)
    throw RefusedEdit(std::string(kFolderGoneText), std::string(kRefreshAction),
                      fmt::format("folder {} does not exist", folder_id));
}

Result<void> run_organization_edit(const std::filesystem::path& library_dir, const EditRecords& records,
                                   const CloudOffer& cloud, const StoreStep& store) {
  auto opened = db::open_library_database(library_dir);
  if (!opened) return opened.error();
  db::Db& db = opened.value();

  auto offered = cloud(db);
  if (!offered) return cloud_edit_error(offered.error());
  if (offered.value().has_value()) return {};

  auto database_record = [&](const db::Error& e, const std::string& log) {
    if (records.bare_database_records) return app_error_from_database(e.what());
    return app_error_from_sqlite(e.what(), records.operation, records.metadata, log, records.display, kDefaultAction);
  };
  try {
    // IMMEDIATE takes SQLite's write lock at once, so no other connection can write between the
    // first job listing and the commit.
    db.execute_batch("BEGIN IMMEDIATE");
  } catch (const db::Error& e) {
    return database_record(e, records.begin_log);
  }

  // One copy serves the whole edit, so both job listings and the settling use the same neighbour
  // even if another is installed meanwhile.
  auto photos = organise_services().photos;
  auto before = photos->pending_photos_operations(db);
  if (!before) {
    roll_back(db);
    return apple_photos_error(before.error().full_text());
  }
  try {
    // The RefusedEdit handler must stay ahead of the general one: that type derives from
    // std::exception too, and its own wording would be lost.
    store(db);
  } catch (const RefusedEdit& e) {
    roll_back(db);
    return make_app_error(e.what(), records.operation, records.metadata, records.apply_log, e.display(), e.action());
  } catch (const std::exception& e) {
    roll_back(db);
    if (!records.apply_operation.empty())
      return make_app_error(e.what(), records.apply_operation, records.metadata, records.apply_log,
                                   records.apply_display, records.apply_action);
    return make_app_error(e.what(), records.operation, records.metadata, records.apply_log, records.display,
                                 kDefaultAction);
  }
  auto added = photos->new_pending_photos_operations(db, before.value());
  if (!added) {
    // The edit is still uncommitted, so failing to list its jobs undoes the edit as well.
    roll_back(db);
    return apple_photos_error(added.error().full_text());
  }
  try {
    db.execute_batch("COMMIT");
  } catch (const db::Error& e) {
    // SQLite can leave the transaction open after a failed COMMIT, for instance when the database
    // is busy.
    roll_back(db);
    return database_record(e, records.commit_log);
  }
  // From here on the edit is permanent: a failure in settling or closing is reported, but nothing
  // is rolled back.
  if (auto settled = photos->settle_photos_operations(db, added.value()); !settled)
    return apple_photos_error(settled.error().full_text());
  return db::close_database(std::move(db));
}

}  // namespace kestrova::organise
