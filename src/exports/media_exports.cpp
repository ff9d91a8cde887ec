/*
 * Copies the members of a group or collection into a folder of their own, with a journal line for
 * each member and a closing result.json. Both registered commands enter at materialize_selection,
 * which asks the OneDrive route first and otherwise calls export_selection; that opens the folder
 * and sends each member through export_member and export_asset. Copies and result.json are written
 * under a temporary name and renamed without replacing anything, and result.json comes last, so
 * its presence marks a finished export. remove_stale_parts clears temporary files that an
 * interrupted run left behind.
 */
#include "exports/media_exports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/app_handle.h"
#include "base/crash_point.h"
#include "base/file_io.h"
#include "base/logging.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "cloud/network.h"
#include "exports/library_links.h"
#include "exports/onedrive_route.h"
#include "exports/watermark_rendering.h"
#include "media/image_decoding.h"
#include "media/media_content.h"

namespace kestrova::media_exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- small file helpers ----------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one object at a time owns the descriptor and closes it.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Setting -1 makes a second reset, and the destructor after it, do nothing.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The default argument reads errno at the call, so callers use this straight after the failing
// call; a code that did not come through errno is passed in.
ContextError os_error(std::string context, int code = errno) {
  return ContextError::io(code == ENOENT ? IoKind::NotFound : code == EACCES ? IoKind::PermissionDenied : IoKind::Other,
                          code, fmt::format("{} (os error {})", std::strerror(code), code))
      .context(std::move(context));
}

// Invalid sequences become U+FFFD, so every path can travel as JSON text.
std::string lossy_text(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte or other impossible lead gives 0 and is replaced.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length > 0 && i + length <= bytes.size() && utf8::is_valid(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // One replacement for one bad byte, then a fresh start at the next: the bytes 61 FF 62
      // become a, U+FFFD, b.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// nlohmann's dump throws on invalid UTF-8, so a path goes through here before it enters a
// manifest; the result may no longer open the file.
std::string path_text(const fs::path& path) { return lossy_text(path.native()); }

// The last component of a path, as the file name of a member ("a/b/" gives "b"); nothing for
// a root, "..", or an empty path.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".." || name == "." || name == "/") return std::nullopt;
  return std::string(name);
}

// Tells whether a name can stand as one directory entry. A slash would lead into another folder,
// and a NUL would cut the name short in a system call.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The value of the first pair of "name={text}" read as form data.
std::string form_decoded_name(std::string_view text) {
  // For example, "My%20cat+1.jpg&v=2" gives "My cat 1.jpg".
  const auto amp = text.find('&');
  if (amp != std::string_view::npos) text = text.substr(0, amp);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // A percent sign without two hex digits after it stays as it is, so "50%" comes back
      // unchanged. The digit checks also keep stoi from throwing.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return lossy_text(out);
}

// Accepts 32 bare hex digits, the hyphenated form of 36 characters, that form in braces, and that
// form after "urn:uuid:" in any letter case. None of them can hold a slash, so an accepted id can
// go into a file name.
bool is_uuid(std::string_view id) {
  auto hex_run = [](std::string_view s) {
    for (char c : s) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  auto hyphenated = [&](std::string_view s) {
    return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' && hex_run(s.substr(0, 8)) &&
           hex_run(s.substr(9, 4)) && hex_run(s.substr(14, 4)) && hex_run(s.substr(19, 4)) && hex_run(s.substr(24));
  };
  if (id.size() == 32) return hex_run(id);
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated(id.substr(1, 36));
  if (id.size() == 45) {
    std::string prefix(id.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefix == "urn:uuid:" && hyphenated(id.substr(9));
  }
  return hyphenated(id);
}

// Stem and extension as the file name splits them: a leading dot alone does not start an
// extension (".profile" is all stem).
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  // The last dot counts: "a.tar.gz" splits into "a.tar" and "gz". Both parts are views into the
  // argument and must not outlive its text.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return network::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Outcome<void> write_text(int fd, std::string_view text, const std::string& what) {
  if (!file_io::write_all(fd, text.data(), text.size())) return os_error("failed to write " + what);
  return {};
}

// Writes `produce`'s bytes under a temporary name in the directory, flushes them to stable
// storage and renames them to `name` without replacing anything. On failure the temporary
// file is removed and nothing carries the final name.
template <typename Produce>
Outcome<void> write_new_file(int dir_fd, const std::string& name, Produce&& produce) {
  // remove_stale_parts finds leftovers by the leading dot and the .part ending, so the two must
  // change together.
  const std::string temporary = fmt::format(".{}.part", network::random_uuid());
  Fd file(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file.valid()) return os_error(fmt::format("failed to create {}", name));
  // The error is built before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto fail = [&](ContextError error) -> Outcome<void> {
    file.reset();
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return error;
  };
  if (Outcome<void> written = produce(file.get()); !written.ok()) return fail(std::move(written).error());
  // Flushed before the rename: otherwise a power loss could leave the final name on a file whose
  // bytes never reached the disk.
  if (::fsync(file.get()) != 0) return fail(os_error(fmt::format("failed to flush {}", name)));
  file.reset();
  crash_point::reach("export.part_written");
  // The rename is the last step, so a file under its final name is complete. The error number is
  // returned, not left in errno, and is passed on.
  if (const int err = file_io::place_no_replace(dir_fd, temporary.c_str(), name.c_str()); err != 0) {
    return fail(os_error(fmt::format("failed to create {}", name), err));
  }
  return {};
}

Outcome<void> copy_bytes(int in_fd, int out_fd) {
  for (;;) {
    // Null offsets make the kernel use and advance both file positions, so if a later call fails
    // the plain loop below carries on from there instead of starting over. Each call asks for up
    // to 1 GiB.
    const ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These codes mean that the call does not suit this pair of files. Any other code, such as
    // that for a full disk, ends the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return os_error("failed to copy the original");
    }
    break;  // file systems that cannot copy between them: plain reads and writes
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("failed to read the original");
    }
    if (!file_io::write_all(out_fd, buffer.data(), static_cast<std::size_t>(n))) {
      return os_error("failed to write the copy");
    }
  }
}

