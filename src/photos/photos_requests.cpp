/*
 * Turns `apple_photos_request` commands into bridge calls, cache operations and queued scans, and
 * gives other subsystems their way into the Photos library. A command passes through the
 * dispatcher, which signals refusal by throwing PhotosError, and the command body turns that into
 * an error result. A sync request and the periodic check only hand folder ids to the queue; the
 * scan itself is reached through the services object, which supplies its stored library directory.
 * The media hooks translate PhotosError into the error type of the subsystem that calls them.
 */
#include "photos/photos_requests.h"

#include <limits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/library_dir.h"
#include "base/logging.h"
#include "folders/queue.h"
#include "media/image_decoding.h"
#include "media/media_content.h"
#include "media/media_routes.h"
#include "photos/photos_bridge.h"
#include "photos/photos_cache.h"
#include "photos/photos_content.h"
#include "photos/photos_scan.h"
#include "photos/photos_sources.h"

namespace kestrova::photos {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

const auto& requests_log() {
  static const auto logger = logging::module_logger("apple_photos");
  return logger;
}

// The pointer refers into `args` and lives no longer than it does. Null covers both a missing key
// and `args` that is not an object; a key holding JSON null still gives a pointer, so callers must
// check the type as well.
const json* find_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

json sync_source(const fs::path& library_dir, const json& args, PersistentQueueHandle* queue) {
  const json* folder = find_arg(args, "folder_id");
  // Only a JSON integer that fits 64 bits names a folder; "7", 7.0 and 2^63 do not.
  if (!folder || !(folder->is_number_integer() &&
                   (!folder->is_number_unsigned() ||
                    folder->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))) {
    throw PhotosError("Missing Photos source");
  }
  // The range test above makes this conversion exact: 9223372036854775808 was refused there and
  // cannot wrap to a negative id.
  const std::int64_t folder_id = folder->get<std::int64_t>();
  // This connection only answers whether the source exists; it is closed before the scan is
  // queued.
  auto opened = db::open_library_database(library_dir);
  if (!opened) throw PhotosError(opened.error().display_message);
  bool exists = false;
  try {
    exists = apple_photos_source_exists(*opened, folder_id);
  } catch (const db::Error& e) {
    throw PhotosError(e.what());
  }
  (void)db::close_database(std::move(*opened));
  if (!exists) throw PhotosError("Apple Photos source not found");
  if (queue) queue_photos_scan(*queue, folder_id);
  return {{"queued", true}};
}

class LibraryPhotosServices final : public library_services::PhotosServices {
 public:
  explicit LibraryPhotosServices(fs::path library_dir) : library_dir_(std::move(library_dir)) {}
  bool apple_photos_source_exists(db::Db& db, std::int64_t folder_id) override {
    return photos::apple_photos_source_exists(db, folder_id);
  }
  // Failure travels as text, not as an exception: nullopt means the scan finished, otherwise the
  // string says what went wrong. PhotosError is caught first so that its full text is returned
  // instead of what() alone.
  std::optional<std::string> scan_apple_photos_source(std::int64_t folder_id, std::function<bool()> cancelled) override {
    try {
      photos::scan_apple_photos_source(library_dir_, folder_id, cancelled);
      return std::nullopt;
    } catch (const PhotosError& e) {
      return e.full_text();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  void set_photos_source_error(db::Db& db, std::int64_t folder_id, const std::string& text) override {
    photos::set_photos_source_error(db, folder_id, text);
  }
  void set_photos_inbound_suppression(db::Db& db, bool on) override {
    // Insisting on an open transaction ties the flag to the caller's other writes: they commit or
    // roll back together, so a rollback also restores the earlier flag.
    if (db.autocommit()) throw db::Error("Photos inbound suppression requires a transaction");
    db.execute("UPDATE apple_photos_organization_control SET inbound=?1 WHERE id=1", on ? 1 : 0);
  }

 private:
  fs::path library_dir_;
};

}  // namespace

json dispatch_apple_photos_action(const fs::path& library_dir, const std::string& action, const json& args,
                                  PersistentQueueHandle* queue) {
  if (action == "status") return apple_photos_status(library_dir);
  if (action == "authorize") {
    (void)photos_bridge_request({{"action", "authorize"}});
    // The bridge's reply is dropped and the status read afresh, so the caller gets the same shape
    // of answer as for "status".
    return apple_photos_status(library_dir);
  }
  if (action == "albums") return photos_bridge_request({{"action", "albums"}});
  if (action == "add") return add_apple_photos_source(library_dir, args, queue);
  if (action == "sync") return sync_source(library_dir, args, queue);
  if (action == "playback") {
    const json* path = find_arg(args, "path");
    if (!path || !path->is_string()) throw PhotosError("Missing media path");
    return prepare_photos_playback(library_dir, path->get<std::string>());
  }
  if (action == "playback_close") {
    const json* session = find_arg(args, "session_id");
    if (!session || !session->is_string()) throw PhotosError("Missing playback session");
    return close_photos_playback(session->get<std::string>());
  }
  throw PhotosError("Unknown Apple Photos action");
}

void register_photos_commands(CommandBodies& bodies) {
  bodies.add("apple_photos_request", [](AppServices& app, const json& args) -> Result<json> {
    // A missing or mistyped "action", or a missing "args", makes the JSON library throw; that
    // reaches the second handler. PhotosError has its own handler so that the whole error object,
    // not just its message, shapes the reply.
    try {
      return dispatch_apple_photos_action(app.library_dir, args.at("action").get<std::string>(), args.at("args"),
                                          app.queue.get());
    } catch (const PhotosError& e) {
      return apple_photos_error(e);
    } catch (const std::exception& e) {
      return apple_photos_error(e.what());
    }
  });
}

namespace {

using SourceIds = std::optional<std::vector<std::int64_t>>;

// Lists the Photos sources on `pool` and resumes the awaiting loop on `home`; nullopt when they
// cannot be read. Not a coroutine, and awaited as a named value: g++ 12 destroys non-trivial
// temporaries of a co_await expression twice (a co_spawn of a lambda that captured the library
// path freed that path twice on every pass), and a co_spawn onto another pool from the loop
// upsets Boost 1.74's frame recycling.
asio::awaitable<SourceIds> list_source_ids_on(asio::thread_pool::executor_type pool, asio::any_io_executor home,
                                              fs::path library_dir) {
  // The handler is the suspended coroutine's continuation. It moves into the pool job and then
  // into the job posted to `home`, so the blocking database read stays off the loop and the
  // coroutine resumes on its own executor.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, SourceIds)>(
      [pool, home, library_dir = std::move(library_dir)](auto handler) mutable {
        asio::post(pool, [handler = std::move(handler), home, library_dir = std::move(library_dir)]() mutable {
          std::exception_ptr failure;
          SourceIds ids;
          // A PhotosError is logged and leaves `ids` empty. Anything else is carried as an
          // exception_ptr, since an exception escaping a pool job would not reach the awaiting
          // coroutine.
          try {
            ids = list_apple_photos_source_ids(library_dir);
          } catch (const PhotosError& e) {
            requests_log()->warn("Cannot check Apple Photos sources: {}", e.full_text());
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), failure, ids = std::move(ids)]() mutable {
            // A non-null `failure` is rethrown at the co_await; otherwise `ids` becomes its
            // result.
            handler(failure, std::move(ids));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

BackgroundLoop apple_photos_check_task(std::chrono::milliseconds interval) {
  return {"apple_photos_check_task",
          [interval](CancellationToken token, AppServices& services) -> asio::awaitable<void> {
            // The listing runs on a one-thread pool of its own: the loops start before the
            // runtime's blocking pool is reachable through AppServices.
            static asio::thread_pool listing(1);
            const asio::any_io_executor home = co_await asio::this_coro::executor;
            for (;;) {
              // The wait stands at the top of the loop, so the `continue` below also waits a full
              // interval before the next attempt and cannot spin.
              if (co_await select_cancel_or_timer(token, interval) == WaitOutcome::Cancelled) co_return;
              SourceIds ids;
              // A failed listing costs one pass only: `ids` stays nullopt and the loop goes on.
              try {
                auto listed = list_source_ids_on(listing.get_executor(), home, services.library_dir);
                ids = co_await std::move(listed);
              } catch (const std::exception& e) {
                requests_log()->warn("Apple Photos source check interrupted: {}", e.what());
              }
              if (!ids || !services.queue) continue;
              for (std::int64_t id : *ids) queue_photos_scan(*services.queue, id);
            }
          }};
}

std::shared_ptr<library_services::PhotosServices> make_photos_services(const fs::path& library_dir) {
  return std::make_shared<LibraryPhotosServices>(library_dir);
}

void install_photos_media_hooks() {
  media_routes::set_scheme_handler("zelm-photos", [](const media_schemes::Request& request) {
    return serve_photos_media(library_dir::app_data_dir(), request);
  });
  media_content::set_apple_photos_hooks(
      [](const std::string& locator) -> media_content::HeldFile {
        try {
          auto resource = fetch_apple_photos_resource(library_dir::app_data_dir(), locator);
          // The resource travels with the path so that the cached file's owner stays alive as long
          // as the reader holds the result.
          return {resource->path(), resource};
        } catch (const PhotosError& e) {
          throw media_content::MediaError(e.what(), e.full_text());
        }
      },
      [](db::Db& db, const std::string& hex_id) {
        // Authorization is checked before the asset is looked up, and the asset found is dropped:
        // a normal return is the whole answer.
        try {
          ensure_photos_authorized();
          (void)active_apple_photos_asset(db, hex_id);
        } catch (const PhotosError& e) {
          throw media_content::MediaError(e.what(), e.full_text());
        }
      });
  // Failure is returned in the Result here, whereas the hook above throws for the same fetch.
  image_decoding::set_photos_original_resolver([](const std::string& locator) -> Result<image_decoding::LocalCopy> {
    try {
      auto resource = fetch_apple_photos_resource(library_dir::app_data_dir(), locator);
      return image_decoding::LocalCopy{resource->path(), resource};
    } catch (const PhotosError& e) {
      return AppError{std::nullopt, "read_image", e.full_text(), "Check Photos access and your internet connection, then retry"};
    }
  });
}

}  // namespace kestrova::photos
