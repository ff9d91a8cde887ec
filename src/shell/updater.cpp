/*
 * Reads a JSON feed, compares its version with the running one, and downloads, verifies and
 * unpacks a newer build before restarting. Both the check and the install go through
 * config_problem and run_check, so an install works from an offer it fetched itself. The archive
 * stays in memory until verify_minisign accepts it, and only then does install_archive write to
 * disk. Helpers that return a string report success as an empty one. The flag that hides the
 * notification lives in AppState under its mutex.
 */
#include "shell/updater.h"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/descriptors.h"
#include "base/logging.h"
#include "base/running_executable.h"
#include "shell/app_config.h"

#ifndef KESTROVA_UPDATER_PUBKEY
// The release key's public half (minisign format: base64 of the two-line public-key file, key id
// 806DF2606AB304C6). A release build may name its own with -DKESTROVA_UPDATER_PUBKEY=….
#define KESTROVA_UPDATER_PUBKEY \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODA2REYyNjA2QUIzMDRDNgpSV1RHQkxOcVlQSnRnTndmMG52allseTBpM2haRk5kWkI3MlZLSFJCRFNUUVhqeG9SZkJHV1JPcQo="
#endif
#ifndef KESTROVA_UPDATER_FEED_URL
#define KESTROVA_UPDATER_FEED_URL "https://releases.kestrova.app/latest.json"
#endif

namespace kestrova::updater {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> desktop_logger() {
  static const auto logger = logging::module_logger("desktop");
  return logger;
}

constexpr std::string_view kHint = "Please try again or restart the application";

AppError remote_unavailable(std::string_view method) {
  return AppError{AppErrorCode::RemoteUnavailable, std::string(method), "Waiting for connection",
                  "Cloud services are unavailable. Local features are still available."};
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Four characters carry three bytes, and the extra three leave room for rounding: 56 characters
  // get 45 bytes of space and shrink to the 42 decoded.
  std::vector<unsigned char> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  // Whitespace is skipped. With no end pointer passed, libsodium fails on trailing characters it
  // cannot decode instead of stopping quietly before them.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Blank lines are dropped and a carriage return before the newline is removed, so "a\r\n\nb" gives
// "a" and "b". Callers can therefore index lines without regard to line endings or spacing.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A minisign file given as itself or as base64 of itself (the form feeds and settings use).
std::string minisign_text(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.rfind("untrusted comment:", 0) == 0) return trimmed;
  auto decoded = base64_decode(trimmed);
  // Text that is neither form is returned unchanged, leaving its refusal to the parsers.
  if (!decoded) return trimmed;
  return std::string(decoded->begin(), decoded->end());
}

// ---- HTTP -----------------------------------------------------------------------------------

struct HttpFailure {
  // Unreachable is for connection trouble, Status for a reply outside 200 to 299, and Other for
  // the rest. The status field is non-zero only with Status.
  enum class Kind { Unreachable, Status, Other } kind;
  long status = 0;
  std::string message;
};

struct Download {
  std::vector<unsigned char> body;
};

using ChunkCallback = std::function<void(size_t length, std::optional<uint64_t> total)>;

// Borrowed pointers into http_get's frame, valid while its transfer runs. The handle is here so
// that write_chunk can ask for the announced size.
struct TransferState {
  CURL* curl;
  std::vector<unsigned char>* body;
  const ChunkCallback* on_chunk;
};

size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  state->body->insert(state->body->end(), data, data + length);
  if (*state->on_chunk) {
    // A length of -1 means the server announced none; total then stays empty and the progress
    // event carries null.
    curl_off_t announced = -1;
    std::optional<uint64_t> total;
    if (curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      total = static_cast<uint64_t>(announced);
    }
    (*state->on_chunk)(length, total);
  }
  // Returning any other number than the bytes received makes libcurl abort the transfer.
  return length;
}