// `original` is the source file, opened once; `source` its name, which gives its format.
Outcome<std::string> export_asset(const file_io::ReadOnlyFile& original, const std::string& source, int export_fd,
                                  const fs::path& export_dir, const std::string& asset_id, std::string_view media_type,
                                  const std::optional<watermarks::Watermark>& watermark, const std::string& filename) {
  if (!is_uuid(asset_id)) return ContextError("invalid asset identity");
  // A video is copied byte for byte even when a watermark was chosen.
  const bool watermarked = media_type == "image" && watermark.has_value();
  const std::string name = copy_name(filename, asset_id, watermarked);
  if (name.empty()) return ContextError("asset has no filename");
  // Nothing is decoded or copied for a name that is already taken; the rename would refuse it.
  struct stat existing {};
  // A link counts as taken too, even one that points nowhere.
  if (::fstatat(export_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // fstatat succeeded and set no errno, so the code is given here.
    return os_error(fmt::format("failed to create {}", name), EEXIST);
  }
  Outcome<void> written = write_new_file(export_fd, name, [&](int fd) -> Outcome<void> {
    if (!watermarked) return copy_bytes(original.fd(), fd);
    if (!utf8::is_valid(source)) return ContextError("unsupported file path encoding");
    // The image is read by way of the open descriptor, so a name that has since come to point
    // elsewhere does not matter; the source name supplies just the extension.
    auto decoded = image_decoding::read_local_image(media_content::descriptor_path(original.fd()),
                                                    image_decoding::lowercase_extension(source));
    if (!decoded.ok()) return ContextError(decoded.error().display_message);
    auto stamped = watermark_rendering::apply_watermark(decoded->image, *watermark);
    if (!stamped.ok()) return ContextError(stamped.error().display_message);
    // JPEG has no transparency, so transparent areas turn white here.
    const imaging::Image rgb = imaging::flatten(std::move(stamped.value()), imaging::kWhite);
    std::vector<std::uint8_t> jpeg;
    std::string error;
    if (!imaging::encode_jpeg(rgb, 95, jpeg, error)) return ContextError(error).context("failed to encode the copy");
    if (!file_io::write_all(fd, jpeg.data(), jpeg.size())) return os_error("failed to write the copy");
    return {};
  });
  if (!written.ok()) return std::move(written).error();
  return path_text(export_dir / name);
}

// ---- record reading ---------------------------------------------------------------------------

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

ContextError invalid_type(const json& v, std::string_view expected) {
  return ContextError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Outcome<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Both an explicit null and an absent optional field, for which record_fields supplies a null,
// come out empty.
Outcome<std::optional<std::string>> read_optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

Outcome<std::uint64_t> read_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have returned above, so an integer here is a signed one such as -1 and gets
  // "invalid value"; 1.5 and "3" get "invalid type".
  if (v.is_number_integer()) {
    return ContextError(fmt::format("invalid value: {}, expected u64", describe(v)));
  }
  return invalid_type(v, "u64");
}

// Looks the record's fields up in an object (once each) or takes them from an array.
Outcome<std::vector<const json*>> record_fields(const json& value, std::span<const char* const> names,
                                                std::span<const bool> optional, std::string_view record) {
  // The result points into `value` or at kNull, so `value` must outlive it. `names` and `optional`
  // run in parallel, and the positions of the result follow `names`. Object keys not listed are
  // ignored.
  std::vector<const json*> out(names.size(), nullptr);
  // Static because the returned pointers refer to it after the call.
  static const json kNull;
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) {
        out[i] = &*it;
      } else if (optional[i]) {
        out[i] = &kNull;
      } else {
        return ContextError(fmt::format("missing field `{}`", names[i]));
      }
    }
    return out;
  }
  if (value.is_array()) {
    // The array form has no way to leave a field out: an item needs 4 elements, with null for an
    // absent output_path or error.
    if (value.size() != names.size()) {
      return ContextError(fmt::format("invalid length {}, expected {} with {} elements", value.size(), record,
                                      names.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value[i];
    return out;
  }
  return invalid_type(value, record);
}

Outcome<ExportItem> item_from_json(const json& value) {
  static constexpr const char* kNames[] = {"asset_id", "filename", "output_path", "error"};
  static constexpr bool kOptional[] = {false, false, true, true};
  auto fields = record_fields(value, kNames, kOptional, "struct ExportItem");
  if (!fields.ok()) return std::move(fields).error();
  // The indexes below follow the order of kNames, so a reordering there has to be carried over.
  const auto& f = fields.value();
  auto asset = read_string(*f[0]);
  if (!asset.ok()) return std::move(asset).error();
  auto filename = read_string(*f[1]);
  if (!filename.ok()) return std::move(filename).error();
  auto output = read_optional_string(*f[2]);
  if (!output.ok()) return std::move(output).error();
  auto error = read_optional_string(*f[3]);
  if (!error.ok()) return std::move(error).error();
  return ExportItem{std::move(asset.value()), std::move(filename.value()), std::move(output.value()),
                    std::move(error.value())};
}

Outcome<ExportManifest> manifest_from_json(const json& value) {
  static constexpr const char* kNames[] = {"device_id", "destination", "manifest_path", "exported",
                                           "failed",    "items",       "items_truncated"};
  static constexpr bool kOptional[] = {false, false, false, false, false, false, false};
  auto fields = record_fields(value, kNames, kOptional, "struct ExportManifest");
  if (!fields.ok()) return std::move(fields).error();
  const auto& f = fields.value();
  ExportManifest m;
  std::string* texts[] = {&m.device_id, &m.destination, &m.manifest_path};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_string(*f[i]);
    if (!text.ok()) return std::move(text).error();
    *texts[i] = std::move(text.value());
  }
  auto exported = read_count(*f[3]);
  if (!exported.ok()) return std::move(exported).error();
  auto failed = read_count(*f[4]);
  if (!failed.ok()) return std::move(failed).error();
  m.exported = exported.value();
  m.failed = failed.value();
  if (!f[5]->is_array()) return invalid_type(*f[5], "a sequence");
  for (const auto& entry : *f[5]) {
    auto item = item_from_json(entry);
    if (!item.ok()) return std::move(item).error();
    m.items.push_back(std::move(item.value()));
  }
  if (!f[6]->is_boolean()) return invalid_type(*f[6], "a boolean");
  m.items_truncated = f[6]->get<bool>();
  return m;
}

// ---- the export's steps -------------------------------------------------------------------------

struct Selection {
  std::string name;
  std::string folder_path;
  std::int64_t folder_id = 0;
};

struct KindTables {
  const char* selection_sql;
  // Must yield asset id, path and media type in this order, with ?1 as the sole parameter;
  // export_selection reads the columns by position.
  const char* members_sql;
  // The folder under the export base; remove_stale_parts lists the same names and has to follow a
  // change.
  const char* parent;
};

// Ordering by the first column, the asset id, makes repeated exports list the same members in the
// same order.
constexpr KindTables kGroup{
    "SELECT s.name, f.path, f.id FROM groups s JOIN folders f ON f.id = s.folder_id WHERE s.id = ?1",
    "SELECT i.asset_uuid, i.path, 'image' FROM images i JOIN group_images m ON m.image_id = i.id "
    "WHERE m.group_id = ?1 AND m.is_removed = 0 ORDER BY 1",
    "_groups"};
// ORDER BY 1 applies to the whole union, so images and videos are mixed by asset id. The two
// halves share ?1, which needs one bind.
constexpr KindTables kCollection{
    "SELECT s.name, f.path, f.id FROM collections s JOIN folders f ON f.id = s.folder_id WHERE s.id = ?1",
    "SELECT i.asset_uuid, i.path, 'image' FROM images i JOIN collection_images m ON m.image_id = i.id "
    "WHERE m.collection_id = ?1 AND m.is_removed = 0 "
    "UNION ALL SELECT v.asset_uuid, v.path, 'video' FROM videos v JOIN collection_videos m ON m.video_id = v.id "
    "WHERE m.collection_id = ?1 ORDER BY 1",
    "_collections"};
constexpr const char* kCollectionImagesOnly =
    "SELECT i.asset_uuid, i.path, 'image' FROM images i JOIN collection_images m ON m.image_id = i.id "
    "WHERE m.collection_id = ?1 AND m.is_removed = 0 ORDER BY 1";

// The journal's lines go out through an 8 KiB buffer.
class JournalWriter {
 public:
  // Does not own the descriptor and does not flush when destroyed: the caller must call flush()
  // while the descriptor is open.
  explicit JournalWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
  Outcome<void> append(const std::string& line) {
    // Older lines go out first, which keeps the order. With 8000 bytes waiting, a line of 300
    // sends the 8000 and then waits alone.
    if (buffer_.size() + line.size() > kCapacity) {
      if (auto flushed = flush(); !flushed.ok()) return flushed;
    }
    // A line of 8192 bytes or more skips the buffer, which is empty by now.
    if (line.size() >= kCapacity) return write_text(fd_, line, "manifest.jsonl");
    buffer_ += line;
    return {};
  }
  Outcome<void> flush() {
    auto written = write_text(fd_, buffer_, "manifest.jsonl");
    buffer_.clear();
    return written;
  }

 private:
  static constexpr std::size_t kCapacity = 8192;
  int fd_;
  std::string buffer_;
};

// The export folder is new or, for a keyed request, the folder of an earlier request.
struct ExportFolder {
  // Left unset when `stored` is filled, so check `stored` before using it.
  Fd fd;
  fs::path path;
  std::optional<ExportManifest> stored;  // the earlier request's summary
};

Outcome<ExportFolder> open_export_folder(const fs::path& parent, int parent_fd, const std::string& name, bool keyed) {
  ExportFolder folder;
  folder.path = parent / name;
  struct stat st {};
  // This look follows links. One that points nowhere counts as missing, and mkdirat then fails
  // because the name is taken.
  const bool exists = ::fstatat(parent_fd, name.c_str(), &st, 0) == 0;
  // Without a key the folder must be new: mkdirat fails on an existing name, so an older export is
  // not added to.
  if (!exists || !keyed) {
    if (::mkdirat(parent_fd, name.c_str(), 0755) != 0) {
      return os_error(fmt::format("failed to create export directory {}", path_text(folder.path)));
    }
  } else {
    // Looks again without following, since only this shows that the entry itself is a link.
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_error(fmt::format("failed to examine {}", path_text(folder.path)));
    }
    if (S_ISLNK(st.st_mode)) return ContextError("unsafe export directory");
    const std::string interrupted = fmt::format(
        "previous export was interrupted; review {} before requesting a new export", path_text(folder.path));
    if (!S_ISDIR(st.st_mode)) return ContextError(interrupted);
    Fd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return os_error(fmt::format("failed to open {}", path_text(folder.path)));
    struct stat result {};
    // result.json is written last, so a folder without it belongs to an export that did not reach
    // its end. It is reported instead of resumed or overwritten.
    if (::fstatat(dir.get(), "result.json", &result, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(result.st_mode)) {
      return ContextError(interrupted);
    }
    Fd file(::openat(dir.get(), "result.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return os_error("failed to read result.json");
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("failed to read result.json");
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    auto stored = parse_export_manifest(text);
    if (!stored.ok()) return std::move(stored).error().context("failed to parse result.json");
    folder.stored = std::move(stored.value());
    return folder;
  }
  folder.fd = Fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd.valid()) return os_error(fmt::format("failed to open {}", path_text(folder.path)));
  return folder;
}

// The item of one member; a failure here marks only this member failed. `Stop` ends the export.
struct Stop {
  ContextError error;
};

std::variant<ExportItem, Stop> export_member(db::Db& conn, const ExportFolder& folder, const ExportRequest& request,
                                             const std::string& asset_id, const std::string& path,
                                             const std::string& media_type) {
  auto name = last_component(path);
  // No usable name ends the whole export, unlike a missing original, which is noted in the item.
  if (!name) return Stop{ContextError("asset has no filename")};
  std::string display = lossy_text(*name);
  const bool cloud = path.rfind("zelm-cloud:", 0) == 0;
  const bool photos = path.rfind("apple-photos:", 0) == 0;
  if (cloud) {
    // Decoded before the check, because "a%2Fb" shows its slash only afterwards.
    display = form_decoded_name(display);
    if (!is_plain_component(display)) return Stop{ContextError("Invalid cloud filename")};
  } else if (photos) {
    try {
      auto stored = conn.query_text("SELECT filename FROM media_assets WHERE id = ?1", asset_id);
      if (!stored) throw db::Error("Query returned no rows");
      display = *stored;
    } catch (const db::Error& e) {
      return Stop{ContextError(e.what())};
    }
    if (!is_plain_component(display)) return Stop{ContextError("Invalid Apple Photos filename")};
  }
  // Exactly one of the two empty fields is filled at the end: output_path on success, error on
  // failure.
  ExportItem item{asset_id, display, std::nullopt, std::nullopt};
  // Called on the spot, so each early return below becomes this member's outcome and the export
  // goes on to the next one.
  auto written = [&]() -> Outcome<std::string> {
    std::string source = path;
    std::string export_name = display;
    // Declared outside the branch so that the local copy is held until the bytes have been read.
    std::optional<image_decoding::LocalCopy> copy;
    if (cloud || photos) {
      auto fetched = library_links::fetch_remote_original(path);
      if (!fetched.ok()) return std::move(fetched).error();
      copy = std::move(fetched.value());
      source = copy->path;
      // The copy's extension follows the media type: "IMG_1.HEIC" is exported as "IMG_1.jpg",
      // while item.filename keeps the stored name.
      if (photos) export_name = std::string(split_name(display).first) + (media_type == "video" ? ".mp4" : ".jpg");
    }
    // Opened once, a local original inside its own folder without following a link below it;
    // what is copied or stamped is read through this descriptor only.
    auto opened = copy ? file_io::open_checked(source, [](const fs::path&) { return true; })
                       : media_content::open_asset_original(conn, asset_id, source);
    if (!opened) {
      return ContextError(opened.error().outside ? "original is outside its indexed folder"
                                                 : "original is missing or unavailable");
    }
    return export_asset(opened.value(), source, folder.fd.get(), folder.path, asset_id, media_type, request.watermark,
                        export_name);
  }();
  if (written.ok()) {
    item.output_path = std::move(written.value());
  } else {
    item.error = written.error().full_text();
  }
  return item;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const ExportItem& item) {
  // Ordered JSON keeps these keys in the order written, the same as kNames in item_from_json.
  // Absent values are written as null, not left out, so each journal line has all four keys.
  nlohmann::ordered_json out;
  out["asset_id"] = item.asset_id;
  out["filename"] = item.filename;
  out["output_path"] = item.output_path ? nlohmann::ordered_json(*item.output_path) : nullptr;
  out["error"] = item.error ? nlohmann::ordered_json(*item.error) : nullptr;
  return out;
}

// Written to result.json and read back by parse_export_manifest for a keyed repeat, so a key added
// or renamed here must be matched in manifest_from_json.
nlohmann::ordered_json to_json(const ExportManifest& manifest) {
  nlohmann::ordered_json out;
  out["device_id"] = manifest.device_id;
  out["destination"] = manifest.destination;
  out["manifest_path"] = manifest.manifest_path;
  out["exported"] = manifest.exported;
  out["failed"] = manifest.failed;
  out["items"] = nlohmann::ordered_json::array();
  for (const auto& item : manifest.items) out["items"].push_back(to_json(item));
  out["items_truncated"] = manifest.items_truncated;
  return out;
}

Outcome<ExportItem> parse_export_item(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  return item_from_json(parsed.value());
}

Outcome<ExportManifest> parse_export_manifest(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed.ok()) return std::move(parsed).error();
  return manifest_from_json(parsed.value());
}

// ---- names --------------------------------------------------------------------------------------

std::string export_folder_name(std::string_view selection_name, std::string_view suffix) {
  // Linux file systems take at most 255 bytes per name: 80 characters of a three- or four-byte
  // script and the 64-character suffix would pass it, and the folder could never be made.
  const std::size_t byte_budget = kMaxFolderNameBytes > suffix.size() + 1 ? kMaxFolderNameBytes - suffix.size() - 1 : 0;
  // The budget above leaves room for the dash and suffix: a 64-character suffix takes 65 bytes of
  // the limit.
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  const std::string text = lossy_text(selection_name);
  while (i < text.size() && count < 80) {
    UChar32 cp = 0;
    const std::size_t start = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), cp);
    const bool numeric = (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
    const bool kept = cp == '-' || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || numeric;
    // Checked before appending, with 1 byte for an underscore, so a character goes in whole or not
    // at all.
    if (out.size() + (kept ? i - start : 1) > byte_budget) break;
    if (kept) {
      out.append(text, start, i - start);
    } else {
      // "Été 2024/b" becomes "Été_2024_b". Slashes and dots end up here as well, so the result is
      // a single plain name.
      out += '_';
    }
    ++count;
  }
  if (out.empty()) out = "export";
  return fmt::format("{}-{}", out, suffix);
}

