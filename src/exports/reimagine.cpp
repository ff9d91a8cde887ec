/*
 * Turns a library picture and a prompt into a generated picture, and lists, deletes and tidies the
 * stored results. Generation prepares the source as a JPEG, sends it to the image service and,
 * once the reply is decoded, asks the database again whether the source is still there. A picture
 * linked to OneDrive then goes to the installed route and gets no row here; a local one is written
 * to disk first and recorded in `reimagines` second. A stop between those two steps leaves a file
 * without a row, which the sweep finds by comparing the folders with the table. Listing and
 * deletion make the same split between the route and the local table.
 */
#include "exports/reimagine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crash_point.h"
#include "base/file_io.h"
#include "cloud/http_client.h"
#include "cloud/network.h"
#include "cloud/oauth.h"
#include "exports/library_links.h"
#include "exports/onedrive_route.h"
#include "exports/watermark_rendering.h"
#include "exports/watermarks.h"
#include "folders/folders.h"
#include "library/db.h"
#include "media/image_decoding.h"
#include "media/images.h"

namespace kestrova::reimagine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The operation named in the error records of a generation. Failures of the OneDrive lookups and
// calls carry "cloud_library_edit" instead.
constexpr std::string_view kMethod = "reimagine";
// A generated picture arrives as base64 inside JSON; anything larger is not a picture we keep.
constexpr std::size_t kReplyLimit = 256u << 20;

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // The length macro counts the terminating NUL that sodium also writes, so the string starts one
  // character too long and is trimmed below. Three bytes reserve 5 characters and keep 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Returns true only when the whole text is valid padded base64; on false the contents of `out`
// mean nothing. An empty text is valid and gives zero bytes. No characters are ignored, so a line
// break inside the text is refused.
bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out) {
  // Four characters make three bytes, and the extra 3 cover the remainder lost in the integer
  // division: 10 characters reserve 2 * 3 + 3 = 9 bytes. The buffer is cut to the real length
  // after decoding.
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, sodium reports success even when it stopped early at a
  // foreign character. Comparing `end` with the end of the text is what turns trailing data into a
  // failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

// Each `reimagine` record not built by a service goes through this metadata.
ErrorMetadata metadata_of(const ReimagineArgs& args) {
  return {{"prompt", args.prompt},
          {"input_image_path", args.input_image_path},
          {"image_id", std::to_string(args.image_id)},
          {"rewrite", args.rewrite ? "true" : "false"}};
}

// Gives one fixed message to both outcomes of the second source check, a query that finds no row
// and a query that throws, and keeps the cause passed in.
AppError source_gone(ContextError cause) {
  return network::remote_request_error(std::move(cause), kMethod,
                                       "The source image was removed while generation was running",
                                       "Choose an image that is still in your library and try again");
}

}  // namespace

// Scales the shorter side to 1024 and keeps the proportions, enlarging small pictures too: 300 x
// 200 has r = 1.5 and becomes 1536 x 1024, while 2000 x 4000 has r = 0.5 and becomes 1024 x 2048.
// A square takes the second return and gives 1024 x 1024. The height must not be zero, and the
// longer side has no bound here, so the caller checks it.
imaging::Size prepared_size(std::uint32_t width, std::uint32_t height) {
  const float r = static_cast<float>(width) / static_cast<float>(height);
  if (r > 1.0f) return {imaging::saturating_u32(r * 1024.0f), 1024};
  return {1024, imaging::saturating_u32(1024.0f / r)};
}

