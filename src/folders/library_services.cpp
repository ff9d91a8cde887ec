#include "folders/library_services.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "folders/folders.h"
#include "base/utf8.h"
#include "folders/jobs.h"

namespace kestrova::library_services {
namespace {

// "a/B.JPG" gives "jpg". A name that is only ".jpg" gives an empty text, because std::filesystem
// sees a leading dot as part of the name.
std::string lower_extension(const std::string& path) {
  const std::filesystem::path p(path);
  std::string ext = p.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // Taking each byte as unsigned char matters: std::tolower is undefined for the negative values
  // that bytes of non-ASCII names can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Compares whole components, so "/m/.zelm-trash/a.jpg" matches and "/m/.zelm-trash-old/a.jpg" does
// not.
bool has_trash_component(const std::string& path) {
  for (const auto& part : std::filesystem::path(path)) {
    if (part == ".zelm-trash") return true;
  }
  return false;
}

}  // namespace

// Rows hold offsets instead of pointers, so they stay right when the text grows and moves.
// Whatever path_at and path_size the caller set is overwritten. The offsets have 32 bits, so the
// joined text has to stay below 4 GiB.
void KnownFileList::add(std::string_view path, KnownFile row) {
  // Taken before the append, when the text's size is still the new path's start: two paths of 7
  // bytes get the offsets 0 and 7.
  row.path_at = static_cast<std::uint32_t>(text_.size());
  row.path_size = static_cast<std::uint32_t>(path.size());
  text_.append(path);
  rows_.push_back(row);
}

// Only the rows move; the joined text keeps its order of adding. Paths compare byte by byte, so
// "B.jpg" comes before "a.jpg", and whatever is matched against the list in one pass must use the
// same order.
void KnownFileList::sort_by_path() {
  std::stable_sort(rows_.begin(), rows_.end(), [this](const KnownFile& a, const KnownFile& b) {
    return std::string_view(text_.data() + a.path_at, a.path_size) <
           std::string_view(text_.data() + b.path_at, b.path_size);
  });
}

// A binary search, right only once the rows are in path order. With the paths a, c, c it answers 1
// for "b", 1 for "c" and 3, which is size(), for "d"; find() relies on getting the first of equal
// paths.
std::size_t KnownFileList::lower_bound(std::string_view path) const {
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), path, [this](const KnownFile& row, std::string_view p) {
    return std::string_view(text_.data() + row.path_at, row.path_size) < p;
  });
  return static_cast<std::size_t>(at - rows_.begin());
}

std::optional<FileStamp> read_file_stamp(const db::Statement& st, int at) {
  const auto size = st.column_optional_int64(at);
  const auto mtime = st.column_optional_int64(at + 1);
  if (!size || !mtime) return std::nullopt;
  FileStamp stamp{*size, *mtime};
  const auto device = st.column_optional_int64(at + 2);
  const auto inode = st.column_optional_int64(at + 3);
  const auto ctime = st.column_optional_int64(at + 4);
  // All three or none: if one is NULL, the stamp keeps `identified` false and zeros, and
  // same_identity then answers false for it.
  if (device && inode && ctime) {
    stamp.identified = true;
    // The column is a signed 64-bit integer; the cast brings back the unsigned number, so a stored
    // -1 reads as 2^64 - 1.
    stamp.device = static_cast<std::uint64_t>(*device);
    stamp.inode = static_cast<std::uint64_t>(*inode);
    stamp.ctime_ns = *ctime;
  }
  return stamp;
}