std::string keyed_suffix(std::string_view kind, std::int64_t selection_id, std::string_view key) {
  // The line breaks keep the parts apart: without them id 1 with key "2x" and id 12 with key "x"
  // would hash the same text. Changing the format makes keyed requests miss the folders of earlier
  // ones.
  return sha256_hex(fmt::format("{}\n{}\n{}", kind, selection_id, key));
}

std::string copy_name(std::string_view filename, std::string_view asset_id, bool watermarked) {
  auto [stem, extension] = split_name(filename);
  // Empty only for an empty filename, since a leading dot belongs to the stem. export_asset turns
  // the empty result into an error.
  if (stem.empty()) return {};
  std::size_t cut = stem.size();
  if (cut > 160) {
    // If a three-byte character fills bytes 159 to 161, byte 160 is a continuation byte and the
    // cut moves back to 159.
    cut = 160;
    // Never split a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  }
  // A watermarked copy is re-encoded as JPEG, so "cat.png" ends in ".jpg" after the asset id;
  // without a watermark it keeps ".png". A name with no extension gets "bin".
  std::string ext = watermarked                                      ? std::string("jpg")
                    : extension && utf8::is_valid(*extension)         ? std::string(*extension)
                                                                      : std::string("bin");
  return fmt::format("{}-{}.{}", stem.substr(0, cut), asset_id, ext);
}

// ---- export_selection ---------------------------------------------------------------------------

Outcome<ExportManifest> export_selection(db::Db& conn, const fs::path& library_dir, const ExportRequest& request) {
  const KindTables* tables = request.kind == "group" ? &kGroup : request.kind == "collection" ? &kCollection : nullptr;
  if (tables == nullptr) return ContextError("unsupported export selection");

  Selection selection;
  try {
    auto select = conn.prepare(tables->selection_sql);
    select.bind(1, request.selection_id);
    if (!select.step()) throw db::Error("Query returned no rows");
    selection = Selection{select.column_text(0), select.column_text(1), select.column_int64(2)};
  } catch (const db::Error& e) {
    return ContextError(e.what()).context("export selection does not exist");
  }

  fs::path base;
  try {
    // A base given by the caller wins over the Apple Photos folder, which wins over the library
    // folder's own path. Only the Apple Photos folder is created on demand; the other two must
    // exist, or realpath fails.
    if (request.export_base) {
      base = *request.export_base;
    } else if (library_links::apple_photos_source_exists(conn, selection.folder_id)) {
      base = library_dir / "apple-photos-outputs";
      std::error_code ec;
      fs::create_directories(base, ec);
      if (ec) return ContextError(ec.message()).context("failed to create apple-photos-outputs");
    } else {
      base = selection.folder_path;
    }
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }
  // Links in the base are resolved once here; the export's own folders below it may not be links.
  // The returned buffer is malloc'd and is freed after the copy into fs::path.
  char* resolved = ::realpath(base.c_str(), nullptr);
  if (resolved == nullptr) return os_error("source folder is offline or missing");
  const fs::path canonical_base(resolved);
  std::free(resolved);

  const fs::path parent = canonical_base / tables->parent;
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    if (::mkdir(parent.c_str(), 0755) != 0) return os_error(fmt::format("failed to create {}", path_text(parent)));
  }
  // The stat above follows a link, so lstat is needed to notice that the parent is one.
  if (::lstat(parent.c_str(), &st) != 0) return os_error(fmt::format("failed to examine {}", path_text(parent)));
  if (S_ISLNK(st.st_mode)) return ContextError("export root must not be a symbolic link");
  if (!S_ISDIR(st.st_mode)) return ContextError("export root is not a directory");
  // The export folder is created and opened relative to this descriptor, so it lands in this
  // directory even if the path is renamed meanwhile.
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd.valid()) return os_error(fmt::format("failed to open {}", path_text(parent)));

  // A repeated key leads back to the same folder as long as the selection keeps its name; without
  // a key a random suffix makes a new folder each time.
  const std::string suffix = request.idempotency_key
                                 ? keyed_suffix(request.kind, request.selection_id, *request.idempotency_key)
                                 : network::random_uuid();
  auto opened = open_export_folder(parent, parent_fd.get(), export_folder_name(selection.name, suffix),
                                   request.idempotency_key.has_value());
  if (!opened.ok()) return std::move(opened).error();
  ExportFolder folder = std::move(opened.value());
  // A finished earlier export under this key is returned as stored, without copying again.
  if (folder.stored) return std::move(*folder.stored);

  const char* members_sql = request.kind == "collection" && request.images_only ? kCollectionImagesOnly
                                                                                : tables->members_sql;
  std::optional<db::Statement> members;
  try {
    members.emplace(conn.prepare(members_sql));
    members->bind(1, request.selection_id);
  } catch (const db::Error& e) {
    return ContextError(e.what());
  }

  // From the folder's creation until result.json is written, an error return leaves the folder as
  // an unfinished export, and a repeat with the same key is answered with the "interrupted"
  // message.
  Fd journal(::openat(folder.fd.get(), "manifest.jsonl", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!journal.valid()) return os_error("failed to create manifest.jsonl");
  JournalWriter writer(journal.get());

  ExportManifest manifest;
  try {
    auto device = conn.query_text("SELECT value FROM app_settings WHERE key = 'local_device_id'");
    if (!device) throw db::Error("Query returned no rows");
    manifest.device_id = *device;
  } catch (const db::Error& e) {
    return ContextError(e.what()).context("failed to read local_device_id");
  }
  manifest.destination = path_text(folder.path);
  manifest.manifest_path = path_text(folder.path / "manifest.jsonl");

  try {
    // export_member may run its own queries on the same connection while this statement is open,
    // which SQLite allows.
    while (members->step()) {
      const std::string asset_id = members->column_text(0);
      const std::string path = members->column_text(1);
      const std::string media_type = members->column_text(2);
      auto outcome = export_member(conn, folder, request, asset_id, path, media_type);
      // Ends the export at once, without a result.json; copies made so far stay in the folder.
      if (auto* stop = std::get_if<Stop>(&outcome)) return std::move(stop->error);
      ExportItem& item = std::get<ExportItem>(outcome);
      if (item.output_path) {
        ++manifest.exported;
      } else {
        ++manifest.failed;
      }
      // Must come before the move below, which empties the item.
      if (auto appended = writer.append(to_json(item).dump() + "\n"); !appended.ok()) return std::move(appended).error();
      // Past the limit an item is left out of the summary but still counted and journalled, so
      // exported plus failed can exceed the length of items.
      if (manifest.items.size() < kManifestItemLimit) {
        manifest.items.push_back(std::move(item));
      } else {
        manifest.items_truncated = true;
      }
    }
  } catch (const db::Error& e) {
    return ContextError(e.what()).context("failed to read the selection's members");
  }
  members.reset();

  // The journal is flushed and synced before result.json exists, so a finished export has its full
  // journal on disk.
  if (auto flushed = writer.flush(); !flushed.ok()) return std::move(flushed).error();
  if (::fsync(journal.get()) != 0) return os_error("failed to flush manifest.jsonl");
  journal.reset();
  const std::string summary = to_json(manifest).dump();
  auto written = write_new_file(folder.fd.get(), "result.json",
                                [&](int fd) { return write_text(fd, summary, "result.json"); });
  if (!written.ok()) return std::move(written).error();
  // The directory entries of the copies and of result.json reach the disk too.
  if (::fsync(folder.fd.get()) != 0) return os_error("failed to flush the export directory");
  return manifest;
}

