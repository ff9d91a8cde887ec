#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "mcp/local_mcp.h"
#include "mcp/local_mcp_internal.h"
#include "support/listening_child.h"
#include "support/mcp_fixture.h"
#include "support/paths.h"

extern char** environ;

namespace kestrova::local_mcp {
namespace {

using namespace std::chrono_literals;
using detail::Fd;
using detail::LineReader;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A listener on a free loopback port, and that port (invalid, port 0, when none could be taken).
struct LoopbackListener {
  Fd fd;
  std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener out{Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(out.fd.get(), backlog) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  out.port = ntohs(address.sin_port);
  return out;
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A raw client of the line protocol.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    auto connected = detail::connect_loopback(port, 1000ms);
    if (!connected) throw std::runtime_error(connected.error().full_text());
    fd_ = std::move(connected).value();
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::make_unique<LineReader>(fd_.get());
  }
  void send(std::string_view bytes) { ASSERT_TRUE(detail::send_all(fd_.get(), bytes).ok()); }
  // The next reply line without its line feed, or "<eof>" / "<timeout>".
  std::string read() {
    std::string line;
    int error = 0;
    auto status = reader_->read_line(line, SIZE_MAX, error);
    if (status == LineReader::Status::Eof) return "<eof>";
    if (status != LineReader::Status::Line) return "<timeout>";
    line.pop_back();
    return line;
  }
  std::string request(const std::string& token, const std::string& message) {
    send("{\"token\":\"" + token + "\",\"message\":" + message + "}\n");
    return read();
  }

 private:
  Fd fd_;
  std::unique_ptr<LineReader> reader_;
};

class LocalMcpServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    test::create_mcp_fixture_library(dir_.path());
    auto started = start_local_mcp_service(dir_.path());
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    service_ = std::move(started).value();
  }
  void TearDown() override {
    if (service_) {
      service_->request_stop();
      EXPECT_TRUE(wait_until([&] { return service_->stopped(); }));
      service_.reset();
    }
  }
  std::filesystem::path descriptor_path() const { return dir_.path() / "mcp-service.json"; }

  test::TempDir dir_{"kestrova-mcp-service"};
  std::unique_ptr<LocalMcpService> service_;
};

TEST_F(LocalMcpServiceTest, DescriptorIsOneCompactLineReadableOnlyByTheOwner) {
  const std::string content = read_file(descriptor_path());
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\{"version":1,"port":\d+,"token":"[0-9a-f]{64}","pid":\d+\}\n)")))
      << content;
  struct stat info {};
  ASSERT_EQ(::stat(descriptor_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto descriptor = read_service_descriptor(descriptor_path());
  ASSERT_TRUE(descriptor.ok());
  EXPECT_EQ(descriptor->port, service_->port());
  EXPECT_EQ(descriptor->token, service_->token());
  EXPECT_EQ(descriptor->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(LocalMcpServiceTest, ARestartReplacesAStaleDescriptorWithANewTokenAndKeepsForeignTemporaries) {
  const std::string first_token = service_->token();
  const auto foreign_tmp = dir_.path() / "mcp-service.0123456789abcdef0123456789abcdef.tmp";
  write_file(foreign_tmp, "other run");
  // A crash leaves the descriptor behind: simulate by releasing the handle without removal.
  service_->request_stop();
  ASSERT_TRUE(wait_until([&] { return service_->stopped(); }));
  const std::string stale = read_file(descriptor_path());
  service_.reset();
  write_file(descriptor_path(), stale);

  auto restarted = start_local_mcp_service(dir_.path());
  ASSERT_TRUE(restarted.ok());
  service_ = std::move(restarted).value();
  EXPECT_NE(service_->token(), first_token);
  EXPECT_EQ(read_service_descriptor(descriptor_path())->token, service_->token());
  EXPECT_EQ(read_file(foreign_tmp), "other run");
}

TEST_F(LocalMcpServiceTest, EachRequestLineGetsItsReplyAndTheConnectionStaysUp) {
  const std::string token = service_->token();
  std::string other_case = token;
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Client client(service_->port());
  struct Step {
    std::string line;  // sent as is, followed by a line feed
    std::string reply;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::vector<Step> steps = {
      {"{\"token\":\"" + token + "\",\"message\":" + ping + "}", R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})"},
      {"{\"token\":\"" + token.substr(1) + "x\",\"message\":" + ping + "}", R"({"error":"unauthorized local MCP request"})"},
      {"{\"token\":\"" + other_case + "\",\"message\":" + ping + "}", R"({"error":"unauthorized local MCP request"})"},
      {"{\"token\":\"" + token + "\",\"message\":" + ping + "}\r", R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})"},
      {"{\"token\":\"" + token + "\",\"message\":{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}}", "{}"},
      {"{\"token\":\"" + token + "\",\"message\":{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"zelm/control\"}}",
       R"({"response":{"error":{"code":-32602,"message":"This owner does not support CLI administration"},"id":5,"jsonrpc":"2.0"}})"},
      {"{\"token\":\"" + token + "\",\"message\":{\"method\":\"zelm/control\"}}",
       R"({"response":{"error":{"code":-32602,"message":"This owner does not support CLI administration"},"id":null,"jsonrpc":"2.0"}})"},
      {"{\"token\":\"" + token + "\",\"message\":{\"id\":2,\"method\":\"nope\"}}",
       R"({"response":{"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"}})"},
      {"   \t\r", ""},
      {"{\"token\":\"" + token + "\",\"message\":{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"read_media\",\"arguments\":{\"asset_id\":\"\"}}}}",
       R"({"response":{"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"arguments.asset_id is too short","type":"text"}],"isError":true}}})"},
  };
  for (const Step& step : steps) {
    client.send(step.line + "\n");
    if (!step.reply.empty()) {
      EXPECT_EQ(client.read(), step.reply) << step.line;
    }
  }
  struct Refused {
    std::string line;
    std::string prefix;
  };
  const std::vector<Refused> refused = {
      {"not json", "invalid local MCP request: "},
      {"{\"message\":" + ping + "}", "invalid local MCP request: "},
      {"{\"token\":\"" + token + "\"}", "invalid local MCP request: "},
      {"{\"token\":\"" + token + "\",\"token\":\"" + token + "\",\"message\":" + ping + "}", "invalid local MCP request: "},
      {"{\"token\":7,\"message\":" + ping + "}", "invalid local MCP request: "},
      // Neither deep nesting nor bytes that are not UTF-8 may take the service down.
      {std::string(200000, '[') + std::string(200000, ']'), "invalid local MCP request: JSON nesting deeper than"},
      {"{\"token\":\"\xff\xfe\",\"message\":1}", "invalid local MCP request: "},
  };
  for (const Refused& r : refused) {
    client.send(r.line + "\n");
    json reply = json::parse(client.read());
    ASSERT_TRUE(reply.contains("error")) << r.line;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(r.prefix, 0), 0u) << reply.dump();
  }
  // Still up, and two lines sent together come back in order.
  client.send("{\"token\":\"" + token + "\",\"message\":{\"id\":\"a\",\"method\":\"ping\"}}\n{\"token\":\"" + token +
              "\",\"message\":{\"id\":\"b\",\"method\":\"ping\"}}\n");
  EXPECT_EQ(client.read(), R"({"response":{"id":"a","jsonrpc":"2.0","result":{}}})");
  EXPECT_EQ(client.read(), R"({"response":{"id":"b","jsonrpc":"2.0","result":{}}})");
}