Result<std::string> reimagine(const fs::path& library_dir, const ReimagineArgs& args) {
  const ErrorMetadata metadata = metadata_of(args);
  auto image = images::get_image_by_id(library_dir, args.image_id);
  if (!image.ok()) return image.error();
  auto folder = folders::get_folder(library_dir, image->folder_id);
  if (!folder.ok()) return folder.error();
  auto decoded = watermarks::read_page_image(library_dir, args.input_image_path, kMethod, metadata);
  if (!decoded.ok()) return decoded.error();

  // JPEG has no transparency, so see-through areas are laid on white before encoding. The
  // emptiness check that follows has to stay ahead of `prepared_size`, which divides by the
  // height.
  const imaging::Image rgb = imaging::flatten(std::move(decoded->image), imaging::kWhite);
  if (rgb.empty()) {
    return app_error_from_image("the picture is empty", kMethod, metadata, "Failed to encode image",
                                "Could not encode image", kDefaultAction);
  }
  const imaging::Size size = prepared_size(rgb.width, rgb.height);
  // Tested before the resize, so that no buffer is allocated for an extreme shape: a 100 x 2000
  // strip would come out as 1024 x 20480.
  if (std::max(size.width, size.height) > kMaxPreparedSide) {
    return app_error_from_image(fmt::format("the prepared picture would be {} x {}", size.width, size.height), kMethod,
                                metadata, "Source picture too elongated",
                                "This image is too narrow or too wide to reimagine",
                                "Choose an image whose longer side is at most ten times its shorter side");
  }
  std::vector<std::uint8_t> jpeg;
  std::string error;
  if (!imaging::encode_jpeg(imaging::resize(rgb, size.width, size.height, imaging::Filter::Lanczos3), 75, jpeg,
                            error)) {
    return app_error_from_image(error, kMethod, metadata, "Failed to encode image", "Could not encode image",
                                kDefaultAction);
  }

  // Asked for only once the picture is ready to send, so a source that cannot be used fails
  // without needing a connected account.
  auto credential = oauth::resolve_remote_credential();
  if (!credential.ok()) {
    return network::remote_request_error(std::move(credential).error(), kMethod,
                                         "Reimagine requires a connected Zelm account",
                                         "Connect your account in App Settings and try again");
  }
  network::ReimagineRequest request{"", base64_encode(jpeg), args.prompt, args.rewrite, args.aspect_ratio};
  jpeg.clear();
  auto reply = network::request_reimagine(network::server_url() + "/reimagine", credential.value(), std::move(request));
  auto connection_failure = [](ContextError cause) {
    return network::remote_request_error(std::move(cause), kMethod, "Could not connect to the image service",
                                         "Please check your internet connection and try again");
  };
  // A failure that carries no HTTP status yields a null pointer here and, like any status other
  // than 402, falls through to the connection message.
  if (!reply.ok()) {
    // The service answers 402 when the account has no generations left; no connection is at fault.
    if (const ErrorCause* status = reply.error().first_status(); status != nullptr && status->status == 402) {
      return make_app_error(reply.error().full_text(), kMethod, metadata, "Reimagine credits exhausted",
                            "No reimagine credits remaining",
                            "The account owner can add credits in Zelm account settings");
    }
    return connection_failure(std::move(reply).error());
  }
  // Reading the body can still fail after the request itself succeeded, hence the same connection
  // message. Base64 spends four characters on three bytes, so the 256 MiB limit leaves room for a
  // picture of just under 192 MiB.
  auto body = reply.value()->read_all(kReplyLimit);
  if (!body.ok()) return connection_failure(std::move(body).error());
  auto response = network::parse_reimagine_response(body.value());
  if (!response.ok()) {
    return app_error_from_io(response.error().full_text(), kMethod, metadata,
                             "Failed to parse reimagine service response",
                             "Received an invalid response from the image service",
                             "The service may be experiencing issues - please try again later");
  }
  std::vector<std::uint8_t> generated_bytes;
  if (!base64_decode(response->image, generated_bytes)) {
    return app_error_from_base64("invalid base64", kMethod, metadata, "Failed to decode base64 image",
                                 "Could not decode the generated image", "Please try again");
  }
  // The received bytes are not stored as they came. Only the decoded pixels go on, and both
  // branches below encode them again as lossless WebP, so the local `.webp` name fits whatever
  // format the service sent.
  imaging::Image generated;
  if (!watermark_rendering::decode_picture(generated_bytes, generated, error)) {
    return app_error_from_image(error, kMethod, metadata, "Failed to parse image bytes",
                                "Could not read the generated image", "Please try again");
  }
  generated_bytes.clear();

  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::optional<std::string> cloud_asset;
  try {
    // The image must still exist, still be in the folder read at the start, and belong to a source
    // that is not marked deleted. A picture moved to another folder counts as gone, because the
    // output directory below is built from the folder path read before the request.
    const bool present =
        conn.query_int64(
                "SELECT EXISTS(SELECT 1 FROM images i JOIN folders f ON f.id = i.folder_id "
                "JOIN media_sources s ON s.id = f.source_uuid AND s.deleted_at IS NULL "
                "WHERE i.id = ?1 AND i.folder_id = ?2)",
                image->id, image->folder_id)
            .value_or(0) != 0;
    if (!present) {
      return source_gone(ContextError(
          "The source image was removed while generation was running; no output was saved"));
    }
  } catch (const db::Error& e) {
    return source_gone(ContextError(e.what()));
  }
  // The answer decides where the output goes, so a failed lookup ends the call. Going on without
  // it would treat a linked picture as a local one and write a file and a row for it.
  try {
    cloud_asset = library_links::cloud_asset_id_for_image(conn, image->id);
  } catch (const db::Error& e) {
    return network::remote_request_error(ContextError(e.what()), "cloud_library_edit",
                                         "Could not update the OneDrive library",
                                         "Reconnect and refresh the library before retrying");
  }
  if (cloud_asset) {
    // An output of a OneDrive library is stored by the service in that library, never beside
    // local files and never as a `reimagines` row.
    auto route = exports::onedrive_route();
    if (!route) return feature_unavailable_error(kMethod);
    // The connection is given up before the encoding and the upload, so it is not held while the
    // service is busy. Nothing later in this branch may use `conn`.
    if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
    std::vector<std::uint8_t> webp;
    if (!imaging::encode_webp_lossless(imaging::to_rgba8(generated), webp, error)) {
      return app_error_from_image(error, kMethod, metadata, "Failed to write WebP image",
                                  "Could not save the generated image", "Please try again");
    }
    // The view only borrows the bytes of `webp`, which therefore has to outlive the call. The
    // prompt handed over is the one in the service's reply, not the one the caller sent; the local
    // insert below does the same.
    auto saved = route->save_onedrive_output(
        library_dir, *cloud_asset, "reimagine", response->prompt,
        std::string_view(reinterpret_cast<const char*>(webp.data()), webp.size()), network::random_uuid());
    if (!saved.ok()) {
      return network::remote_request_error(std::move(saved).error(), "cloud_library_edit",
                                           "Could not update the OneDrive library",
                                           "Reconnect and refresh the library before retrying");
    }
    const json& reply = saved.value();
    // Gives nothing when the reply is no object, the key is missing or its value is not a string,
    // where reading it directly would throw. A reply without "filename" therefore ends in
    // "output.webp".
    auto text = [&reply](const char* key) -> std::optional<std::string> {
      if (!reply.is_object()) return std::nullopt;
      auto it = reply.find(key);
      if (it == reply.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // The file name is form-encoded as in every other OneDrive locator, so a name with a space
    // or a slash still parses back to this output.
    return "zelm-cloud://" + text("asset_id").value_or("") + "/" +
           http::form_encode(text("filename").value_or("output.webp"));
  }

  // Image 42 in the folder /photos/trip gets /photos/trip/_reimagines/42. A path that begins with
  // "apple-photos:" is not placed under its folder's path, so its outputs go under the library
  // directory. The sweep and the deletion both rely on exactly these two levels, `_reimagines` and
  // then the image id.
  const fs::path directory = (image->path.rfind("apple-photos:", 0) == 0
                                  ? library_dir / "apple-photos-outputs" / "_reimagines"
                                  : fs::path(folder->path) / "_reimagines") /
                             std::to_string(image->id);
  std::error_code ec;
  // Directories that already exist are no error, so a second output for the same image lands
  // beside the first.
  fs::create_directories(directory, ec);
  if (ec) {
    return app_error_from_io(ec.message(), kMethod, metadata, "Failed to create output directory",
                             "Could not create the reimagine directory",
                             "Please check folder permissions and try again");
  }
  std::vector<std::uint8_t> webp;
  if (!imaging::encode_webp_lossless(imaging::to_rgba8(generated), webp, error)) {
    return app_error_from_image(error, kMethod, metadata, "Failed to write WebP image",
                                "Could not save the generated image", "Please try again");
  }
  // Written under a temporary name and renamed without replacing, so the final name never holds
  // half a picture.
  const std::string name = network::random_uuid() + ".webp";
  const fs::path output = directory / name;
  const fs::path temporary = directory / ("." + name + ".part");
  // O_EXCL refuses any existing entry of that name, a link included. The temporary file sits in
  // the target directory, which keeps the rename within one file system, and its leading dot and
  // ".part" ending keep it from matching the names that `remove_unrecorded_outputs` deletes.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return app_error_from_io(std::strerror(errno), kMethod, metadata, "Failed to create output file",
                             "Could not save the generated image", "Please check folder permissions and try again");
  }
  // The flush comes before the rename, so the final name appears only once the content is on
  // stable storage. A failed write skips the flush.
  const bool written = file_io::write_all(fd, webp.data(), webp.size()) && ::fsync(fd) == 0;
  // Saved at once, because the `close` and `unlink` that follow may change errno.
  const int write_errno = errno;
  ::close(fd);
  // The rename returns its error code instead of leaving it in errno. It is not tried after a
  // failed write and `moved` is then 0, which is why the test and the choice of code below look at
  // `written` as well.
  const int moved = written ? file_io::place_no_replace(AT_FDCWD, temporary.c_str(), output.c_str()) : 0;
  if (!written || moved != 0) {
    const int code = written ? moved : write_errno;
    ::unlink(temporary.c_str());
    return app_error_from_image(std::strerror(code), kMethod, metadata, "Failed to write WebP image",
                                "Could not save the generated image", "Please try again");
  }
  // From here until the insert succeeds the picture is on disk without a row. An insert that fails
  // leaves it so, and the file then waits for `remove_unrecorded_outputs`.
  crash_point::reach("reimagine.placed");
  const std::string stored = output.string();
  // Optional so that preparing and running can fail with separate messages while the statement
  // outlives the first try block, and so that it can be released before the connection is closed.
  std::optional<db::Statement> insert;
  try {
    insert.emplace(conn.prepare("INSERT INTO reimagines (image_id, prompt, generated_image_path) VALUES (?, ?, ?)"));
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, metadata, "Failed to prepare insert for reimagine metadata",
                            "Could not save reimagine metadata", "Please try again");
  }
  try {
    // The path is stored exactly as built above. The sweep looks it up as text, so a change in how
    // it is spelled here would make recorded files look unrecorded.
    insert->bind(1, image->id).bind(2, response->prompt).bind(3, stored).run();
  } catch (const db::Error& e) {
    return db::to_app_error(e, kMethod, metadata, "Failed to insert reimagine metadata",
                            "Could not store generated image info", "Please try again");
  }
  // The statement depends on the connection and has to go before the connection is moved away and
  // closed.
  insert.reset();
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return stored;
}