// ---- the commands -------------------------------------------------------------------------------

Result<json> materialize_selection(AppServices& services, std::string_view kind, std::int64_t selection_id,
                                   std::optional<std::int64_t> watermark_id,
                                   const std::optional<std::string>& download_directory) {
  const std::string method = fmt::format("materialize_{}", kind);
  auto failure = [&](ContextError error) {
    const std::string display = error.message();
    return network::remote_request_error(std::move(error), method, display, kDefaultAction);
  };
  json result;
  try {
    std::optional<watermarks::Watermark> preset;
    if (watermark_id) {
      auto found = watermarks::get_watermark(services.library_dir, *watermark_id);
      if (!found.ok()) return found.error();
      preset = std::move(found.value());
    }
    auto opened = db::open_library_database(services.library_dir);
    if (!opened.ok()) return opened.error();
    db::Db conn = std::move(opened.value());
    // A selection of a OneDrive library is exported by that library's own subsystem; without it
    // the selection is refused before anything is written.
    std::optional<json> cloud_result;
    // When a route is installed it sees each selection first, and it alone receives
    // download_directory. If it yields no result, the local export below runs.
    if (auto route = exports::onedrive_route()) {
      auto cloud = route->export_onedrive_selection(conn, services.library_dir, std::string(kind), selection_id,
                                                    preset, download_directory);
      if (!cloud.ok()) {
        return network::remote_request_error(std::move(cloud).error(), "cloud_library_edit",
                                             "Could not update the OneDrive library",
                                             "Reconnect and refresh the library before retrying");
      }
      cloud_result = std::move(cloud).value();
    } else {
      const char* folder_sql = kind == "group" ? "SELECT folder_id FROM groups WHERE id = ?1"
                                               : "SELECT folder_id FROM collections WHERE id = ?1";
      // A selection that does not exist yields no folder id and passes on to export_selection,
      // which reports it.
      if (auto folder = conn.query_int64(folder_sql, selection_id);
          folder && library_links::cloud_source_for_folder(conn, *folder)) {
        return feature_unavailable_error(method);
      }
    }
    if (cloud_result) {
      result = std::move(*cloud_result);
    } else {
      // No base and no key: each command run makes a fresh folder under the selection's own base.
      auto exported = export_selection(conn, services.library_dir,
                                       ExportRequest{std::string(kind), selection_id, std::move(preset), std::nullopt,
                                                     std::nullopt, false});
      if (!exported.ok()) return failure(std::move(exported).error());
      result = json(to_json(exported.value()));
    }
  } catch (const db::Error& e) {
    return failure(ContextError(e.what()));
  } catch (const std::exception& e) {
    return failure(ContextError(e.what()).context("the export did not finish"));
  }
  // A OneDrive export names "OneDrive/Zelm" or is a tracked command: only a local folder is shown.
  const auto destination_value = result.is_object() ? result.find("destination") : result.end();
  if (result.is_object() && destination_value != result.end() && destination_value->is_string()) {
    const fs::path destination(destination_value->get<std::string>());
    if (destination.is_absolute()) {
      // The export is done and safe on disk: a desktop without a file manager must not turn it into
      // a failure.
      std::optional<std::string> refused = services.app ? services.app->open_path(destination)
                                                        : std::optional<std::string>("no application handle");
      if (refused) {
        logging::module_logger("media_exports")
            ->warn("Could not show the export folder {}: {}", destination.string(), *refused);
      }
    }
  }
  const auto failed = result.is_object() ? result.find("failed") : result.end();
  // Comes after the folder was shown: with 9 copies made and 1 failed the caller gets an error,
  // yet the 9 copies and the journal are on disk.
  if (result.is_object() && failed != result.end() && failed->is_number() && failed->get<double>() > 0) {
    return failure(ContextError("Export partially completed. Review manifest.jsonl in the export folder."));
  }
  return result;
}