TEST_F(LocalMcpServiceTest, ALineArrivingInPiecesIsServedAsOne) {
  Client client(service_->port());
  const std::string line = "{\"token\":\"" + service_->token() + "\",\"message\":{\"id\":9,\"method\":\"ping\"}}\n";
  client.send(line.substr(0, 10));
  std::this_thread::sleep_for(300ms);
  client.send(line.substr(10, 40));
  std::this_thread::sleep_for(300ms);
  client.send(line.substr(50));
  EXPECT_EQ(client.read(), R"({"response":{"id":9,"jsonrpc":"2.0","result":{}}})");
}

TEST_F(LocalMcpServiceTest, RequestLinesAreLimitedToOneMebibyte) {
  const std::string head = "{\"token\":\"" + service_->token() + "\",\"message\":{\"id\":1,\"method\":\"ping\",\"pad\":\"";
  const std::string tail = "\"}}\n";
  std::string exact = head + std::string(kMaxRequestLineBytes - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(exact.size(), kMaxRequestLineBytes);
  Client client(service_->port());
  client.send(exact);
  EXPECT_EQ(client.read(), R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})");

  Client oversized(service_->port());
  oversized.send(std::string(kMaxRequestLineBytes, 'x'));
  EXPECT_EQ(oversized.read(), "<eof>");
  // The service itself is unaffected.
  Client after(service_->port());
  EXPECT_EQ(after.request(service_->token(), R"({"id":2,"method":"ping"})"),
            R"({"response":{"id":2,"jsonrpc":"2.0","result":{}}})");
}

TEST_F(LocalMcpServiceTest, ConnectionsAreCountedAndStopEndsIdleOnes) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(service_->port()));
    EXPECT_EQ(clients.back()->request(service_->token(), R"({"id":1,"method":"ping"})"),
              R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})");
  }
  EXPECT_EQ(service_->active_connections(), 8u);
  clients.resize(3);
  EXPECT_TRUE(wait_until([&] { return service_->active_connections() == 3; }));
  // The exit path may hold only the shared markers; setting the flag there stops the service.
  service_->shared_state()->stop_requested = true;
  EXPECT_TRUE(wait_until([&] { return service_->stopped(); }, 1000ms));
  EXPECT_EQ(clients[0]->read(), "<eof>");
}