// time_limit bounds the whole transfer, connecting included; without connect_limit libcurl's own
// connect timeout applies. The body is collected in memory, and on_chunk runs on the calling
// thread after each piece.
std::variant<Download, HttpFailure> http_get(const std::string& url, std::chrono::seconds time_limit,
                                             std::optional<std::chrono::seconds> connect_limit,
                                             const ChunkCallback& on_chunk = {}) {
  // libcurl's global setup should run once per process, and commands may arrive on several
  // threads.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return HttpFailure{HttpFailure::Kind::Other, 0, "failed to create an HTTP client"};
  Download download;
  TransferState state{curl.get(), &download.body, &on_chunk};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Runs for each socket libcurl creates, before it connects. The unary plus turns the lambda into
  // a plain function pointer, which a variadic call such as curl_easy_setopt needs.
  curl_easy_setopt(curl.get(), CURLOPT_SOCKOPTFUNCTION, +[](void*, curl_socket_t fd, curlsocktype) {
    descriptors::keep_from_children(fd);
    return int(CURL_SOCKOPT_OK);
  });
  // Both lists are needed: this one limits the URL passed in, the next one the targets of
  // redirects.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count() * 1000));
  if (connect_limit) curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit->count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Kestrova/" KESTROVA_VERSION " updater");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &write_chunk);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    const std::string message = fmt::format("{}: {}", curl_easy_strerror(code), error_text);
    // These codes point to a missing or broken connection and let run_check report the service as
    // unavailable. Others, such as a certificate error or too many redirects, count as real
    // failures.
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return HttpFailure{HttpFailure::Kind::Unreachable, 0, message};
      default:
        return HttpFailure{HttpFailure::Kind::Other, 0, message};
    }
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 as a completed transfer, so the status has to be tested separately.
  if (status < 200 || status > 299) {
    return HttpFailure{HttpFailure::Kind::Status, status, fmt::format("HTTP status {}", status)};
  }
  return download;
}

// ---- the feed -------------------------------------------------------------------------------

struct CheckFailure {
  bool unreachable;  // time-out, no connection, HTTP 429 or 5xx
  std::string message;
};

// Has three outcomes: an offer, an empty optional when there is nothing to install, or a
// CheckFailure. A malformed feed is a failure, not "no update", so it does not pass unnoticed.
std::variant<std::optional<UpdateOffer>, CheckFailure> run_check(const UpdaterConfig& config) {
  auto fetched = http_get(config.feed_url, config.check_time_limit, std::nullopt);
  if (auto* failure = std::get_if<HttpFailure>(&fetched)) {
    // Rate limiting (429) and server errors (500 to 599) are treated like a lost connection;
    // another status such as 404 is reported as an updater error.
    const bool unreachable = failure->kind == HttpFailure::Kind::Unreachable ||
                             (failure->kind == HttpFailure::Kind::Status &&
                              (failure->status == 429 || (failure->status >= 500 && failure->status <= 599)));
    return CheckFailure{unreachable, failure->message};
  }
  const auto& body = std::get<Download>(fetched).body;
  json feed = json::parse(body.begin(), body.end(), nullptr, false);
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) {
    return CheckFailure{false, "the update feed is not a JSON object with a version"};
  }
  std::string version = feed["version"].get<std::string>();
  // One leading "v" is accepted, so "v1.4.0" is compared, and offered, as "1.4.0".
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  const auto order = compare_versions(version, config.current_version);
  if (!order) return CheckFailure{false, fmt::format("the update feed's version '{}' is not a semantic version", version)};
  // An equal or older version yields no offer, so a feed that is set back does not cause a
  // downgrade.
  if (*order <= 0) return std::optional<UpdateOffer>{};
  // Points into feed, so it must not outlive it; the strings are copied into the offer.
  const json* platform = nullptr;
  if (feed.contains("platforms") && feed["platforms"].is_object() && feed["platforms"].contains(config.platform)) {
    platform = &feed["platforms"][config.platform];
  }
  // A newer version without a build for this platform is no update for this machine.
  if (!platform) return std::optional<UpdateOffer>{};
  if (!platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
      !platform->contains("signature") || !(*platform)["signature"].is_string()) {
    return CheckFailure{false, fmt::format("the update feed's entry for {} lacks its url or signature", config.platform)};
  }
  return std::optional<UpdateOffer>{UpdateOffer{version, (*platform)["url"].get<std::string>(),
                                                (*platform)["signature"].get<std::string>()}};
}

// Has to run before verify_minisign is reached: install_app_update dereferences the parsed key
// without a test, relying on the same string having parsed here.
std::string config_problem(const UpdaterConfig& config) {
  if (trim(config.feed_url).empty()) return "no update feed is configured";
  if (!parse_minisign_public_key(config.public_key)) return "the update public key cannot be read";
  // Comparing the version with itself gives 0 when it parses and nothing when it does not, which
  // makes this a pure syntax test.
  if (!compare_versions(config.current_version, config.current_version)) return "the running version is not a semantic version";
  return {};
}

