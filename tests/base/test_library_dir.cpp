// The library directory, its ownership lock, the stale-descriptor check and the service URLs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/library_dir.h"
#include "base/listener_owner.h"
#include "support/listening_child.h"
#include "support/paths.h"

namespace kestrova::library_dir {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// Exercises the choice of the library directory and the two gates a start must pass: the file lock
// and the check of a service recorded in that directory. Environment variables belong to the whole
// process, so tests change them through scoped objects that restore them in reverse order. The
// service tests write a descriptor with a port, token and process id, place a scripted loopback
// peer or a child process behind the port, and look at whether opening yields a lock or a failure.
// The peer answers one connection on its own thread, which is joined before its received bytes are
// read.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set, which differs from set to "": the destructor then unsets
  // it again.
  std::optional<std::string> old_;
};

TEST(LibraryDir, ResolutionFollowsTheVariableThenTheDataHome) {
  ScopedEnv data_home("XDG_DATA_HOME", "/data/home");
  struct Case {
    const char* value;
    std::string expected;
  };
  // Blank values fall back to the data home, but spaces around real text stay: "   " is ignored,
  // while " /libs/two " is used with both spaces.
  const Case cases[] = {
      {nullptr, "/data/home/com.lumenfold.client.app"},
      {"", "/data/home/com.lumenfold.client.app"},
      {"   ", "/data/home/com.lumenfold.client.app"},
      {"\xff\xfe", "/data/home/com.lumenfold.client.app"},  // not UTF-8
      {"/libs/one", "/libs/one"},
      {" /libs/two ", " /libs/two "},  // used untrimmed
  };
  for (const auto& c : cases) {
    ScopedEnv var("KESTROVA_APP_DATA_DIR", c.value);
    auto dir = resolve_library_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // Cleared for the rest of the test, so that a value from the surrounding environment cannot win
  // over the data home.
  ScopedEnv var("KESTROVA_APP_DATA_DIR", nullptr);
  {
    // Hides the outer absolute value for this block. A relative data home is passed over in favour
    // of .local/share under HOME.
    ScopedEnv relative("XDG_DATA_HOME", "relative/dir");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(resolve_library_dir()->string(), "/home/someone/.local/share/com.lumenfold.client.app");
    EXPECT_EQ(application_log_dir()->string(), "/home/someone/.local/share/com.lumenfold.client.app/logs");
  }
}

TEST(LibraryDir, RecordedOnceForTheProcess) {
  // The default can be seen only while nothing in this process has recorded a directory, so this
  // check must come first.
  EXPECT_EQ(app_data_dir(), std::filesystem::path("app_data"));
  EXPECT_FALSE(set_app_data_dir("/libs/a").has_value());
  // Recording the same directory again is no error; an empty result means success. A different one
  // is refused and the first stays.
  EXPECT_FALSE(set_app_data_dir("/libs/a").has_value());
  EXPECT_EQ(set_app_data_dir("/libs/b"), std::optional<std::string>("application data directory is already set to /libs/a"));
  EXPECT_EQ(app_data_dir(), std::filesystem::path("/libs/a"));
}

TEST(LibraryDir, ServiceUrlsTakeTheVariablesUnchanged) {
  {
    ScopedEnv a("SERVER_URL", nullptr);
    ScopedEnv b("INDEX_SERVER_URL", nullptr);
    // The default is checked by its shape: 8 characters of scheme, 15 of host and 4 of path make
    // 27.
    EXPECT_EQ(server_url().size(), 27u);
    EXPECT_EQ(server_url().substr(0, 8), "https://");
    EXPECT_EQ(server_url().substr(23), "/api");
    EXPECT_EQ(index_server_url().size(), 29u);
  }
  // A variable that is set but empty is taken as it is, unlike the library directory variable,
  // where empty means the default.
  ScopedEnv a("SERVER_URL", "");
  ScopedEnv b("INDEX_SERVER_URL", "http://127.0.0.1:9");
  EXPECT_EQ(server_url(), "");
  EXPECT_EQ(index_server_url(), "http://127.0.0.1:9");
}

TEST(OwnerLock, RefusesASecondOwnerUntilTheFirstLetsGo) {
  test::TempDir dir;
  // The "lib" folder does not exist yet, so opening the lock has to create it.
  auto first = open_library_owner_lock(dir.path() / "lib");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LibraryOwnerLock>>(first));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "lib" / "library-owner.lock"));

  // flock excludes a second open of the file even inside the same process.
  auto second = open_library_owner_lock(dir.path() / "lib");
  ASSERT_TRUE(std::holds_alternative<Failure>(second));
  const auto& failure = std::get<Failure>(second);
  EXPECT_EQ(failure.message,
            "This library already has an owning process; stop it before starting another owner or changing its "
            "configuration");
  EXPECT_FALSE(failure.cause.empty());
  EXPECT_EQ(failure.full(), failure.message + ": " + failure.cause);

  first = Failure{};  // releases the first lock
  auto third = open_library_owner_lock(dir.path() / "lib");
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<LibraryOwnerLock>>(third));
}