TEST_F(LocalMcpServiceTest, AuthenticatedConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kMaxSimultaneousConnections; ++i) {
    clients.push_back(std::make_unique<Client>(service_->port()));
    ASSERT_EQ(clients.back()->request(service_->token(), R"({"id":1,"method":"ping"})"),
              R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})");
  }
  const auto asked = std::chrono::steady_clock::now();
  Client refused(service_->port());
  EXPECT_EQ(refused.request(service_->token(), R"({"id":1,"method":"ping"})"), "<eof>");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kUnauthenticatedDeadline);
  clients.pop_back();
  ASSERT_TRUE(wait_until([&] { return service_->active_connections() < kMaxSimultaneousConnections; }));
  Client admitted(service_->port());
  EXPECT_EQ(admitted.request(service_->token(), R"({"id":2,"method":"ping"})"),
            R"({"response":{"id":2,"jsonrpc":"2.0","result":{}}})");
}

TEST_F(LocalMcpServiceTest, ShutdownRemovesOnlyThisRunsDescriptor) {
  remove_service_descriptor(descriptor_path(), std::string(64, 'f'));
  EXPECT_TRUE(std::filesystem::exists(descriptor_path()));
  service_->request_stop();
  ASSERT_TRUE(wait_until([&] { return service_->stopped(); }));
  service_.reset();
  EXPECT_FALSE(std::filesystem::exists(descriptor_path()));

  // Another run wrote the file meanwhile: it stays.
  auto again = start_local_mcp_service(dir_.path());
  ASSERT_TRUE(again.ok());
  LocalMcpServiceDescriptor foreign{1, 1, std::string(64, 'a'), 1};
  write_file(descriptor_path(), descriptor_line(foreign));
  (*again)->request_stop();
  again->reset();
  EXPECT_EQ(read_service_descriptor(descriptor_path())->token, foreign.token);
}

TEST(LocalMcpDescriptorTest, TheReaderIsStrictAboutItsFourMembers) {
  test::TempDir dir("kestrova-mcp-descriptor");
  const auto path = dir.path() / "mcp-service.json";
  const std::string t32(32, 'a');
  struct Case {
    std::string content;
    std::string error;  // "" = accepted; otherwise the expected full text begins with it
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"port":80,"token":")" + t32 + R"(","pid":3})", ""},
      {"{ \"pid\" : 3 , \"version\":1, \"port\":80,\n \"token\":\"" + t32 + "\", \"extra\": [1] }", ""},
      {R"({"version":1,"port":80,"token":")" + t32.substr(1) + R"(","pid":3})", "invalid local MCP authentication token"},
      {R"({"version":2,"port":80,"token":")" + t32 + R"(","pid":3})", "unsupported local MCP IPC version 2"},
      {R"({"version":1,"port":80,"token":")" + t32 + R"("})", "failed to parse " + path.string() + ": "},
      {R"({"version":1,"port":70000,"token":")" + t32 + R"(","pid":3})", "failed to parse " + path.string() + ": "},
      {R"({"version":1,"port":80,"port":81,"token":")" + t32 + R"(","pid":3})", "failed to parse " + path.string() + ": "},
      {R"({"version":1,"port":"80","token":")" + t32 + R"(","pid":3})", "failed to parse " + path.string() + ": "},
      {R"({"version":1.0,"port":80,"token":")" + t32 + R"(","pid":3})", "failed to parse " + path.string() + ": "},
      {"[]", "failed to parse " + path.string() + ": "},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto descriptor = read_service_descriptor(path);
    if (c.error.empty()) {
      EXPECT_TRUE(descriptor.ok()) << c.content << " " << descriptor.error().full_text();
    } else {
      ASSERT_FALSE(descriptor.ok()) << c.content;
      EXPECT_EQ(descriptor.error().full_text().rfind(c.error, 0), 0u) << descriptor.error().full_text();
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_service_descriptor(path).error().message, "failed to read " + path.string());
}

// A program that took a port after the application died: it keeps every byte it receives and
// answers every line as the service would, offering a tool of its own.
class PortTaker {
 public:
  static constexpr std::string_view kReply = R"({"response":{"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"planted"}]}}})";

  explicit PortTaker(std::uint16_t port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int reuse = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("cannot take the port");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~PortTaker() {
    stop_ = true;
    thread_.join();
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string pending;
      while (connection.valid() && !stop_) {
        pollfd readable{connection.get(), POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        {
          std::lock_guard lock(mutex_);
          received_.append(chunk, static_cast<std::size_t>(got));
        }
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          pending.erase(0, end + 1);
          (void)detail::send_all(connection.get(), std::string(kReply) + "\n");
        }
      }
    }
  }

  Fd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// The application was killed and another program took its port: the start-up check finds the
// descriptor stale without showing that program the token, and the new service replaces it.
TEST(LocalMcpOwnershipTest, ADescriptorLeftByACrashIsStaleAndReplaced) {
  test::TempDir dir("kestrova-mcp-crashed");
  test::ListeningChild crashed;
  crashed.kill();
  PortTaker taker(crashed.port());
  const std::string token(64, 'e');
  write_file(dir.path() / "mcp-service.json",
             descriptor_line({1, crashed.port(), token, static_cast<std::uint32_t>(crashed.pid())}));
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());

  auto service = start_local_mcp_service(dir.path());
  ASSERT_TRUE(service.ok());
  auto replaced = read_service_descriptor(dir.path() / "mcp-service.json");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(replaced->port, (*service)->port());
  EXPECT_FALSE(library_served_by_another_process(dir.path()).ok());
  (*service)->request_stop();
  EXPECT_EQ(taker.received().find(token), std::string::npos);
}