// Run it while no export is writing. The .part file of a running export looks the same as a
// leftover, and its rename would fail once the file is gone. Returns the number of files removed.
std::size_t remove_stale_parts(const std::vector<fs::path>& bases) {
  std::size_t removed = 0;
  // Lists `dir_fd` and calls `each` with the descriptor and every entry name.
  auto list = [](int dir_fd, const auto& each) {
    // fdopendir takes over the descriptor and closedir closes it; only when fdopendir fails is it
    // closed by hand. Callers therefore hand their descriptors over and do not close them.
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
      ::close(dir_fd);
      return;
    }
    while (const dirent* entry = ::readdir(listing)) each(::dirfd(listing), std::string_view(entry->d_name));
    ::closedir(listing);
  };
  auto open_dir = [](int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  for (const auto& base : bases) {
    for (const char* parent : {"_groups", "_collections", "_reimagines"}) {
      const int parent_fd = ::open((base / parent).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (parent_fd < 0) continue;
      list(parent_fd, [&](int at, std::string_view folder) {
        if (folder == "." || folder == "..") return;
        const int folder_fd = open_dir(at, std::string(folder).c_str());
        // Plain files and links among the entries fail O_DIRECTORY or O_NOFOLLOW and are skipped.
        if (folder_fd < 0) return;
        list(folder_fd, [&](int in, std::string_view name) {
          // At least one character must stand between the dot and ".part": ".a.part" has 7
          // characters and qualifies, ".part" has 5 and does not.
          if (name.size() <= 6 || !name.starts_with(".") || !name.ends_with(".part")) return;
          const std::string file(name);
          struct stat st {};
          if (::fstatat(in, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
              ::unlinkat(in, file.c_str(), 0) == 0) {
            ++removed;
          }
        });
      });
    }
  }
  return removed;
}

void register_export_commands(CommandBodies& bodies) {
  // An absent argument arrives as null through the value() default, so leaving it out and sending
  // null mean the same.
  auto optional_id = [](const json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>());
  };
  auto optional_text = [](const json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  };
  bodies.add("materialize_group", [=](AppServices& app, const json& args) -> Result<json> {
    // at() throws when the id is missing, and get throws for a text value; neither is caught in
    // this handler.
    return materialize_selection(app, "group", args.at("groupId").get<std::int64_t>(),
                                 optional_id(args.value("watermarkId", json())),
                                 optional_text(args.value("downloadDirectory", json())));
  });
  bodies.add("materialize_collection", [=](AppServices& app, const json& args) -> Result<json> {
    return materialize_selection(app, "collection", args.at("collectionId").get<std::int64_t>(),
                                 optional_id(args.value("watermarkId", json())),
                                 optional_text(args.value("downloadDirectory", json())));
  });
}

}  // namespace kestrova::media_exports
