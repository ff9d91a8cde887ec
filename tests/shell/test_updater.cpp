/*
 * Tests the updater against a feed and archives served over loopback by a small HTTP server, with
 * signing keys and ZIP files made while the tests run. A fixture joins the server, a key pair and
 * a temporary install directory into one configuration; a test registers routes, calls the check
 * or the install, then looks at the result, the emitted events, the files on disk and the number
 * of restarts. Version comparison and signature verification are also called directly, and
 * restarting is tried with a real child process. The server answers on its own thread, so its
 * routes are locked and its flag and counter are atomic.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>
#include <zip.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/updater.h"
#include "support/paths.h"

namespace kestrova::updater {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
using asio::ip::tcp;

// ---- a loopback feed server -------------------------------------------------------------

struct Route {
  // Tests fill this struct by position, as in Route{200, body, true, 0, true} for a route that
  // hangs, so new fields belong at the end.
  int status = 200;
  std::string body;
  bool content_length = true;  // false: the body ends when the connection closes
  size_t chunk = 0;            // >0: the body is written in pieces of this size
  bool hang = false;           // accept and never answer
};

// Serves one request per connection, one after another, on a single accept thread. A route that
// hangs is moved to a thread of its own so that it does not block later requests.
class FeedServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor. The
  // acceptor already listens when the constructor returns, so a client may connect before serve()
  // reaches its first accept.
  FeedServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body and not in the initializer list, because serve() uses members that are
    // declared after thread_ and must exist first.
    thread_ = std::thread([this] { serve(); });
  }
  ~FeedServer() {
    // The flag has to be set before the wake-up connection: serve() tests it right after accept
    // returns, and the parked threads poll it to finish.
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // hung_ is filled by the serve thread alone, so it may be walked here only after that thread
    // has been joined.
    for (auto& t : hung_) t.join();
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // Adds or replaces the answer for a path, also while the server is running; a test that loops
  // over cases points the same path at a new answer each time.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  // Counts requests whose header arrived in full, those answered 404 included. The destructor's
  // own connection is not counted, as serve() returns before reading it.
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, "\r\n\r\n", ec);
      if (ec) continue;
      std::string request(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      // For "GET /latest.json HTTP/1.1" the first space is at 3, so start is 4; the next space is
      // at 16, and the 12 characters between them are the path.
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      ++requests_;
      Route r;
      {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(path);
        // The route is copied while the lock is held, so a test can replace it while this answer
        // is still being written.
        r = it == routes_.end() ? Route{404, "not found"} : it->second;
      }
      if (r.hang) {
        // The lambda owns the socket, which keeps the connection open without a byte of answer:
        // the client sees a server that accepted and went silent, until its own time limit ends
        // the wait.
        hung_.emplace_back([s = std::make_shared<tcp::socket>(std::move(socket)), this] {
          while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        continue;
      }
      std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", r.status);
      if (r.content_length) head += fmt::format("Content-Length: {}\r\n", r.body.size());
      head += "\r\n";
      asio::write(socket, asio::buffer(head), ec);
      // Without a chunk size the whole body is one step; the minimum of 1 keeps the step from
      // being zero for an empty body. With chunk 512, a body of 1300 bytes goes out as 512, 512
      // and 276.
      const size_t step = r.chunk ? r.chunk : std::max<size_t>(r.body.size(), 1);
      for (size_t off = 0; off < r.body.size() && !ec; off += step) {
        asio::write(socket, asio::buffer(r.body.data() + off, std::min(step, r.body.size() - off)), ec);
        // The pause lets each piece reach the client by itself; written back to back, they could
        // be merged into one read.
        if (r.chunk) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // For a route without Content-Length, this close is the only sign that the body is complete.
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> hung_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

// ---- minisign keys and signatures made at test time --------------------------------------

std::string b64(const unsigned char* data, size_t size) {
  // The length macro counts the terminating null as well, so the string is cut back to its text
  // afterwards. For example, 42 bytes need 57 characters here and leave 56.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// A fresh signing key with a random 8-byte id. The id goes into both the public key and every
// signature, which is how a verifier tells which key a signature claims.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  KeyPair() {
    // sodium_init() gives 1 when the library is already initialized, so a second KeyPair in one
    // process passes this check too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The base64 form of the public-key file, as the build setting holds it.
  std::string public_key() const {
    // The 42 bytes are 2 for the algorithm letters, 8 for the key id and 32 for the public key.
    unsigned char blob[42] = {'E', 'd'};
    std::memcpy(blob + 2, id, 8);
    std::memcpy(blob + 10, pk, 32);
    return b64("untrusted comment: minisign public key\n" + b64(blob, sizeof blob) + "\n");
  }
  // The base64 form of a minisign signature file over `data`.
  std::string sign(const std::string& data, bool prehashed = true, const std::string& trusted = "timestamp:1 file:update.zip") const {
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. "ED" marks
    // a signature over the BLAKE2b hash of the data, "Ed" one over the data itself; the verifier
    // chooses its method from these letters.
    unsigned char sig[74] = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    std::memcpy(sig + 2, id, 8);
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig + 10, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig + 10, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // The second signature covers the first one's 64 bytes followed by the comment text, without
    // its "trusted comment: " label. This ties the comment to this signature, so neither can be
    // swapped alone.
    std::string global_message(reinterpret_cast<char*>(sig + 10), 64);
    global_message += trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(), sk);
    // The inner blobs are base64 lines of a text file, and that whole text is then encoded once
    // more.
    return b64("untrusted comment: signature from minisign secret key\n" + b64(sig, sizeof sig) + "\ntrusted comment: " + trusted + "\n" + b64(global, 64) + "\n");
  }
};

// Gives an empty string when the file cannot be opened, so a missing file shows up as a mismatch
// in the comparison and not as an exception.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A ZIP archive of the given entries (name → contents; a name ending in "/" is a directory).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, const std::filesystem::path& scratch) {
  // Each call writes the same scratch file and truncates the one before. Callers get the bytes
  // back, so an archive made earlier is not affected by a later one.
  const auto path = scratch / "update.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  // libzip keeps only a pointer to each buffer and reads it in zip_close, so the contents must
  // live until then. The reserve stops push_back from moving strings whose addresses were already
  // handed out.
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& [name, contents] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(contents);
    zip_source_t* src = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    const auto index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0) << name;
    // Unix keeps the mode in the upper 16 bits of the external attributes. 0100755 is a regular
    // file with the executable bits set, which the install test later looks for on the unpacked
    // program.
    const zip_uint32_t mode = name == "kestrova" ? 0100755 : 0100644;
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  // The archive is written to disk only here, so reading it back has to come after this call.
  EXPECT_EQ(zip_close(zip), 0);
  return read_file(path);
}

// Keeps every event in the order it was emitted. The lock covers emits from several threads; tests
// read the list without it, once the install call has returned.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> events;

 private:
  std::mutex mutex_;
};

// Builds a feed that offers the version for linux-x86_64 only, with the signature given inline.
json feed(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version}, {"notes", "fixes"}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

// Gives each test its own server, keys and directory. config() builds a new configuration on every
// call, so a test may change its copy without touching the others.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterConfig config(const std::string& feed_path = "/latest.json") {
    UpdaterConfig c;
    c.feed_url = server.url(feed_path);
    c.public_key = keys.public_key();
    c.current_version = "1.2.3";
    // The install directory is one level below the temporary one, so a file unpacked outside it
    // still lands where a test can look for it.
    c.install_dir = dir.path() / "app";
    c.executable = c.install_dir / "kestrova";
    c.check_time_limit = std::chrono::seconds(2);
    c.restart_delay = std::chrono::milliseconds(0);
    // Counts in place of restarting, since a real restart would replace the test program. With no
    // delay, the count can be checked as soon as the install returns.
    c.restart = [this] { ++restarts; };
    std::filesystem::create_directories(c.install_dir);
    return c;
  }

  FeedServer server;
  KeyPair keys;
  test::TempDir dir{"kestrova-updater"};
  int restarts = 0;
};

// ---- tests --------------------------------------------------------------------------------

TEST(UpdaterVersionTest, ComparesSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // Positive when a is newer, negative when b is, and empty when a string is not a full version.
    // The cases fix that parts compare as numbers (1.10.0 is above 1.9.9), that a pre-release
    // comes before its release and that build metadata does not count.
    std::optional<int> order;
  } cases[] = {
      {"1.2.4", "1.2.3", 1}, {"1.2.3", "1.2.3", 0}, {"1.10.0", "1.9.9", 1}, {"2.0.0", "10.0.0", -1},
      {"1.2.3-beta.1", "1.2.3", -1}, {"1.2.3", "1.2.3-rc.1", 1}, {"1.2.3+build.5", "1.2.3", 0},
      {"1.2", "1.2.3", std::nullopt}, {"1.2.x", "1.2.3", std::nullopt}, {"01.2.3", "1.2.3", std::nullopt},
      {"", "1.2.3", std::nullopt}, {"1.2.3.4", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The feed is compared with the version the application shows, which the front end's package
// states too.
TEST(UpdaterVersionTest, OneVersionForTheConfigurationTheUpdaterAndTheFrontEnd) {
  // A release has to change this literal, the configuration and the front end's package.json
  // together, or one of the checks here fails.
  EXPECT_EQ(config::kVersion, "1.2.3");
  EXPECT_EQ(default_updater_config(nullptr).current_version, config::kVersion);
  std::ifstream package(test::source_dir() / "frontend" / "package.json");
  ASSERT_TRUE(package) << "frontend/package.json is missing";
  EXPECT_EQ(json::parse(package).at("version").get<std::string>(), config::kVersion);
}

// A copy of this test program plays the updated application: it records its path, has a new
// build renamed over its file (as an update installs it), restarts, and the restarted process
// reports which file it runs.
TEST(UpdaterRestartTest, RestartRunsTheNewlyInstalledFileNotTheReplacedOne) {
  // The same test body runs in three roles, chosen by these variables: the parent has neither set,
  // "before" is the copied program that replaces its own file, and "after" is the restarted one
  // that reports.
  const char* phase = std::getenv("KESTROVA_RESTART_PROBE");
  const char* out = std::getenv("KESTROVA_RESTART_OUT");
  if (phase != nullptr && out != nullptr && std::string_view(phase) == "after") {
    std::error_code ec;
    // The temporary stream closes at the end of this statement, so the report is on disk before
    // _Exit, which runs no destructors and flushes no streams.
    std::ofstream(out) << std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::_Exit(0);
  }
  if (phase != nullptr && out != nullptr && std::string_view(phase) == "before") {
    const std::filesystem::path self = installed_executable();
    const std::filesystem::path staged = self.string() + ".new";
    // Linux does not let a running program's file be overwritten in place. A renamed copy takes
    // over the name instead, while the running process stays on the replaced file.
    std::filesystem::copy_file(self, staged);
    std::filesystem::rename(staged, self);
    ::setenv("KESTROVA_RESTART_PROBE", "after", 1);
    // The phase is switched before this call so that the restarted program inherits "after" and
    // does not replace itself again. If the call returned, the child would go on into the parent's
    // part below.
    restart_installed({});
  }

  test::TempDir dir("kestrova-restart");
  const std::filesystem::path program = dir.path() / "kestrova";
  std::filesystem::copy_file("/proc/self/exe", program);
  const std::filesystem::path report = dir.path() / "report.txt";
  // Limits the child to this one test; without it the copy would run the whole suite.
  std::string filter = "--gtest_filter=UpdaterRestartTest.RestartRunsTheNewlyInstalledFileNotTheReplacedOne";
  std::string probe = "KESTROVA_RESTART_PROBE=before";
  std::string target = "KESTROVA_RESTART_OUT=" + report.string();
  // The copy finds its shared libraries (ONNX Runtime, beside the build's programs) through
  // $ORIGIN, which is now the temporary folder.
  std::string libraries = "LD_LIBRARY_PATH=" + std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  std::vector<char*> env;
  // The inherited LD_LIBRARY_PATH is left out because a new one is added below, and with two
  // entries of one name it would be unclear which counts.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.push_back(*e);
  }
  // The vector holds bare pointers into these strings, so they must outlive the spawn; the closing
  // null ends the list.
  env.push_back(probe.data());
  env.push_back(target.data());
  env.push_back(libraries.data());
  env.push_back(nullptr);
  std::string program_text = program.string();
  char* argv[] = {program_text.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream in(report);
  std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // For a process still on a replaced file, Linux adds " (deleted)" to the target of
  // /proc/self/exe, so only the newly installed file gives the exact path.
  EXPECT_EQ(ran, program.string()) << "the restart ran the replaced file";
}

// verify_minisign answers with an empty string for a match and with a reason otherwise. Both the
// hashed and the plain form of signature have to be accepted.
TEST(UpdaterSignatureTest, AcceptsOnlyTheSignedBytesUnderTheConfiguredKey) {
  KeyPair keys;
  KeyPair other;
  const std::string data = "archive bytes";
  const auto key = parse_minisign_public_key(keys.public_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(verify_minisign(*key, keys.sign(data, true), data), "");
  EXPECT_EQ(verify_minisign(*key, keys.sign(data, false), data), "");
  EXPECT_NE(verify_minisign(*key, keys.sign(data), data + "!"), "");
  EXPECT_NE(verify_minisign(*key, other.sign(data), data), "") << "signed by another key";
  EXPECT_NE(verify_minisign(*key, "not a signature", data), "");

  // A trusted comment changed after signing breaks the global signature.
  std::string file;
  {
    // The outer base64 is removed first, because the comment can be edited only in the text form
    // of the file.
    const auto raw = keys.sign(data);
    std::vector<unsigned char> bin(raw.size());
    size_t len = 0;
    sodium_base642bin(bin.data(), bin.size(), raw.data(), raw.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file.assign(bin.begin(), bin.begin() + static_cast<long>(len));
  }
  const auto pos = file.find("timestamp:1");
  ASSERT_NE(pos, std::string::npos);
  // Only the comment changes, and to the same length. The signature over the data still matches,
  // so the refusal must come from the second signature.
  file.replace(pos, 11, "timestamp:2");
  // The edited text is passed without encoding it again, so this check relies on the verifier
  // reading the plain form as well.
  EXPECT_EQ(verify_minisign(*key, file, data), "the trusted comment's signature does not match");

  EXPECT_FALSE(parse_minisign_public_key("garbage").has_value());
}

// Having nothing to offer is a success with the value false, not an error. This holds for the same
// version, for an older one and for 9.9.9, which is newer but lists only another platform; a
// leading "v" in the version is accepted.
TEST_F(UpdaterTest, CheckOffersOnlyANewerVersionForThisPlatform) {
  struct Case {
    json feed;
    bool offered;
  } cases[] = {
      {feed("1.2.4", "http://x/u.zip", "sig"), true},
      {feed("v1.3.0", "http://x/u.zip", "sig"), true},
      {feed("1.2.3", "http://x/u.zip", "sig"), false},
      {feed("1.0.0", "http://x/u.zip", "sig"), false},
      {json{{"version", "9.9.9"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}, false},
  };
  for (const auto& c : cases) {
    server.route("/latest.json", Route{200, c.feed.dump()});
    // A fresh state for each case, so that nothing remembered from the previous check can decide
    // this one.
    AppState state;
    auto result = check_for_app_updates(config(), state);
    ASSERT_TRUE(result.ok()) << c.feed.dump() << ": " << result.error().display_message;
    EXPECT_EQ(result.value(), json(c.offered)) << c.feed.dump();
  }
}

// Hiding is remembered in AppState alone, so the check can answer from there, and the request
// count of 0 proves that it did. A second state, as after a new start, asks the feed and gets the
// offer again.
TEST_F(UpdaterTest, HiddenOfferAnswersFalseWithoutAskingTheFeed) {
  server.route("/latest.json", Route{200, feed("2.0.0", "u", "s").dump()});
  AppState state;
  ASSERT_TRUE(hide_app_update_notification(state).ok());
  auto result = check_for_app_updates(config(), state);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), json(false));
  EXPECT_EQ(server.requests(), 0);
  // A new run (fresh state) offers it again.
  AppState fresh;
  EXPECT_EQ(check_for_app_updates(config(), fresh).value(), json(true));
}

TEST_F(UpdaterTest, CheckFailuresAreClassified) {
  struct Case {
    Route route;
    // True for failures that may pass by themselves: 503, 429 and a server that never answers. A
    // 404 or a body that cannot be read as a feed is reported as a plain failure without a code.
    bool remote_unavailable;
  } cases[] = {
      {Route{503, "busy"}, true},
      {Route{429, "slow down"}, true},
      {Route{404, "no"}, false},
      {Route{200, "not json"}, false},
      {Route{200, R"({"version":"next"})"}, false},
      {Route{200, feed("2.0.0", "u", "s").dump(), true, 0, true}, true},  // never answers
  };
  for (const auto& c : cases) {
    server.route("/latest.json", c.route);
    AppState state;
    auto c_config = config();
    // Shortened because the silent route uses up the whole limit; the bound of five seconds below
    // shows that the limit really ends the wait.
    c_config.check_time_limit = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    auto result = check_for_app_updates(c_config, state);
    ASSERT_FALSE(result.ok()) << c.route.body;
    const auto& e = result.error();
    EXPECT_EQ(e.method_name, "check_for_app_updates");
    if (c.remote_unavailable) {
      EXPECT_EQ(e.code, AppErrorCode::RemoteUnavailable) << c.route.status;
      EXPECT_EQ(e.display_message, "Waiting for connection");
      EXPECT_EQ(e.action, "Cloud services are unavailable. Local features are still available.");
    } else {
      EXPECT_FALSE(e.code.has_value()) << c.route.body;
      EXPECT_EQ(e.display_message, "Unable to check for updates");
      EXPECT_EQ(e.action, "Please try again or restart the application");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }

  // Nothing listening at all.
  AppState state;
  auto c_config = config();
  c_config.feed_url = "http://127.0.0.1:1/latest.json";
  auto refused = check_for_app_updates(c_config, state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, AppErrorCode::RemoteUnavailable);

  // An updater that cannot be built.
  c_config = config();
  c_config.public_key = "not a key";
  auto unbuilt = check_for_app_updates(c_config, state);
  ASSERT_FALSE(unbuilt.ok());
  EXPECT_EQ(unbuilt.error().display_message, "Unable to check for updates");
  // The sink is a temporary that lives until the end of this statement, long enough for the call.
  // The same bad key gives a different message here, because the text follows the operation and
  // not the cause.
  auto unbuilt_install = install_app_update(c_config, *std::make_shared<RecordingSink>());
  ASSERT_FALSE(unbuilt_install.ok());
  EXPECT_EQ(unbuilt_install.error().display_message, "Unable to install update");
}

TEST_F(UpdaterTest, InstallDownloadsVerifiesUnpacksAndRestarts) {
  // Incompressible contents, so the archive arrives in several pieces.
  std::string program = "new program";
  // The first 11 bytes keep the readable text and the other 4085 become random. Compression cannot
  // shrink those, so in pieces of 512 bytes the archive needs at least nine writes.
  program.resize(4096);
  randombytes_buf(program.data() + 11, program.size() - 11);
  const std::string archive = make_zip({{"kestrova", program}, {"lib/", ""}, {"lib/libpart.so", "new library"}}, dir.path());
  // Without Content-Length the download cannot know its size, so total_bytes must stay null; with
  // it, every event after the first carries the archive's size.
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
    auto c = config();
    std::ofstream(c.install_dir / "kestrova") << "old program";
    // This file is not in the archive, so it shows that an install adds and replaces files but
    // does not clear the directory.
    std::ofstream(c.install_dir / "settings.keep") << "untouched";
    server.route("/update.zip", Route{200, archive, announced, 512});
    server.route("/latest.json", Route{200, feed("1.3.0", server.url("/update.zip"), keys.sign(archive)).dump()});
    RecordingSink sink;
    // Set back for each pass, as both share the fixture's counter.
    restarts = 0;
    auto result = install_app_update(c, sink);
    ASSERT_TRUE(result.ok()) << result.error().display_message;
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read_file(c.install_dir / "kestrova"), program);
    EXPECT_EQ(read_file(c.install_dir / "lib/libpart.so"), "new library");
    EXPECT_EQ(read_file(c.install_dir / "settings.keep"), "untouched");
    EXPECT_EQ(std::filesystem::status(c.install_dir / "kestrova").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_FALSE(std::filesystem::exists(c.install_dir / ".kestrova-update"));

    // The least possible is four: the opening event at zero bytes, one received chunk, installing
    // and restarting.
    ASSERT_GE(sink.events.size(), 4u);
    for (const auto& [name, payload] : sink.events) EXPECT_EQ(name, "app-update-progress");
    EXPECT_EQ(sink.events.front().second, (json{{"phase", "downloading"}, {"downloaded_bytes", 0}, {"total_bytes", nullptr}}));
    uint64_t last = 0;
    size_t i = 1;
    // Steps over the download events and stops at the first other phase. With nine chunk events i
    // ends at 10, and the two events that remain make 12 in all.
    for (; i < sink.events.size() && sink.events[i].second["phase"] == "downloading"; ++i) {
      const auto& p = sink.events[i].second;
      // Strictly greater, so an event that reports no new bytes fails the test as well.
      EXPECT_GT(p["downloaded_bytes"].get<uint64_t>(), last);
      last = p["downloaded_bytes"].get<uint64_t>();
      EXPECT_EQ(p["total_bytes"], announced ? json(archive.size()) : json(nullptr));
    }
    EXPECT_GT(i, 2u) << "one event per received chunk";
    EXPECT_EQ(last, archive.size());
    ASSERT_EQ(sink.events.size(), i + 2);
    EXPECT_EQ(sink.events[i].second, (json{{"phase", "installing"}, {"downloaded_bytes", 0}, {"total_bytes", nullptr}}));
    EXPECT_EQ(sink.events[i + 1].second, (json{{"phase", "restarting"}, {"downloaded_bytes", 0}, {"total_bytes", nullptr}}));
  }
}

// Every case must leave the old program in place and not restart. The escaping archive and the
// plain text carry valid signatures, so a good signature alone is not enough.
TEST_F(UpdaterTest, InstallRefusesWhatItCannotTrust) {
  KeyPair stranger;
  const std::string good = make_zip({{"kestrova", "new program"}}, dir.path());
  const std::string escaping = make_zip({{"../outside", "x"}}, dir.path());
  struct Case {
    const char* what;
    std::string archive;
    std::string signature;
    // In the 403 case the body and its signature are both good, so only the status can make the
    // install fail.
    int status;
  } cases[] = {
      {"signed by another key", good, stranger.sign(good), 200},
      {"signature of other bytes", good, keys.sign(good + "x"), 200},
      {"entry outside the directory", escaping, keys.sign(escaping), 200},
      {"not an archive", "plain text", keys.sign("plain text"), 200},
      {"download refused", good, keys.sign(good), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conf = config();
    std::ofstream(conf.install_dir / "kestrova") << "old program";
    server.route("/update.zip", Route{c.status, c.archive});
    server.route("/latest.json", Route{200, feed("1.3.0", server.url("/update.zip"), c.signature).dump()});
    RecordingSink sink;
    restarts = 0;
    auto result = install_app_update(conf, sink);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().method_name, "install_app_update");
    EXPECT_EQ(result.error().display_message, "Unable to install update");
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(read_file(conf.install_dir / "kestrova"), "old program");
    // The entry "../outside", unpacked relative to the install directory "app", would end up here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
    // Download and install events may come before a failure, but "restarting" must not be
    // announced for an update that was refused.
    for (const auto& [name, payload] : sink.events) EXPECT_NE(payload["phase"], "restarting");
  }
}

// The feed names the current version, so the call must stop before it downloads: not even the
// opening event at zero bytes is emitted, and the feed's "u" is never fetched.
TEST_F(UpdaterTest, InstallWithoutAnUpdateAnswersFalseAndEmitsNothing) {
  server.route("/latest.json", Route{200, feed("1.2.3", "u", "s").dump()});
  RecordingSink sink;
  auto result = install_app_update(config(), sink);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), json(false));
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace kestrova::updater