// Deletes generated files that no row names and returns how many went. It must not run alongside a
// generation, whose file looks unrecorded between its rename and its insert. Each base has to be
// spelled as it was when the paths were stored, since the comparison is textual. The table is read
// in full before any folder is opened, so a query that throws removes nothing.
std::size_t remove_unrecorded_outputs(db::Db& db, const std::vector<fs::path>& bases) {
  std::unordered_set<std::string> recorded;
  auto rows = db.prepare("SELECT generated_image_path FROM reimagines");
  while (rows.step()) recorded.insert(rows.column_text(0));
  // "{36 characters of a uuid}.webp", as reimagine names what it writes.
  auto generated_name = [](std::string_view name) {
    // 36 characters and the 5 of ".webp" make 41. The first 36 may be only hexadecimal digits and
    // hyphens, so "holiday.webp" or a name ending in ".part" is left alone.
    return name.size() == 41 && name.ends_with(".webp") &&
           name.substr(0, 36).find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos;
  };
  // Takes ownership of the descriptor, which is closed on both paths; callers pass a duplicate and
  // keep their own for `openat` and `unlinkat`. The names are collected completely before anything
  // is deleted, so removals cannot disturb the listing. A failed duplication arrives as -1 and
  // gives an empty list.
  auto entries = [](int dir_fd) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
      ::close(dir_fd);
      return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
  };
  std::size_t removed = 0;
  for (const auto& base : bases) {
    const std::size_t before = removed;
    const fs::path parent = base / "_reimagines";
    // A base without a `_reimagines` folder is skipped, and so is one where that name is a link,
    // which O_NOFOLLOW refuses.
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent_fd < 0) continue;
    for (const std::string& folder : entries(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0))) {
      // Opened relative to the parent already held, so the parent's path is not resolved again.
      // Plain files and links among the entries fail to open and are passed over.
      const int folder_fd = ::openat(parent_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder_fd < 0) continue;
      // Set once a file has gone, so a folder from which nothing was removed stays, even when it
      // is empty.
      bool emptied = false;
      for (const std::string& name : entries(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0))) {
        if (!generated_name(name) || recorded.contains((parent / folder / name).string())) continue;
        // Looks at the entry itself and not at a link's target, so only regular files are deleted.
        // A file counts as removed only when the unlink succeeded.
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(folder_fd, name.c_str(), 0) == 0) {
          ++removed;
          emptied = true;
        }
      }
      ::close(folder_fd);
      // As a deletion leaves it: no empty folder beside the pictures (rmdir keeps a full one).
      if (emptied) ::unlinkat(parent_fd, folder.c_str(), AT_REMOVEDIR);
    }
    ::close(parent_fd);
    // The same rule one level up: the parent is tried only when this base lost a file, and `rmdir`
    // refuses it while anything is left inside.
    if (removed > before) ::rmdir(parent.c_str());
  }
  return removed;
}