// Named by the process id, not "self": a tool run as a child process (ffprobe) opens it too.
std::string descriptor_path(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

namespace {

// "kestrova-reading-{pid}-XXXXXX": the process that owns the directory is in its name, so that
// one killed before it could remove it is known.
constexpr std::string_view kDescriptorNamesPrefix = "kestrova-reading-";

// Reads the leading digits and ignores what follows: "4321/fd/7" gives 4321, "self/fd/7" gives
// nothing. Nine digits at most keep the sum within a 32-bit pid_t. Zero is refused because kill()
// would take it as the caller's whole process group.
std::optional<pid_t> reading_dir_pid(std::string_view text) {
  pid_t pid = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9; ++digits)
    pid = pid * 10 + (text[digits] - '0');
  if (digits == 0 || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
// belongs to someone else. A process id that has been reused counts as alive, so the directory is
// then kept.
bool reading_dir_owner_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The processes a directory of names belongs to: the one in its name, or (a directory named
// before the id was part of the name) those its links read through.
std::vector<pid_t> reading_dir_owners(const std::filesystem::path& dir, std::string_view rest_of_name) {
  const auto dash = rest_of_name.find('-');
  if (dash != std::string_view::npos) {
    // The digits must fill everything before the dash. "4321-Ab12Cd" has its dash at 4 and a
    // four-digit id, so it names 4321; "12ab-Ab12Cd" parses as 12 with its dash at 4 and falls
    // through to the links.
    if (const auto pid = reading_dir_pid(rest_of_name.substr(0, dash)); pid && dash == std::to_string(*pid).size()) return {*pid};
  }
  std::vector<pid_t> owners;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    // An entry that is no link is passed over without ending the loop: `continue` still runs
    // increment, which resets `ec` before the condition tests it.
    if (ec) continue;
    const std::string text = target.string();
    if (!text.starts_with("/proc/")) continue;
    if (const auto pid = reading_dir_pid(std::string_view(text).substr(6))) owners.push_back(*pid);
  }
  return owners;
}

}  // namespace

// A directory goes only when it has known owners and none of them is alive. This process counts as
// alive, so the directories of its other DescriptorNames objects stay.
void remove_abandoned_descriptor_names(const std::filesystem::path& temp_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDescriptorNamesPrefix)) continue;
    struct stat st {};
    // Only this user's own directories, never through a link.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const auto owners = reading_dir_owners(it->path(), std::string_view(name).substr(kDescriptorNamesPrefix.size()));
    // An older directory without links names no owner: it may be a running older build's, just
    // made, and stays.
    if (owners.empty() || std::any_of(owners.begin(), owners.end(), reading_dir_owner_alive)) continue;
    // A directory that cannot be removed is passed over, and the loop goes on with the next entry.
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

namespace {

// A new directory of names in `temp`; empty when none can be made.
std::string make_names_dir(const std::filesystem::path& temp) {
  // mkdtemp replaces the six X in the string itself, which is why the pattern is a mutable local
  // and is also the result. It creates the directory with access for its owner only.
  std::string pattern = (temp / fmt::format("{}{}-XXXXXX", kDescriptorNamesPrefix, ::getpid())).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

// Without a temporary folder, or when the directory cannot be made, `dir_` stays empty and name()
// answers an empty text instead of failing here.
DescriptorNames::DescriptorNames() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  remove_abandoned_descriptor_names(temp);
  dir_ = make_names_dir(temp);
}

// remove_all deletes the links themselves and does not follow them, so the files behind them are
// untouched.
DescriptorNames::~DescriptorNames() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The descriptor numbers a process reads files through vary with what else it has open: a few
// kept links serve the common ones, and the directory stays small.
constexpr std::size_t kMaxParkedLinks = 8;

// The counter gives every name a new number, so a name taken back does not come to mean another
// file. For descriptor 7 and "x.JPG" the first link is "0.JPG"; forget() parks it as
// "parked-7.JPG", and the next request for 7 and ".JPG" renames it to "1.JPG".
std::string DescriptorNames::name(int fd, const std::string& path) {
  if (dir_.empty()) return {};
  LinkKey key{fd, std::filesystem::path(path).extension().string()};
  std::string out = fmt::format("{}/{}{}", dir_, next_++, key.second);
  if (auto parked = parked_.find(key); parked != parked_.end()) {
    // Moved out first, because the erase below destroys the map entry that holds the text.
    const std::string from = std::move(parked->second);
    parked_.erase(parked);
    // The link's target names only the process and the descriptor number, so a parked link is
    // right again for whatever file that number is open on now. If the rename fails, the parked
    // link is dropped and a new one is made under the same `out`.
    if (::rename(from.c_str(), out.c_str()) == 0) {
      given_.emplace(out, std::move(key));
      return out;
    }
    ::unlink(from.c_str());
  }
  const std::string target = descriptor_path(fd);
  if (::symlink(target.c_str(), out.c_str()) != 0) {
    // A set kept for long (the queue's) may see its directory removed by a cleaner of the
    // temporary folder: it makes another one.
    if (errno != ENOENT) return {};
    // The new directory is made beside the lost one, and the link is tried once more there.
    const std::string again = make_names_dir(std::filesystem::path(dir_).parent_path());
    if (again.empty()) return {};
    dir_ = again;
    // Names in the lost directory lead nowhere now. With `dir_` changed, forget() ignores them,
    // since they no longer start with it.
    given_.clear();
    parked_.clear();
    // `out` still pointed into the old directory, so it is built again with the next number.
    out = fmt::format("{}/{}{}", dir_, next_++, key.second);
    if (::symlink(target.c_str(), out.c_str()) != 0) return {};
  }
  given_.emplace(out, std::move(key));
  return out;
}

void DescriptorNames::forget(const std::string& name) {
  // The added slash keeps out a sibling directory whose name merely begins with this one's. An
  // empty name, as name() gives on failure, is ignored here too.
  if (dir_.empty() || !name.starts_with(dir_ + "/")) return;
  auto given = given_.find(name);
  if (given == given_.end()) {
    ::unlink(name.c_str());
    return;
  }
  // The key is moved out before the erase, since it is still needed for the parked name.
  LinkKey key = std::move(given->second);
  given_.erase(given);
  // Parked under a name no caller was given: one that kept the name it was given finds nothing.
  const std::string parked = fmt::format("{}/parked-{}{}", dir_, key.first, key.second);
  // The order matters: the rename runs only when there is room and no link is parked for this key,
  // because it would otherwise replace that parked link. In the other cases the link is deleted.
  if (parked_.size() >= kMaxParkedLinks || parked_.contains(key) || ::rename(name.c_str(), parked.c_str()) != 0) {
    ::unlink(name.c_str());
    return;
  }
  parked_.emplace(std::move(key), parked);
}

// Judged by the text alone, from the name of the directory holding the file:
// "/tmp/kestrova-reading-4321-Ab12Cd/0.jpg" matches. A path with fewer than two slashes does not
// reach that test when its only slash is not the first character.
bool is_descriptor_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const auto dir_start = path.rfind('/', slash == 0 ? 0 : slash - 1);
  if (dir_start == std::string_view::npos) return false;
  return path.substr(dir_start + 1, slash - dir_start - 1).starts_with(kDescriptorNamesPrefix);
}

bool is_library_output_directory_name(std::string_view name) {
  return name == "_collections" || name == "_reimagines" || name == "_groups" || name == "_original";
}

// The folder's own path is cut off first, so a folder the user added at "/m/_groups" keeps its
// files: "/m/_groups/a.jpg" is no output, while "/m/_groups/_original/a.jpg" is.
bool is_library_output_path(const std::string& path, const std::string& folder_path) {
  std::string_view rest = path;
  if (!folder_path.empty() && rest.starts_with(folder_path)) rest.remove_prefix(folder_path.size());
  // Read off the text, name by name up to the file's own: the scan asks this for every file.
  for (std::size_t end = rest.find('/'); end != std::string_view::npos; end = rest.find('/')) {
    const std::string_view name = rest.substr(0, end);
    if (is_library_output_directory_name(name)) return true;
    // Drops the name and its slash. The last name has no slash after it and is not tested, so a
    // file itself called "_groups" does not count.
    rest.remove_prefix(end + 1);
  }
  return false;
}

namespace {

// The list must hold lower-case extensions without the dot, as lower_extension returns them.
bool extension_in(const std::string& path, std::initializer_list<std::string_view> list) {
  const std::string ext = lower_extension(path);
  return std::find(list.begin(), list.end(), ext) != list.end();
}

class DefaultInference final : public InferenceServices {
 public:
  bool image_model_files_exist() override { return false; }
  bool face_model_files_exist() override { return false; }
  bool is_local_model_available() override { return false; }
  std::vector<std::string> list_available_inference_backends() override { return {"auto", "cpu"}; }
  // Accepts any name and keeps nothing; the list of backends above does not change with it.
  void set_active_inference_backend(const std::string&) override {}
  void unload_disabled_local_models() override {}
  void start_model_preload() override {}
  Result<ImageEmbeddingBatch> get_image_embeddings(const std::vector<ImageRecord>&) override {
    return feature_unavailable_error("get_image_embeddings");
  }
  Result<VideoEmbeddingBatch> get_video_embeddings(const std::vector<VideoRecord>&) override {
    return feature_unavailable_error("get_video_embeddings");
  }
  Result<FaceImageEmbeddingBatch> get_face_image_embeddings(const std::vector<ImageRecord>&) override {
    return feature_unavailable_error("get_face_image_embeddings");
  }
  Result<FaceVideoEmbeddings> get_face_video_embeddings(const VideoRecord&) override {
    return feature_unavailable_error("get_face_video_embeddings");
  }
  Result<void> add_image_embeddings_to_db(const ImageEmbeddingBatch&) override {
    return feature_unavailable_error("add_image_embeddings_to_db");
  }
  Result<void> add_video_embeddings_to_db(const VideoEmbeddingBatch&) override {
    return feature_unavailable_error("add_video_embeddings_to_db");
  }
  Result<void> add_face_image_embeddings_to_db(const FaceImageEmbeddingBatch&) override {
    return feature_unavailable_error("add_face_image_embeddings_to_db");
  }
  Result<void> add_face_video_embeddings_to_db(const FaceVideoEmbeddings&) override {
    return feature_unavailable_error("add_face_video_embeddings_to_db");
  }
  Result<void> update_clusters(std::int64_t) override { return feature_unavailable_error("update_clusters"); }
};

class DefaultOrganization final : public OrganizationServices {
 public:
  // Both questions must be overridden, since the interface itself answers true.
  bool can_extend_groups() override { return false; }
  bool can_extend_faces() override { return false; }
  Result<void> extend_groups_operation(std::int64_t, bool) override {
    return feature_unavailable_error("extend_groups_operation");
  }
  Result<void> extend_faces(std::int64_t, bool videos) override {
    return feature_unavailable_error(videos ? "extend_video_faces" : "extend_image_faces");
  }
};

class DefaultAccount final : public AccountServices {
 public:
  bool has_oauth_session() override { return false; }
  bool app_key_available() override { return false; }
  bool app_key_configured() override { return false; }
  // An error instead of 0, so that an unknown balance is not taken for a used-up one.
  Result<std::int64_t> indexing_credits_remaining() override { return feature_unavailable_error("get_user_info"); }
};

class DefaultCloud final : public CloudLibraryServices {
 public:
  // Without the OneDrive library no replica folder or legacy source can exist.
  std::optional<std::string> cloud_source_for_folder(db::Db&, std::int64_t) override { return std::nullopt; }
  bool is_legacy_onedrive_folder(db::Db&, std::int64_t) override { return false; }
  // True tells the caller that the folder is an ordinary local one to scan; a text would be an
  // error.
  std::variant<bool, std::string> sync_onedrive_folder(std::int64_t) override { return true; }
  // Here a returned text is the error and an empty optional would mean success, so these methods
  // must return a text to refuse.
  std::optional<std::string> dispatch_onedrive_action(const std::string&, const nlohmann::json&) override {
    return std::string("This feature is not available yet");
  }
  std::optional<std::string> configure_source(const nlohmann::json&) override {
    return std::string("This feature is not available yet");
  }
  std::optional<std::string> pull_cloud_replica(db::Db&) override {
    return std::string("This feature is not available yet");
  }
};

class DefaultPhotos final : public PhotosServices {
 public:
  // The question is answered from the table even though scanning is not possible here.
  bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) override {
    return db.query_int64("SELECT EXISTS (SELECT 1 FROM apple_photos_sources WHERE folder_id = ?1)", folder_id)
               .value_or(0) != 0;
  }
  std::optional<std::string> scan_apple_photos_source(std::int64_t, std::function<bool()>) override {
    return std::string("Apple Photos is available on macOS only");
  }
  void set_photos_source_error(db::Db& db, std::int64_t folder_id, const std::string& text) override {
    db.execute("UPDATE apple_photos_sources SET last_error = ?2 WHERE folder_id = ?1", folder_id, text);
  }
  void set_photos_inbound_suppression(db::Db& db, bool on) override {
    // Autocommit means that no transaction is open. The switch would then be committed on its own,
    // and a later failure of the caller's work could not roll it back.
    if (db.autocommit()) throw db::Error("Photos inbound suppression requires a transaction");
    db.execute("UPDATE apple_photos_organization_control SET inbound = ?1 WHERE id = 1", on ? 1 : 0);
  }
};

class DefaultSync final : public SyncServices {
 public:
  explicit DefaultSync(std::shared_ptr<CaptureMetadataRefresh> capture) : capture_(std::move(capture)) {}
  // One row per folder and path: a repeated issue replaces the reason and renews `seen_at`, the
  // time finish_scan_coverage uses to tell current issues from old ones.
  void record_scan_issue(db::Db& db, std::int64_t folder_id, const std::string& path,
                         const std::string& reason) override {
    // An issue's path is only ever shown; a name that is not UTF-8 (the indexer refuses those)
    // is kept as text so that every reader can send it on as JSON.
    db.execute(
        "INSERT INTO scan_issues (folder_id, path, reason, seen_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (folder_id, path) DO UPDATE SET reason = excluded.reason, seen_at = excluded.seen_at",
        folder_id, utf8::lossy(path), reason, jobs::current_time_ms());
  }
  void finish_scan_coverage(db::Db& db, std::int64_t folder_id, std::int64_t scan_start_ms,
                            bool walk_complete) override {
    // Issues not seen again since the scan began are dropped: with a start of 1000, one seen at
    // 900 goes and one seen at 1000 stays. After an incomplete walk all are kept, as it may not
    // have reached their files. The start must come from the same clock as `seen_at`.
    if (walk_complete) {
      db.execute("DELETE FROM scan_issues WHERE folder_id = ?1 AND seen_at < ?2", folder_id, scan_start_ms);
    }
    // Runs after the deletion so that the stored count covers only the remaining issues.
    db.execute(
        "UPDATE media_sources SET scan_completed_at = ?2, updated_at = ?2, "
        "scan_issue_count = (SELECT COUNT(*) FROM scan_issues WHERE folder_id = ?1), revision = revision + 1 "
        "WHERE legacy_folder_id = ?1",
        folder_id, jobs::current_time_ms());
  }
  std::optional<std::string> refresh_image_capture_metadata(db::Db& db, const ImageRecord& image) override {
    if (!capture_) return std::string("capture metadata refresh is not available yet");
    return capture_->refresh_image(db, image);
  }
  std::optional<std::string> refresh_video_capture_metadata(db::Db& db, const VideoRecord& video) override {
    if (!capture_) return std::string("capture metadata refresh is not available yet");
    return capture_->refresh_video(db, video);
  }
  void wake_sync_worker() override {}
  // Cloud sync is not part of this build: switching it on must not mark the library as seeded.
  void prepare_remote_sync(db::Db&) override { throw db::Error("cloud sync is not available yet"); }
  void seed_sync_outbox(db::Db&) override { throw db::Error("cloud sync is not available yet"); }
  std::string load_local_device_id(db::Db& db) override {
    auto id = db.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
    // A missing identity is an error; none is made up here.
    if (!id) throw db::Error("local device identity is missing");
    return *id;
  }

 private:
  std::shared_ptr<CaptureMetadataRefresh> capture_;
};

class DefaultRelay final : public RelayServices {
 public:
  void set_relay_access(bool) override {}
};

}  // namespace