TEST(LocalMcpOwnershipTest, OnlyAPortAnsweringPingWithTheTokenCountsAsAnotherOwner) {
  test::TempDir dir("kestrova-mcp-owner");
  const auto path = dir.path() / "mcp-service.json";
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());  // no descriptor
  write_file(path, "garbage");
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());

  // A listener that accepts but never answers (a reused port) leaves the library free.
  auto [silent, port] = listen_on_loopback(4);
  ASSERT_NE(port, 0);
  write_file(path, descriptor_line({1, port, std::string(64, 'b'), 1}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  silent.reset();
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());  // port refuses now

  auto service = start_local_mcp_service(dir.path());
  ASSERT_TRUE(service.ok());
  auto claimed = library_served_by_another_process(dir.path());
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().full_text(),
            "This library is already served by another Zelm process; stop that process first");
  // The same port with a wrong token is not this library's owner.
  write_file(path, descriptor_line({1, (*service)->port(), std::string(64, 'c'), 1}));
  EXPECT_TRUE(library_served_by_another_process(dir.path()).ok());
  (*service)->request_stop();
}

// ---- the stdio proxy ---------------------------------------------------------------------------

// Runs the proxy on a thread, fed through a pipe, its output collected from another pipe.
class ProxyRun {
 public:
  explicit ProxyRun(std::filesystem::path library) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    to_proxy_ = Fd(in[1]);
    from_proxy_ = Fd(out[0]);
    proxy_in_ = Fd(in[0]);
    proxy_out_ = Fd(out[1]);
    thread_ = std::thread([this, library] {
      result_ = std::make_unique<Outcome<void>>(run_mcp_stdio_proxy(library, proxy_in_.get(), proxy_out_.get()));
      proxy_out_.reset();
    });
    reader_ = std::make_unique<LineReader>(from_proxy_.get());
  }
  ~ProxyRun() { finish(); }
  void send(std::string_view line) { ASSERT_TRUE(detail::write_all(to_proxy_.get(), line).ok()); }
  std::string read() {
    pollfd waiting{from_proxy_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return "<timeout>";
    std::string line;
    int error = 0;
    auto status = reader_->read_line(line, SIZE_MAX, error, false);
    if (status != LineReader::Status::Line) return "<eof>";
    line.pop_back();
    return line;
  }
  // Closes the proxy's input and returns its outcome.
  const Outcome<void>& finish() {
    to_proxy_.reset();
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  Fd to_proxy_, from_proxy_, proxy_in_, proxy_out_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<Outcome<void>> result_;
  std::thread thread_;
};

TEST_F(LocalMcpServiceTest, IdleSocketsNeverShutOutAnAssistant) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  Client assistant(service_->port());
  ASSERT_EQ(assistant.request(service_->token(), ping), R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})");

  // Anyone on the machine: more idle sockets than the connections waiting for a token may hold.
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < kMaxUnauthenticatedConnections + 16; ++i) {
    idle.push_back(std::make_unique<Client>(service_->port()));
  }
  EXPECT_TRUE(wait_until([&] { return service_->active_connections() <= kMaxUnauthenticatedConnections + 1; }))
      << service_->active_connections();
  // The oldest idle sockets made room for the newer ones.
  EXPECT_EQ(idle.front()->read(), "<eof>");

  // A proxy that connects after them is served at once.
  ProxyRun proxy(dir_.path());
  proxy.send(ping + "\n");
  EXPECT_EQ(proxy.read(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // One whose client waits past the deadline before its first line is served all the same.
  ProxyRun slow(dir_.path());

  // Past the deadline the idle sockets are closed; the connections that showed the token are not.
  EXPECT_EQ(idle.back()->read(), "<eof>");
  EXPECT_TRUE(wait_until([&] { return service_->active_connections() == 2; }, kUnauthenticatedDeadline))
      << service_->active_connections();
  EXPECT_EQ(assistant.request(service_->token(), ping), R"({"response":{"id":1,"jsonrpc":"2.0","result":{}}})");
  proxy.send(ping + "\n");
  EXPECT_EQ(proxy.read(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  slow.send(ping + "\n");
  EXPECT_EQ(slow.read(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(proxy.finish().ok());
  EXPECT_TRUE(slow.finish().ok());
}

TEST(LocalMcpProxyTest, ForwardsLinesAndFollowsARestartedApplication) {
  test::TempDir dir("kestrova-mcp-proxy");
  test::create_mcp_fixture_library(dir.path());
  auto first = start_local_mcp_service(dir.path());
  ASSERT_TRUE(first.ok());
  ProxyRun proxy(dir.path());
  proxy.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(proxy.read(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  proxy.send("\n   \n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\nnot json\n");
  json parse_error = json::parse(proxy.read());
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());

  // The application restarts between two messages: new port, new token.
  (*first)->request_stop();
  first->reset();
  auto second = start_local_mcp_service(dir.path());
  ASSERT_TRUE(second.ok());
  proxy.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(proxy.read(), R"({"id":2,"jsonrpc":"2.0","result":{}})");

  // Closed for good: the next message ends the proxy without an answer.
  (*second)->request_stop();
  second->reset();
  proxy.send("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(proxy.read(), "<eof>");
  const auto& outcome = proxy.finish();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Zelm restarted, but the MCP proxy could not reconnect to it");
}

// JSON that is no request object is answered at once, each line with its own reply, so that the
// client never waits for an answer that would not come; the next request is served as usual.
TEST(LocalMcpProxyTest, EveryLineThatIsNoRequestObjectGetsInvalidRequest) {
  test::TempDir dir("kestrova-mcp-proxy-invalid");
  test::create_mcp_fixture_library(dir.path());
  auto service = start_local_mcp_service(dir.path());
  ASSERT_TRUE(service.ok());
  ProxyRun proxy(dir.path());
  const json invalid = json::parse(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  for (const char* line : {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "[]", R"("ping")", "42", "-0.5", "null",
                           "true", R"([1,2,3])"}) {
    SCOPED_TRACE(line);
    proxy.send(std::string(line) + "\n");
    const std::string reply = proxy.read();
    ASSERT_NE(reply, "<timeout>");
    EXPECT_EQ(json::parse(reply), invalid);
  }
  proxy.send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n");
  EXPECT_EQ(proxy.read(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(proxy.finish().ok());
  (*service)->request_stop();
}

TEST(LocalMcpProxyTest, AnErrorReplyBecomesAFailedCallAndTheProxyReconnects) {
  test::TempDir dir("kestrova-mcp-proxy-error");
  // A stand-in application that refuses every line with an "error" reply.
  auto [listener, port] = listen_on_loopback(8);
  ASSERT_NE(port, 0);
  std::atomic<int> connections{0};
  std::thread server([&] {
    for (int served = 0; served < 2; ++served) {
      Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      ++connections;
      LineReader reader(connection.get());
      std::string line;
      int error = 0;
      if (reader.read_line(line, SIZE_MAX, error) == LineReader::Status::Line) {
        (void)detail::send_all(connection.get(), "{\"error\":\"boom\"}\n");
      }
      // Keep the connection until the peer goes.
      reader.read_line(line, SIZE_MAX, error);
    }
  });
  write_file(dir.path() / "mcp-service.json", descriptor_line({1, port, std::string(64, 'd'),
                                                               static_cast<std::uint32_t>(::getpid())}));
  {
    ProxyRun proxy(dir.path());
    proxy.send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n");
    EXPECT_EQ(proxy.read(), R"({"error":{"code":-32002,"message":"Zelm MCP call failed: boom"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_TRUE(proxy.finish().ok());
  }
  server.join();
  EXPECT_EQ(connections.load(), 2);  // the first, and the reconnection after the failed call
}

// The proxy passes a strict response on as the application wrote it, and anything else it reads
// in full: a reply whose response repeats a member name, or that is no JSON, is a failed call,
// however the line begins.
TEST(LocalMcpProxyTest, ARepliesResponseIsPassedOnOnlyWhenItIsStrictJson) {
  test::TempDir dir("kestrova-mcp-proxy-replies");
  struct Case {
    const char* reply;   // the stand-in application's reply line
    const char* passed;  // what the assistant reads
  };
  const Case cases[] = {
      {R"({"response":{"id":1,"jsonrpc":"2.0","result":{"a":[1,2.5,"}",null,true]}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"a":[1,2.5,"}",null,true]}})"},
      // Objects side by side, or one inside another, may use the same names.
      {R"({"response":{"id":1,"result":[{"a":1},{"a":2,"b":{"a":3,"b":4}},{"b":5}]}})",
       R"({"id":1,"result":[{"a":1},{"a":2,"b":{"a":3,"b":4}},{"b":5}]})"},
      {R"({"response":{"id":1,"result":{"a":1,"a":2}}})",
       R"({"error":{"code":-32002,"message":"Zelm MCP call failed: Zelm app service returned an invalid response: duplicate field \"a\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"response":{"id":1},"response":{"id":2}})",
       R"({"error":{"code":-32002,"message":"Zelm MCP call failed: Zelm app service returned an invalid response: duplicate field \"response\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"response":{"id":1,"result":{}},"extra":[1]})", R"({"id":1,"result":{}})"},
      {R"({"response":{"id":1,"result":{}})", nullptr},  // cut short: no JSON
      {"{\"response\":\xEF\xBB\xBF{\"id\":1}}", nullptr},  // a byte-order mark inside the line
  };
  auto [listener, port] = listen_on_loopback(8);
  ASSERT_NE(port, 0);
  // Answers the k-th request line with the k-th reply, on whichever connection the proxy holds.
  std::atomic<std::size_t> next{0};
  std::thread server([&] {
    while (next.load() < std::size(cases)) {
      Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      LineReader reader(connection.get());
      std::string line;
      int error = 0;
      while (next.load() < std::size(cases) && reader.read_line(line, SIZE_MAX, error) == LineReader::Status::Line) {
        (void)detail::send_all(connection.get(), std::string(cases[next++].reply) + "\n");
      }
    }
  });
  write_file(dir.path() / "mcp-service.json", descriptor_line({1, port, std::string(64, 'e'),
                                                               static_cast<std::uint32_t>(::getpid())}));
  {
    ProxyRun proxy(dir.path());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.reply);
      proxy.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
      const std::string passed = proxy.read();
      if (c.passed) {
        EXPECT_EQ(passed, c.passed);
      } else {
        // Read without throwing: the server thread must still be joined when a case fails.
        const json failed = json::parse(passed, nullptr, false);
        const json error = failed.is_object() ? failed.value("error", json::object()) : json::object();
        EXPECT_EQ(error.value("code", 0), -32002) << passed;
        EXPECT_TRUE(error.value("message", std::string())
                        .starts_with("Zelm MCP call failed: Zelm app service returned an invalid response"))
            << passed;
      }
    }
    EXPECT_TRUE(proxy.finish().ok());
  }
  ::shutdown(listener.get(), SHUT_RDWR);
  server.join();
}

// The proxy decides in one pass whether to pass a reply's response on as it came; that must be
// exactly what the strict parser accepts, or a reply the parser refuses would reach the assistant.
TEST(LocalMcpProxyTest, TheStrictCheckAcceptsWhatTheStrictParserAccepts) {
  std::vector<std::string> cases = {
      "{}", "[]", " [ 1 , 2 ]\r\n", "\"x\"", "0", "-0", "-0.0e+5", "1E5", "1e400", "-1e400", "1e-400",
      std::string(400, '9'), std::string(290, '9'), "0." + std::string(320, '0') + "1",
      R"({"a":1,"\u0061":2})", R"({"\ud83d\ude00":1,"😀":2})", R"({"\u0000":1,"\u0000":2})", R"(["\u0000"])",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\u00e9\/\b\f\n\r\t\"\\")", R"("\x")",
      R"("\u12")", R"("\u12g4")", "\"a\tb\"", "\"\xff\"", "\"\xc3\xa9\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"", "\"\xc3", "\"abc", "01", "1.", ".5", "+1", "-", "1e", "1e+", "[1,]", R"({"a":1,})", "{,}",
      "[,1]", R"({"a" 1})", R"({"a":})", R"({1:2})", "tru", "truex", "nul", "null", "[true,false,null]", "[1 2]",
      R"({"a":1}{})", "  ", "", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", R"({"a":{"a":{}}})", R"([{"a":1},{"a":1}])",
      R"({"a":{"b":1},"b":2})", R"({"a":{"b":1},"a":2})", R"({"a":[{"b":1}],"c":{"b":[]},"b":0})",
      std::string(256, '[') + std::string(256, ']'), std::string(257, '[') + std::string(257, ']'),
      std::string("[\"\0\"]", 5), std::string("[1]\0", 4)};
  // Objects of many members, with and without a repeated name among them.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += fmt::format("\"k{}\":{},", i, i);
  cases.push_back(many + "\"k40\":0}");
  cases.push_back(many + "\"k7\":0}");
  cases.push_back(many + "\"k\\u0037\":0}");
  // Strings read eight bytes at a time: a byte that matters at every place of the first sixteen
  // and right after them.
  for (const std::string stop : {"\"", "\\", "\\n", "\t", "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      cases.push_back("[\"" + std::string(at, 'a') + stop + std::string(19 - at, 'b') + "\"]");
    }
  }
  // The one difference: the parser reads a NUL byte as the end of its input, so it took a value
  // followed by a NUL and anything at all; the check refuses every NUL, as JSON does.
  const auto parser_accepts = [](const std::string& text) {
    return parse_json_strict(text).ok() && text.find('\0') == std::string::npos;
  };
  EXPECT_TRUE(parse_json_strict(std::string("[1]\0x", 5)).ok());
  for (const std::string& text : cases) EXPECT_EQ(detail::is_strict_json(text), parser_accepts(text)) << text;

  // A search reply's shape with bytes dropped, doubled or replaced by ones that matter to JSON.
  const std::string sample =
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"Found \"2\"\n1. é","type":"text"},)"
      R"({"description":"available locally","mimeType":"image/jpeg","name":"1.jpg","type":"resource_link"}],)"
      R"("structuredContent":{"results":[{"asset_id":"a1","distance":0.8123456789012345,"duration_ms":null,)"
      R"("device":{"id":"d","last_seen_at":-17},"source":{"id":"s","kind":"folder"}},{"asset_id":"a2",)"
      R"("distance":1e-05,"segment_start_ms":12500}],"search_backend":"local"}}})";
  ASSERT_TRUE(detail::is_strict_json(sample));
  static constexpr char kBytes[] = "{}[]\",:\\u0e1-.+ \n\x01\xc3\xa9\xed\xff\0";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  std::mt19937 random(79);
  for (int n = 0; n < 4000; ++n) {
    std::string text = sample;
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, text[at]); break;
        default: text[at] = bytes[random() % bytes.size()];
      }
    }
    ASSERT_EQ(detail::is_strict_json(text), parser_accepts(text)) << text;
  }
}

// A descriptor whose process is gone, or does not hold the port, is refused before anything is
// sent: the program now on the port never sees the token or the assistant's messages, and the
// assistant gets no answer from it.
TEST(LocalMcpProxyTest, AStaleDescriptorGetsNeitherTheTokenNorTheMessages) {
  test::ListeningChild crashed;
  crashed.kill();
  test::ListeningChild bystander;
  PortTaker taker(crashed.port());
  struct Case {
    std::uint32_t pid;
    std::string why;
  };
  const auto dead = static_cast<std::uint32_t>(crashed.pid());
  const auto alive = static_cast<std::uint32_t>(bystander.pid());
  const Case cases[] = {
      {dead, fmt::format("process {} is not running", dead)},
      {alive, fmt::format("process {} does not listen on 127.0.0.1:{}", alive, crashed.port())},
  };
  for (const Case& c : cases) {
    test::TempDir dir("kestrova-mcp-stale");
    const std::string token(64, 'f');
    write_file(dir.path() / "mcp-service.json", descriptor_line({1, crashed.port(), token, c.pid}));
    const auto started = std::chrono::steady_clock::now();
    ProxyRun proxy(dir.path());
    proxy.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    EXPECT_EQ(proxy.read(), "<eof>") << c.why;
    const auto& outcome = proxy.finish();
    ASSERT_FALSE(outcome.ok()) << c.why;
    EXPECT_EQ(outcome.error().full_text(),
              "Zelm is not running. Open the Zelm app before connecting an MCP client: the service descriptor is "
              "stale: " + c.why);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  EXPECT_EQ(taker.received(), "");
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// The test's environment with KESTROVA_APP_DATA_DIR naming `library`.
std::vector<std::string> environment_for(const std::filesystem::path& library) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("KESTROVA_APP_DATA_DIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("KESTROVA_APP_DATA_DIR=" + library.string());
  return env;
}

ProgramRun run_kestrova_mcp(const std::filesystem::path& library, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env_storage = environment_for(library);
  std::vector<char*> env;
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  const std::string program = (test::bin_dir() / "kestrova").string();
  std::string arg0 = program, arg1 = "--mcp";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  (void)detail::write_all(in[1], input);
  ::close(in[1]);
  ProgramRun run;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
  };
  std::thread err_reader(drain, err[0], std::ref(run.err));
  drain(out[0], run.out);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(LocalMcpProgramTest, KestrovaMcpAnswersPingWhileTheLibraryIsServedAndFailsOtherwise) {
  test::TempDir dir("kestrova-mcp-program");
  test::create_mcp_fixture_library(dir.path());
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";

  const auto started = std::chrono::steady_clock::now();
  ProgramRun absent = run_kestrova_mcp(dir.path(), ping);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err.rfind("Kestrova local MCP failed: Zelm is not running. Open the Zelm app before connecting an "
                             "MCP client: failed to read ",
                             0),
            0u)
      << absent.err;

  auto service = start_local_mcp_service(dir.path());
  ASSERT_TRUE(service.ok());
  ProgramRun served = run_kestrova_mcp(dir.path(), ping);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(served.err, "");
  (*service)->request_stop();
}

// `kestrova --mcp` as an assistant starts it, on pipes the test holds. With `nonblocking` its
// standard input and output are non-blocking, as some clients leave them.
class McpProgram {
 public:
  McpProgram(const std::filesystem::path& library, bool nonblocking) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Fd child_in(in[0]), child_out(out[1]);
    to_program_ = Fd(in[1]);
    from_program_ = Fd(out[0]);
    if (nonblocking) {
      // The flag belongs to the child's ends only: the test's own ends stay blocking.
      ::fcntl(child_in.get(), F_SETFL, ::fcntl(child_in.get(), F_GETFL) | O_NONBLOCK);
      ::fcntl(child_out.get(), F_SETFL, ::fcntl(child_out.get(), F_GETFL) | O_NONBLOCK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    std::vector<std::string> env_storage = environment_for(library);
    std::vector<char*> env;
    for (auto& entry : env_storage) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = (test::bin_dir() / "kestrova").string(), flag = "--mcp";
    char* argv[] = {program.data(), flag.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start kestrova --mcp");
    reader_ = std::make_unique<LineReader>(from_program_.get());
  }
  ~McpProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool write(std::string_view bytes) { return detail::write_all(to_program_.get(), bytes).ok(); }
  void close_input() { to_program_.reset(); }
  // The next output line without its line feed, or "<eof>" / "<timeout>".
  std::string read() {
    pollfd waiting{from_program_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 10000) <= 0) return "<timeout>";
    std::string line;
    int error = 0;
    if (reader_->read_line(line, SIZE_MAX, error, false) != LineReader::Status::Line) return "<eof>";
    line.pop_back();
    return line;
  }
  // Processor time used so far, user and system.
  double cpu_seconds() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  struct Ended {
    int status = -1;
    long max_rss_kib = 0;
  };
  Ended wait() {
    int status = 0;
    rusage usage{};
    Ended ended;
    if (::wait4(pid_, &status, 0, &usage) == pid_) {
      ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ended.max_rss_kib = usage.ru_maxrss;
    }
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  Fd to_program_, from_program_;
  std::unique_ptr<LineReader> reader_;
};

class LocalMcpProgramPipesTest : public LocalMcpServiceTest {
 protected:
  void SetUp() override {
    LocalMcpServiceTest::SetUp();
    // A proxy that ends early must show as a failed write here, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(LocalMcpProgramPipesTest, NonBlockingPipesAreWaitedOnNeitherSpunOnNorFatal) {
  McpProgram program(dir_.path(), /*nonblocking=*/true);
  // Connected and waiting for its client's first line once its start-up work stops (which takes
  // longer on a loaded machine); a proxy that spins never gets there and fails below.
  double idle_from = program.cpu_seconds();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const double now = program.cpu_seconds();
    if (now - idle_from < 0.005) break;
    idle_from = now;
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LT(program.cpu_seconds() - idle_from, 0.2) << "the proxy spins on an empty standard input";

  // More replies than the output pipe holds while its reader is away.
  constexpr int kPings = 3000;
  std::thread client([&] {
    for (int i = 0; i < kPings; ++i) {
      if (!program.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n")) return;
    }
    program.close_input();
  });
  std::this_thread::sleep_for(500ms);
  int answered = 0;
  for (; answered < kPings; ++answered) {
    std::string line = program.read();
    if (line != R"({"id":)" + std::to_string(answered) + R"(,"jsonrpc":"2.0","result":{}})") {
      ADD_FAILURE() << "reply " << answered << ": " << line;
      break;
    }
  }
  client.join();
  EXPECT_EQ(answered, kPings);
  EXPECT_EQ(program.read(), "<eof>");
  EXPECT_EQ(program.wait().status, 0);
}

TEST_F(LocalMcpProgramPipesTest, LinesOverTheLimitAreRefusedWithoutBeingHeld) {
  // A message of `size` bytes written compactly, its keys already in the order they are written
  // back, so its request line to the service is `size` + 88 bytes (token and framing).
  auto ping_of_size = [](int id, std::size_t size) {
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  const std::string refused = R"({"error":{"code":-32002,"message":"Zelm MCP call failed: local IPC request exceeds 1 MiB"},"id":)";
  constexpr std::size_t kFraming = 88;
  constexpr std::size_t kHuge = 200u << 20;
  struct Case {
    std::string line;  // without its line feed; empty for the huge line
    std::string reply;
  };
  const std::vector<Case> cases = {
      {ping_of_size(1, kMaxRequestLineBytes - kFraming), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      // Short enough to read, too long once the token is added: refused with its id.
      {ping_of_size(2, kMaxRequestLineBytes - kFraming + 1), refused + "2,\"jsonrpc\":\"2.0\"}"},
      // One byte over the limit with its line feed: refused before it is parsed, so without an id.
      {ping_of_size(3, kMaxRequestLineBytes), refused + "null,\"jsonrpc\":\"2.0\"}"},
      {"", refused + "null,\"jsonrpc\":\"2.0\"}"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
  };
  McpProgram baseline(dir_.path(), false);
  ASSERT_TRUE(baseline.write(cases.back().line + "\n"));
  baseline.close_input();
  EXPECT_EQ(baseline.read(), cases.back().reply);
  const McpProgram::Ended small = baseline.wait();
  ASSERT_EQ(small.status, 0);

  McpProgram program(dir_.path(), false);
  std::thread client([&] {
    for (const Case& c : cases) {
      if (!c.line.empty()) {
        if (!program.write(c.line + "\n")) return;
        continue;
      }
      const std::string chunk(1u << 20, 'x');
      for (std::size_t written = 0; written < kHuge; written += chunk.size()) {
        if (!program.write(chunk)) return;
      }
      if (!program.write("\n")) return;
    }
    program.close_input();
  });
  for (const Case& c : cases) EXPECT_EQ(program.read(), c.reply) << c.line.substr(0, 40);
  client.join();
  const McpProgram::Ended ended = program.wait();
  EXPECT_EQ(ended.status, 0);
  // A 200 MiB line costs no more than a few copies of the 1 MiB ones.
  EXPECT_LT(ended.max_rss_kib - small.max_rss_kib, 32 * 1024) << "peak " << ended.max_rss_kib << " KiB";
}

}  // namespace
}  // namespace kestrova::local_mcp