nlohmann::ordered_json to_json(const Reimagine& reimagine) {
  nlohmann::ordered_json out;
  out["id"] = reimagine.id;
  out["image_id"] = reimagine.image_id;
  out["prompt"] = reimagine.prompt;
  out["image_path"] = reimagine.image_path;
  return out;
}

nlohmann::ordered_json to_json(const ImageReimagines& group) {
  nlohmann::ordered_json out;
  out["image"] = to_json_value(group.image);
  // Created explicitly, so a group without entries is written as [] rather than null.
  out["reimagines"] = nlohmann::ordered_json::array();
  for (const auto& r : group.reimagines) out["reimagines"].push_back(to_json(r));
  return out;
}

// A folder that belongs to a OneDrive source is answered entirely by the route; otherwise the rows
// are grouped by image. Groups follow the first appearance of their image in the result, and the
// query sets no order.
Result<std::vector<ImageReimagines>> get_reimagines(const fs::path& library_dir, std::int32_t folder_id) {
  constexpr std::string_view kList = "get_reimagines";
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  std::optional<std::string> cloud_source;
  try {
    cloud_source = library_links::cloud_source_for_folder(conn, folder_id);
  } catch (const db::Error& e) {
    return network::remote_request_error(ContextError(e.what()), "cloud_library_edit",
                                         "Could not update the OneDrive library",
                                         "Reconnect and refresh the library before retrying");
  }
  if (cloud_source) {
    auto route = exports::onedrive_route();
    if (!route) return feature_unavailable_error(kList);
    auto listed = route->list_onedrive_outputs(conn, *cloud_source);
    if (!listed.ok()) {
      return network::remote_request_error(std::move(listed).error(), "cloud_library_edit",
                                           "Could not update the OneDrive library",
                                           "Reconnect and refresh the library before retrying");
    }
    return std::move(listed).value();
  }
  std::optional<db::Statement> select;
  try {
    // The condition on `images.folder_id` also drops rows whose image no longer exists, because
    // the join leaves NULL there.
    select.emplace(conn.prepare(
        "SELECT reimagines.id, reimagines.image_id, reimagines.prompt, reimagines.generated_image_path, images.id, "
        "images.path FROM reimagines LEFT JOIN images ON reimagines.image_id = images.id "
        "WHERE images.folder_id = ?1"));
  } catch (const db::Error& e) {
    return db::to_app_error(e, kList, {}, "Failed to prepare select for reimagines", "Could not get reimagines");
  }
  std::vector<ImageReimagines> groups;
  try {
    select->bind(1, folder_id);
    while (select->step()) {
      // The six indexes follow the SELECT list. One NULL fails the whole listing through the catch
      // below: a row without a prompt reports "column 2 is NULL".
      for (int column = 0; column < 6; ++column) {
        if (select->column_is_null(column)) throw db::Error(fmt::format("column {} is NULL", column));
      }
      Reimagine entry{select->column_int64(0), select->column_int64(1), select->column_text(2),
                      select->column_text(3)};
      const std::int64_t image_id = select->column_int64(4);
      // Rows of one image need not be adjacent: images 7, 9, 7 give two groups, the first with two
      // entries.
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.image.id == image_id; });
      if (group == groups.end()) {
        ImageReimagines fresh;
        fresh.image.id = image_id;
        fresh.image.path = select->column_text(5);
        groups.push_back(std::move(fresh));
        // The insertion may have moved the vector's storage, so the iterator is taken afresh.
        group = std::prev(groups.end());
      }
      group->reimagines.push_back(std::move(entry));
    }
  } catch (const db::Error& e) {
    return app_error_from_database(e.what());
  }
  select.reset();
  if (auto closed = db::close_database(std::move(conn)); !closed.ok()) return closed.error();
  return groups;
}