void emit_progress(EventSink& events, std::string_view phase, uint64_t downloaded, std::optional<uint64_t> total) {
  json payload = json::object();
  payload["phase"] = phase;
  payload["downloaded_bytes"] = downloaded;
  payload["total_bytes"] = total ? json(*total) : json(nullptr);
  // Progress is informational, so an exception from the sink is logged and the update goes on.
  try {
    events.emit("app-update-progress", payload);
  } catch (const std::exception& e) {
    desktop_logger()->warn("Failed to emit app update progress: {}", e.what());
  }
}

}  // namespace

// ---- state and configuration ------------------------------------------------------------

UpdaterConfig default_updater_config(std::shared_ptr<AppHandle> app) {
  UpdaterConfig config;
  config.feed_url = KESTROVA_UPDATER_FEED_URL;
  // The variable is read on each call and overrides the built-in address; a blank value counts as
  // unset.
  if (const char* feed = std::getenv("KESTROVA_UPDATE_FEED_URL"); feed && !trim(feed).empty()) config.feed_url = trim(feed);
  config.public_key = KESTROVA_UPDATER_PUBKEY;
  config.current_version = std::string(kestrova::config::kVersion);
  config.executable = installed_executable();
  config.install_dir = config.executable.parent_path();
  // With an application handle the restart is a request to exit with kRestartExitCode; without one
  // the process replaces itself at once. The lambda owns the handle, so it stays valid as long as
  // the config does.
  config.restart = [app = std::move(app)] {
    if (app) app->request_exit(kRestartExitCode);
    else restart_installed({});
  };
  return config;
}

const std::filesystem::path& installed_executable() { return running_executable(); }

void restart_installed(std::vector<std::string> args) {
  const std::filesystem::path& executable = installed_executable();
  if (args.empty()) {
    // An empty list means "start again with the same arguments". The kernel keeps them here
    // separated by zero bytes, which is why getline splits on '\0'.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
    if (args.empty()) args.push_back(executable.string());
  }
  // These pointers refer to the strings in args, so args must not change before execv; the array
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Must precede closing the descriptors and execv: neither runs destructors, so text still
  // buffered in the loggers would be lost.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  ::close_range(3, ~0U, 0);
  ::execv(executable.c_str(), argv.data());
  // Reached only when execv fails, since on success it does not return.
  std::fprintf(stderr, "Kestrova: the restart of %s failed: %s\n", executable.c_str(), std::strerror(errno));
  std::_Exit(1);
}

// ---- versions and signatures --------------------------------------------------------------

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  struct Version {
    uint64_t part[3];
    std::string pre;
  };
  auto parse = [](std::string_view text) -> std::optional<Version> {
    Version v{};
    // Build metadata is cut first so that a dash inside it is not taken for a pre-release:
    // "1.2.3+build-7" compares as "1.2.3".
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) text = text.substr(0, plus);
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
      v.pre = std::string(text.substr(dash + 1));
      if (v.pre.empty()) return std::nullopt;
      text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
      const auto dot = i < 2 ? text.find('.') : text.size();
      if (dot == std::string_view::npos) return std::nullopt;
      const auto piece = text.substr(0, dot);
      // Leading zeros are refused, so "1.02.0" does not parse while a lone "0" does. A part too
      // large for 64 bits fails in from_chars below.
      if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
      auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), v.part[i]);
      if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
      text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
  };
  auto va = parse(a);
  auto vb = parse(b);
  if (!va || !vb) return std::nullopt;
  // Parts compare as numbers, which puts 1.10.0 above 1.9.0.
  for (int i = 0; i < 3; ++i) {
    if (va->part[i] != vb->part[i]) return va->part[i] < vb->part[i] ? -1 : 1;
  }
  if (va->pre == vb->pre) return 0;
  // A release ranks above its own pre-releases: 1.2.0 is newer than 1.2.0-beta.
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  // Repeated calls are harmless: sodium_init returns 1 when the library is already set up and a
  // negative number only on failure.
  if (sodium_init() < 0) return std::nullopt;
  const auto lines = lines_of(minisign_text(text));
  if (lines.empty()) return std::nullopt;
  // Taking the last line works with or without the comment line. The decoded 42 bytes are a 2-byte
  // algorithm mark, an 8-byte key id and the 32-byte Ed25519 key.
  auto decoded = base64_decode(lines.back());
  if (!decoded || decoded->size() != 42 || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

// Returns an empty string when both signatures hold, otherwise the reason for refusal. The four
// lines are a free comment, the signature, the trusted comment, and a second signature that covers
// the first one and the trusted comment.
std::string verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return "libsodium could not be initialised";
  const auto lines = lines_of(minisign_text(signature));
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0) {
    return "the signature is not a minisign signature";
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The 74 bytes are the 2-byte algorithm mark, the 8-byte key id and a 64-byte signature, which
  // is why the signature starts at offset 10.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return "the signature cannot be decoded";
  // "ED" signs a 64-byte BLAKE2b digest of the data, "Ed" the data itself. The mark must choose
  // the matching check, or a valid signature would fail.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return "the signature uses an unknown algorithm";
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) return "the signature was made with another key";
  const unsigned char* sig_bytes = sig->data() + 10;
  int verified;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.key.data());
  }
  if (verified != 0) return "the signature does not match the download";
  const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The second signature is made over the 64 raw signature bytes followed by the comment text
  // without its "trusted comment: " prefix, so the prefix is cut off above.
  std::vector<unsigned char> global_message(sig_bytes, sig_bytes + crypto_sign_BYTES);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0) {
    return "the trusted comment's signature does not match";
  }
  return {};
}