TEST(OwnerLock, NeverTruncatesTheLockFile) {
  test::TempDir dir;
  { std::ofstream(dir.path() / "library-owner.lock") << "kept"; }
  // The stream above is a temporary that closes at the end of its statement, so the text is on
  // disk before the lock opens the file.
  auto lock = open_library_owner_lock(dir.path());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LibraryOwnerLock>>(lock));
  std::ifstream in(dir.path() / "library-owner.lock");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
}

// A loopback program on some port: answers each connection's first line as `behaviour` says,
// and keeps what it received.
class FakePeer {
 public:
  // PingService: our service, answering a ping with the right token. AnyToken: a program that
  // took the port and answers a ping as the service would, whatever the token.
  enum class Behaviour { PingService, AnyToken, WrongAnswer, Silent };

  // The acceptor is already listening when the constructor returns, so a client may connect at
  // once even if the thread has not reached accept. Port 0 lets the system choose a free port.
  FakePeer(Behaviour behaviour, std::string token, unsigned short port = 0)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, behaviour, token] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, '\n', ec);
      // Copied before the error check and before getline consumes the buffer, so even an
      // unfinished line counts as received.
      received_ = std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      if (ec) return;
      std::istream in(&buffer);
      std::string line;
      std::getline(in, line);
      json request = json::parse(line, nullptr, false);
      std::string reply;
      // AnyToken answers without looking at the request. PingService reaches the next branch only
      // when the token differs.
      if (behaviour == Behaviour::AnyToken ||
          (behaviour == Behaviour::PingService && request.value("token", "") == token)) {
        reply = R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})";
      } else if (behaviour == Behaviour::PingService) {
        reply = R"({"error":"unauthorized local MCP request"})";
      } else if (behaviour == Behaviour::WrongAnswer) {
        reply = "HTTP/1.1 400 Bad Request";
      } else {
        // Keeps the connection open without answering for longer than the 1200 ms that the time
        // limit test allows, so a check that waited for the peer to close would fail there.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return;
      }
      reply += "\n";
      asio::write(socket, asio::buffer(reply), ec);
    });
  }
  // Destroying a thread that is still joinable would terminate the process.
  ~FakePeer() { stop(); }
  unsigned short port() const { return port_; }
  // Stops listening; what was received stays readable.
  const std::string& stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread writes received_ without a lock, so the join must come before the read. After an
    // explicit stop the destructor comes here again and finds nothing to join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::string received_;
  std::thread thread_;
};

const std::string kToken(64, 'a');

// The pid is this process by default: the fake peers listen on its threads.
void write_descriptor(const std::filesystem::path& dir, unsigned short port, const std::string& token,
                      pid_t pid = ::getpid()) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mcp-service.json") << json{{"version", 1}, {"port", port}, {"token", token}, {"pid", pid}}.dump()
                                          << "\n";
}

TEST(OwnerLock, LiveServiceOfAnotherProcessRefusesTheStart) {
  test::TempDir dir;
  FakePeer service(FakePeer::Behaviour::PingService, kToken);
  // The descriptor names this process, which does hold the peer's listener, so the answer to the
  // ping decides.
  write_descriptor(dir.path(), service.port(), kToken);
  auto result = open_library_owner_lock(dir.path());
  ASSERT_TRUE(std::holds_alternative<Failure>(result));
  // This text differs from that of a lock already held, which shows that the service check refused
  // the start.
  EXPECT_EQ(std::get<Failure>(result).full(),
            "This library is already served by another Zelm process; stop that process first");
}