namespace {

// The stored path when it names a regular file this program wrote, {…}/_reimagines/{image id}/{name};
// any other path is left alone.
std::optional<fs::path> generated_file(const std::string& stored) {
  const fs::path path(stored);
  // For /photos/trip/_reimagines/42/x.webp, two steps up lead to `_reimagines`. A relative path,
  // or one with another folder at that level, is refused.
  if (!path.is_absolute() || path.parent_path().parent_path().filename() != "_reimagines") return std::nullopt;
  struct stat st {};
  // `lstat` does not follow a link, so a link at this path is refused. A file that is already
  // missing also gives no path, and the deletion then removes only the row.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace

Result<void> delete_reimagine(const fs::path& library_dir, std::int32_t reimagine_id) {
  constexpr std::string_view kDelete = "delete_reimagine";
  auto opened = db::open_library_database(library_dir);
  if (!opened.ok()) return opened.error();
  db::Db conn = std::move(opened.value());
  // Negative ids are OneDrive outputs: the service hides them, then they leave the cache.
  if (reimagine_id < 0) {
    auto route = exports::onedrive_route();
    if (!route) return feature_unavailable_error(kDelete);
    auto hidden = route->hide_onedrive_output(conn, reimagine_id);
    if (!hidden.ok()) {
      return network::remote_request_error(std::move(hidden).error(), "cloud_library_edit",
                                           "Could not update the OneDrive library",
                                           "Reconnect and refresh the library before retrying");
    }
    return {};
  }
  // An id that names no picture is said so: a success would tell the page that it went.
  try {
    if (conn.query_int64("SELECT EXISTS(SELECT 1 FROM reimagines WHERE id = ?1)", reimagine_id).value_or(0) == 0)
      return app_error_from_str(fmt::format("reimagine {} does not exist", reimagine_id), kDelete, {},
                                "Reimagine not found", "This generated picture no longer exists",
                                "Refresh the page and try again");
  } catch (const db::Error& e) {
    return db::to_app_error(e, kDelete, {}, "Failed to read reimagine", "Could not delete reimagine");
  }
  // The generated file goes with its row: nothing else lists or cleans `_reimagines`. It is moved
  // aside first, so a row that cannot be deleted gets its file back.
  std::optional<fs::path> file;
  // `file` stays empty when the row holds no path or `generated_file` refuses it. The row is still
  // deleted then, and nothing on disk is touched.
  try {
    if (auto stored = conn.query_text("SELECT generated_image_path FROM reimagines WHERE id = ?1", reimagine_id))
      file = generated_file(*stored);
  } catch (const db::Error& e) {
    return db::to_app_error(e, kDelete, {}, "Failed to read reimagine", "Could not delete reimagine");
  }
  std::optional<fs::path> aside;
  if (file) {
    const fs::path moved = file->string() + ".deleting";
    // The new name lies in the same folder, so this is a plain rename that can be reversed. ENOENT
    // means the file vanished after it was looked up; `aside` stays empty and the deletion goes
    // on. Any other error stops before the row is touched.
    if (::rename(file->c_str(), moved.c_str()) == 0) {
      aside = moved;
    } else if (errno != ENOENT) {
      return app_error_from_io(fmt::format("{}: {}", file->string(), std::strerror(errno)), kDelete, {},
                               "Failed to remove reimagine file", "Could not delete reimagine", kDefaultAction);
    }
  }
  // Must run before every error return between the rename and the completed row deletion. It does
  // nothing when no file was moved, and its own result is dropped because the database error is
  // the one reported.
  const auto put_back = [&] {
    if (aside) ::rename(aside->c_str(), file->c_str());
  };
  std::optional<db::Statement> statement;
  try {
    statement.emplace(conn.prepare("DELETE FROM reimagines WHERE id = ?"));
  } catch (const db::Error& e) {
    put_back();
    return db::to_app_error(e, kDelete, {}, "Failed to prepare delete for reimagine", "Could not delete reimagine");
  }
  try {
    statement->bind(1, reimagine_id).run();
  } catch (const db::Error& e) {
    put_back();
    return db::to_app_error(e, kDelete, {}, "Failed to delete reimagine", "Could not delete reimagine");
  }
  statement.reset();
  // The row is gone by now, so a file or folder that cannot be removed no longer turns the
  // deletion into an error.
  if (aside) {
    std::error_code ignored;
    fs::remove(*aside, ignored);
    // {folder}/_reimagines/{image id}/ and then _reimagines itself, each only when empty.
    if (fs::remove(file->parent_path(), ignored)) fs::remove(file->parent_path().parent_path(), ignored);
  }
  return db::close_database(std::move(conn));
}

void register_reimagine_commands(CommandBodies& bodies) {
  bodies.add("reimagine", [](AppServices& app, const json& args) -> Result<json> {
    // `at` throws when the key is absent, so the page has to send the aspect ratio even when it
    // has none; null then becomes an empty optional.
    const json& ratio = args.at("reimagineAspectRatio");
    ReimagineArgs decoded{args.at("prompt").get<std::string>(), args.at("inputImagePath").get<std::string>(),
                          args.at("imageId").get<std::int32_t>(), args.at("rewrite").get<bool>(),
                          ratio.is_null() ? std::nullopt : std::optional<std::string>(ratio.get<std::string>())};
    auto path = reimagine(app.library_dir, decoded);
    if (!path.ok()) return path.error();
    return json(path.value());
  });
  bodies.add("get_reimagines", [](AppServices& app, const json& args) -> Result<json> {
    auto groups = get_reimagines(app.library_dir, args.at("folderId").get<std::int32_t>());
    if (!groups.ok()) return groups.error();
    json out = json::array();
    // Plain `json` sorts the keys of its objects, so the field order set by `to_json` does not
    // carry over into the command's reply.
    for (const auto& g : groups.value()) out.push_back(json(to_json(g)));
    return out;
  });
  bodies.add("delete_reimagine", [](AppServices& app, const json& args) -> Result<json> {
    auto deleted = delete_reimagine(app.library_dir, args.at("reimagineId").get<std::int32_t>());
    if (!deleted.ok()) return deleted.error();
    return json(nullptr);
  });
}

}  // namespace kestrova::reimagine