// ---- installation -------------------------------------------------------------------------

std::string install_archive(const std::vector<unsigned char>& archive, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: the vector keeps ownership and must outlive the zip
  // handle.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) return fmt::format("cannot read the archive: {}", zip_error_strerror(&error));
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) {
    // Only a successful open takes over the source, so it has to be freed by hand here.
    zip_source_free(source);
    std::string message = fmt::format("cannot open the archive: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return message;
  }
  // zip_discard closes the archive without writing anything back, on each return path from here
  // on.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(zip, &zip_discard);

  // Lies inside dir so that the renames below normally stay on one filesystem, where a rename
  // needs no copying. Leftovers of an interrupted update are removed first.
  const fs::path staging = dir / ".kestrova-update";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fmt::format("cannot create {}: {}", staging.string(), ec.message());

  struct Staged {
    fs::path relative;
    bool directory;
  };
  // Records what was unpacked, in archive order, so that installed files are touched only after
  // the whole archive has been written to staging.
  std::vector<Staged> staged;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw_name) return "an archive entry has no name";
    const std::string name(raw_name);
    // Normalising resolves inner steps first: "a/../b" becomes "b" and is accepted, while "../b"
    // keeps its ".." and is refused.
    const fs::path relative = fs::path(name).lexically_normal();
    if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; })) {
      fs::remove_all(staging, ec);
      return fmt::format("the archive entry '{}' points outside the application directory", name);
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
    // regular file with mode 0755. Other systems give 0, which means unknown.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (opsys == ZIP_OPSYS_UNIX && S_ISLNK(mode)) {
      fs::remove_all(staging, ec);
      return fmt::format("the archive entry '{}' is a link", name);
    }
    const bool directory = name.back() == '/';
    const fs::path target = staging / relative;
    if (directory) {
      fs::create_directories(target, ec);
      staged.push_back({relative, true});
      continue;
    }
    // Archives need not list directories separately, so a file's parents are created here as well.
    fs::create_directories(target.parent_path(), ec);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!file || !out) {
      fs::remove_all(staging, ec);
      return fmt::format("cannot unpack '{}'", name);
    }
    char buffer[65536];
    for (zip_int64_t n; (n = zip_fread(file.get(), buffer, sizeof buffer)) > 0;) out.write(buffer, n);
    // Flushing before the test brings out errors, such as a full disk, that buffering would hide
    // until close.
    out.flush();
    if (!out) {
      fs::remove_all(staging, ec);
      return fmt::format("cannot write '{}'", target.string());
    }
    out.close();
    // Strips write permission for group and others: 0777 becomes 0755 and 0664 becomes 0644.
    // Without recorded permission bits the file gets 0644.
    const mode_t permissions = (mode & 0777) != 0 ? (mode & 0755) : 0644;
    ::chmod(target.c_str(), permissions);
    staged.push_back({relative, false});
  }

  // Every file unpacked: now move them over the installed ones. A rename replaces the file's
  // directory entry; the running process keeps the old contents it has mapped.
  for (const auto& entry : staged) {
    const fs::path target = dir / entry.relative;
    if (entry.directory) {
      fs::create_directories(target, ec);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    fs::rename(staging / entry.relative, target, ec);
    if (ec) {
      // The message is built first because remove_all overwrites ec.
      std::string message = fmt::format("cannot install '{}': {}", target.string(), ec.message());
      fs::remove_all(staging, ec);
      return message;
    }
  }
  fs::remove_all(staging, ec);
  return {};
}

// ---- the commands -------------------------------------------------------------------------