TEST(OwnerLock, StaleDescriptorsDoNotBlockTheStart) {
  struct Case {
    const char* name;
    std::optional<FakePeer::Behaviour> peer;
    std::string descriptor_token;
  };
  // Each case breaks a different step: no connection, an answer that is not the service's, and a
  // refused token. The last token has the same length as the peer's, so only its content differs.
  const Case cases[] = {
      {"nobody listens", std::nullopt, kToken},
      {"another program answers something else", FakePeer::Behaviour::WrongAnswer, kToken},
      {"a service that refuses the descriptor's token", FakePeer::Behaviour::PingService, std::string(64, 'b')},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::optional<FakePeer> peer;
    unsigned short port = 1;  // nothing listens on port 1 as an unprivileged test
    if (c.peer) {
      peer.emplace(*c.peer, kToken);
      port = peer->port();
    }
    write_descriptor(dir.path(), port, c.descriptor_token);
    auto result = open_library_owner_lock(dir.path());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<LibraryOwnerLock>>(result)) << c.name;
  }
  // Unreadable or invalid descriptors are stale too.
  for (std::string content : {"", "{", "[1,2]", R"({"version":1,"port":"80","token":"x","pid":1})"}) {
    test::TempDir dir;
    std::ofstream(dir.path() / "mcp-service.json") << content;
    EXPECT_FALSE(service_descriptor_is_live(dir.path())) << content;
  }
}

// The application was killed and another program took its port and answers pings as it did:
// the descriptor is stale, the start goes on, and the program never sees the token.
TEST(OwnerLock, APortTakenAfterACrashNeitherBlocksTheStartNorReceivesTheToken) {
  test::TempDir dir;
  test::ListeningChild crashed;
  // The child must be gone before the next line, which binds the very port it held.
  crashed.kill();
  // This peer would pass any ping, so only the check of who holds the port can find the descriptor
  // stale.
  FakePeer taker(FakePeer::Behaviour::AnyToken, kToken, crashed.port());
  write_descriptor(dir.path(), crashed.port(), kToken, crashed.pid());
  auto result = open_library_owner_lock(dir.path());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<LibraryOwnerLock>>(result));
  // Stopping joins the peer's thread first, so the search covers everything it received.
  EXPECT_EQ(taker.stop().find(kToken), std::string::npos);
}

// Who holds a loopback listener: only the process named, alive, as this user, holding the very
// socket that listens on the port.
TEST(ListenerOwner, OnlyTheProcessHoldingTheListeningSocketCounts) {
  test::ListeningChild other;
  test::ListeningChild crashed;
  crashed.kill();
  asio::io_context io;
  // Never accepts a connection: a listening socket is all the lookup needs.
  tcp::acceptor ours(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto own_port = ours.local_endpoint().port();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto child = static_cast<std::uint32_t>(other.pid());
  const auto dead = static_cast<std::uint32_t>(crashed.pid());

  struct Case {
    std::uint32_t pid;
    std::uint16_t port;
    std::optional<std::string> why_not;
  };
  // The order of the checks shows in the messages: the dead process is reported as not running
  // although nothing listens on its port either, so the process is examined before the port.
  const Case cases[] = {
      {self, own_port, std::nullopt},
      {child, other.port(), std::nullopt},  // another process, found through its descriptors
      {child, own_port, fmt::format("process {} does not listen on 127.0.0.1:{}", child, own_port)},
      {self, other.port(), fmt::format("process {} does not listen on 127.0.0.1:{}", self, other.port())},
      {dead, crashed.port(), fmt::format("process {} is not running", dead)},
      {self, crashed.port(), fmt::format("nothing listens on 127.0.0.1:{}", crashed.port())},
      {0, own_port, "no process is recorded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listener_owner::why_not_listener(c.pid, c.port), c.why_not) << c.pid << " " << c.port;
  }
  // Process 1 normally belongs to root, so a test run as root would not see it as another user's.
  if (::geteuid() != 0) {
    EXPECT_EQ(listener_owner::why_not_listener(1, own_port), "process 1 belongs to another user");
  }
}

TEST(OwnerLock, SilentPeerIsStaleAfterTheTimeLimit) {
  test::TempDir dir;
  FakePeer silent(FakePeer::Behaviour::Silent, kToken);
  write_descriptor(dir.path(), silent.port(), kToken);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(service_descriptor_is_live(dir.path(), std::chrono::milliseconds(200)));
  // Measured while the silent peer still exists, because its destructor waits for the sleeping
  // thread. The bound lies between the 200 ms limit and the peer's 1500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

TEST(OwnerLock, TheServedCheckRunsOnlyForTheLockHolder) {
  test::TempDir dir;
  int checks = 0;
  // Answers that nobody serves the library, so the first caller gets its lock, and counts how
  // often it is asked.
  auto check = [&](const std::filesystem::path&) {
    ++checks;
    return false;
  };
  auto first = open_library_owner_lock(dir.path(), check);
  // The first lock is still held here, so this attempt fails at the lock and the count stays at 1.
  auto second = open_library_owner_lock(dir.path(), check);
  EXPECT_TRUE(std::holds_alternative<Failure>(second));
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace kestrova::library_dir