// The trash is looked for in the whole path, the folder's own part included, whereas output
// directories count only below the folder. Both tests come before the extension, so a "jpg" in
// either place is refused.
bool is_supported_image_path(const std::string& path, const std::string& folder_path) {
  if (has_trash_component(path) || is_library_output_path(path, folder_path)) return false;
  return extension_in(path, {"jpg", "jpeg", "png", "webp", "heic", "heif", "tif", "tiff", "bmp", "gif", "avif"});
}

bool is_supported_video_path(const std::string& path, const std::string& folder_path) {
  if (has_trash_component(path) || is_library_output_path(path, folder_path)) return false;
  return extension_in(path, {"mp4", "mov", "avi", "mkv", "webm"});
}

std::shared_ptr<SyncServices> local_sync_services(std::shared_ptr<CaptureMetadataRefresh> capture) {
  return std::make_shared<DefaultSync>(std::move(capture));
}

LibraryServices default_library_services(const std::filesystem::path& library_dir) {
  LibraryServices s;
  s.library_dir = library_dir;
  s.media = library_media_indexer(library_dir);
  s.inference = std::make_shared<DefaultInference>();
  s.organization = std::make_shared<DefaultOrganization>();
  s.account = std::make_shared<DefaultAccount>();
  s.cloud = std::make_shared<DefaultCloud>();
  s.photos = std::make_shared<DefaultPhotos>();
  // Without a capture refresh, scan issues and coverage are still recorded, and the two metadata
  // refreshes answer with a message.
  s.sync = local_sync_services(nullptr);
  s.relay = std::make_shared<DefaultRelay>();
  return s;
}

}  // namespace kestrova::library_services