Result<json> check_for_app_updates(const UpdaterConfig& config, AppState& state) {
  constexpr std::string_view method = "check_for_app_updates";
  {
    // The lock is held only for this read; keeping it during the request would block
    // hide_app_update_notification until the network answered.
    std::lock_guard lock(state.mutex);
    if (state.update_notification_hidden) return json(false);
  }
  if (auto problem = config_problem(config); !problem.empty()) {
    return app_error_from_updater(problem, method, {}, "Failed to get updater", "Unable to check for updates", kHint);
  }
  auto checked = run_check(config);
  if (auto* failure = std::get_if<CheckFailure>(&checked)) {
    if (failure->unreachable) return remote_unavailable(method);
    return app_error_from_updater(failure->message, method, {}, "Failed to check for updates", "Unable to check for updates", kHint);
  }
  return json(std::get<std::optional<UpdateOffer>>(checked).has_value());
}

// Emits the phases "downloading", "installing" and "restarting" in that order, and returns false
// without any event when there is no offer. The hidden flag is not consulted, so hiding the
// notification does not prevent an install.
Result<json> install_app_update(const UpdaterConfig& config, EventSink& events) {
  constexpr std::string_view method = "install_app_update";
  if (auto problem = config_problem(config); !problem.empty()) {
    return app_error_from_updater(problem, method, {}, "Failed to get updater", "Unable to install update", kHint);
  }
  auto checked = run_check(config);
  if (auto* failure = std::get_if<CheckFailure>(&checked)) {
    if (failure->unreachable) return remote_unavailable(method);
    return app_error_from_updater(failure->message, method, {}, "Failed to check for updates", "Unable to check for updates", kHint);
  }
  const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
  if (!offer) return json(false);

  emit_progress(events, "downloading", 0, std::nullopt);
  uint64_t downloaded = 0;
  const ChunkCallback on_chunk = [&](size_t length, std::optional<uint64_t> total) {
    // The sum stops at the largest 64-bit value instead of wrapping: with room for 10 more, a
    // chunk of 100 adds 10.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - downloaded;
    downloaded += std::min<uint64_t>(length, room);
    emit_progress(events, "downloading", downloaded, total);
  };
  auto fetched = http_get(offer->url, config.download_time_limit, config.connect_time_limit, on_chunk);
  auto install_failure = [&](std::string_view cause) {
    return app_error_from_updater(cause, method, {}, "Failed to install update", "Unable to install update", kHint);
  };
  // Unlike a failed feed request, a lost connection here is reported as a failed install.
  if (auto* failure = std::get_if<HttpFailure>(&fetched)) return install_failure(failure->message);
  desktop_logger()->info("App update download finished; installing update");
  emit_progress(events, "installing", 0, std::nullopt);

  const auto& body = std::get<Download>(fetched).body;
  const auto key = parse_minisign_public_key(config.public_key);
  // Verification covers the exact bytes that install_archive unpacks below, so nothing may alter
  // body between the two calls.
  if (auto problem = verify_minisign(*key, offer->signature, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      !problem.empty()) {
    return install_failure(problem);
  }
  if (auto problem = install_archive(body, config.install_dir); !problem.empty()) return install_failure(problem);

  emit_progress(events, "restarting", 0, std::nullopt);
  desktop_logger()->info("App update installed; restarting Zelm");
  std::this_thread::sleep_for(config.restart_delay);
  if (config.restart) config.restart();
  return json(true);  // only reached when the restart hook returns (tests)
}

Result<json> hide_app_update_notification(AppState& state) {
  // A std::mutex cannot be left unusable by a holder that failed, so the lock is always taken.
  std::lock_guard lock(state.mutex);
  // Nothing here sets the flag back; while it is set, check_for_app_updates answers false without
  // contacting the feed.
  state.update_notification_hidden = true;
  return json(nullptr);
}

// The check and install bodies build a new configuration on each call, so a changed feed variable
// takes effect on the next command.
void register_updater_commands(CommandBodies& bodies) {
  // The dispatcher answers before a body runs when `state` is not managed.
  bodies.add("check_for_app_updates", [](AppServices& services, const json&) -> Result<json> {
    return check_for_app_updates(default_updater_config(services.app), *services.state);
  });
  bodies.add("install_app_update", [](AppServices& services, const json&) -> Result<json> {
    return install_app_update(default_updater_config(services.app), *services.events);
  });
  bodies.add("hide_app_update_notification", [](AppServices& services, const json&) -> Result<json> {
    return hide_app_update_notification(*services.state);
  });
}

}  // namespace kestrova::updater
