// The media relay task in this process against the fake index service, for what needs timings
// of its own: a credential change that a read meets before the credential watch does, and a
// service that stops reading its end of the session; and TLS services whose certificate is not
// signed by a trusted authority or names another host.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"
#include "cloud/api.h"
#include "cloud/vault.h"
#include "fake_cloud/relay_endpoints.h"
#include "support/relay_rig.h"

namespace kestrova::media_relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RelayLiveTest, AReadMeetingAChangedKeyIsRefusedAndTheSessionReconnectsWithTheNewKey) {
  // The watch ticks once at connect and then not again during the test: only the read can
  // notice the change.
  RelayTimings timings;
  timings.credential_watch = std::chrono::hours(1);
  test::RelayRig rig(timings);
  const std::string asset = rig.add_file("photo.jpg", std::string(1000, 'p'));
  ASSERT_TRUE(rig.start());
  auto& relay = rig.relay();
  ASSERT_EQ(relay.sessions(rig.device).front().header("x-app-key"), test::RelayRig::kKey);

  rig.env.cloud.accept_app_key("rig-key-2");
  ASSERT_TRUE(api::store_app_key("rig-key-2").ok());
  auto refused = relay.send_read(rig.device, asset, "original");
  ASSERT_TRUE(refused);
  ASSERT_TRUE(relay.wait_for_upload(refused->request_id, 10s));
  auto upload = *relay.upload_for(refused->request_id);
  EXPECT_EQ(upload.header("x-media-status"), "403");
  EXPECT_EQ(upload.header("x-app-key"), test::RelayRig::kKey);
  EXPECT_EQ(upload.received, 0u);

  // The session ends with a code-less close and the next one opens at once (the back-off would
  // wait 2 s) with the new key.
  ASSERT_TRUE(relay.wait_for_sessions(rig.device, 2, 10s));
  // The device opens the next session without waiting for the fake to wind the first one up.
  ASSERT_TRUE(eventually([&] { return relay.sessions(rig.device)[0].ended.has_value(); }, 10s));
  auto sessions = relay.sessions(rig.device);
  EXPECT_TRUE(sessions[0].close_received);
  EXPECT_FALSE(sessions[0].close_had_code);
  EXPECT_LT(sessions[1].opened - upload.ended_at, 1500ms);
  EXPECT_EQ(sessions[1].header("x-app-key"), "rig-key-2");

  auto served = relay.send_read(rig.device, asset, "original");
  ASSERT_TRUE(served);
  ASSERT_TRUE(relay.wait_for_upload(served->request_id, 10s));
  upload = *relay.upload_for(served->request_id);
  EXPECT_EQ(upload.header("x-media-status"), "200");
  EXPECT_EQ(upload.header("x-app-key"), "rig-key-2");
  EXPECT_EQ(upload.received, 1000u);
}

// Earlier versions migrated the key file with its line break into the vault; the session sends
// the key trimmed, and the credential watch must see the same key, or the relay never connects.
TEST(RelayLiveTest, AKeyStoredWithALineBreakConnectsAndStaysConnected) {
  test::RelayRig rig;
  ASSERT_TRUE(vault::write_vault_record(api::kAppKeyRecord, std::string(test::RelayRig::kKey) + "\n").ok());
  rig.env.restart();
  rig.launch();
  auto& relay = rig.relay();
  ASSERT_TRUE(relay.wait_for_sessions(rig.device, 1, 10s)) << "the relay never connected";
  EXPECT_EQ(relay.sessions(rig.device).front().header("x-app-key"), test::RelayRig::kKey);
  // Past the first credential watch ticks: the session is not ended for a changed credential.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.sessions(rig.device).size(), 1u);
  EXPECT_EQ(relay.open_sessions(rig.device), 1u);
}

// A session whose credential is not the cached one ends before it opens; it goes through the
// back-off instead of trying again at once in a loop.
TEST(RelayLiveTest, ACredentialMismatchBeforeConnectingWaitsOutTheBackOff) {
  RelayTimings timings;
  timings.min_delay = 100ms;
  timings.max_delay = 400ms;
  test::RelayRig rig(timings);
  std::atomic<int> attempts{0};
  RelayEnvironment environment;
  environment.load_identity = [&]() -> Outcome<RelayIdentity> {
    ++attempts;
    return RelayIdentity{network::RemoteCredential::developer_key("not-the-cached-key"), rig.device};
  };
  const auto started = Clock::now();
  rig.launch(std::move(environment));
  std::this_thread::sleep_for(1500ms);
  rig.stop();
  const auto elapsed = Clock::now() - started;
  // Waits of 100, 200, 400, 400 … ms: attempts at 0, 0.1, 0.3, 0.7, 1.1, 1.5 s.
  EXPECT_GE(attempts.load(), 2);
  EXPECT_LE(attempts.load(), 7) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                << " ms";
  EXPECT_TRUE(rig.relay().sessions(rig.device).empty());
}

TEST(RelayLiveTest, AServiceThatStopsReadingCannotHoldTheSession) {
  // Short lifetimes: the session is renewed after 1.5 s, and a closing handshake the service
  // never answers is given up after the 2-s connection limit.
  RelayTimings timings;
  timings.ping = 100ms;
  timings.session = 1500ms;
  timings.connect = 2000ms;
  test::RelayRig rig(timings);
  const std::string asset = rig.add_file("photo.jpg", std::string(1000, 'p'));
  ASSERT_TRUE(rig.start());
  auto& relay = rig.relay();
  ASSERT_TRUE(relay.wait_for([&] { return relay.sessions(rig.device).front().pings >= 2; }, 5s));

  ASSERT_TRUE(relay.stop_reading(rig.device));
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(200ms);  // a ping already on its way may still be counted
  const auto pings = relay.sessions(rig.device).front().pings;
  // The silent session stays open on the fake's side; the device's next one joins it.
  ASSERT_TRUE(relay.wait_for([&] { return relay.open_sessions(rig.device) == 2; }, 10s))
      << "the device kept the silent session";
  EXPECT_LT(Clock::now() - stopped, 5s);
  auto first = relay.sessions(rig.device).front();
  EXPECT_EQ(first.pings, pings) << "the stopped service still read";
  EXPECT_FALSE(first.close_received);

  // The new session serves.
  auto read = relay.send_read(rig.device, asset, "original");
  ASSERT_TRUE(read);
  ASSERT_TRUE(relay.wait_for_upload(read->request_id, 10s));
  EXPECT_EQ(relay.upload_for(read->request_id)->header("x-media-status"), "200");
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Log lines of the relay, readable while the relay writes them.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    text_.append(message.payload.data(), message.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

// A TLS listener on 127.0.0.1 whose certificate, made at start for one host name, signs itself
// (also written to `pem`, so a test can make it trusted). It counts the handshakes that got
// through and those that did not.
class SelfSignedServer {
 public:
  SelfSignedServer(const std::string& host, const std::filesystem::path& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + host).c_str());
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    ok_ = SSL_CTX_use_certificate(context_.native_handle(), cert) == 1 &&
          SSL_CTX_use_PrivateKey(context_.native_handle(), key) == 1;
    if (FILE* out = std::fopen(pem.c_str(), "w")) {
      ok_ = ok_ && PEM_write_X509(out, cert) == 1;
      std::fclose(out);
    } else {
      ok_ = false;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    thread_ = std::thread([this] { serve(); });
  }
  ~SelfSignedServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ignored);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  int refused() const { return refused_; }

 private:
  void serve() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket&> tls(socket, context_);
      tls.handshake(ssl::stream_base::server, ec);
      if (ec) {
        ++refused_;
      } else {
        ++accepted_;
        tls.shutdown(ec);
      }
    }
  }

  asio::io_context io_;
  ssl::context context_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

// Accepts connections and never says a word: a relay connecting to it hangs in its upgrade or
// TLS handshake until its connect time (15 s) is up.
class SilentServer {
 public:
  SilentServer() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        held_.push_back(std::move(socket));
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> held_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(RelayLiveTest, ShutdownDuringAConnectEndsTheTaskWithinASecond) {
  for (const char* scheme : {"http", "https"}) {
    SilentServer server;
    test::RelayRig rig;
    ::setenv("INDEX_SERVER_URL", fmt::format("{}://127.0.0.1:{}", scheme, server.port()).c_str(), 1);
    rig.launch();
    ASSERT_TRUE(eventually([&] { return server.accepted() >= 1; }, 10s)) << scheme;
    std::this_thread::sleep_for(100ms);  // into the handshake's wait
    const auto asked = Clock::now();
    rig.stop();
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, 1s) << scheme << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// Uploads are work of the runtime: its tracker counts them while they run, so shutdown waits for
// them, and they leave it when they end.
TEST(RelayLiveTest, UploadsRunInsideTheRuntimesTracker) {
  test::RelayRig rig;
  const std::string big = rig.add_file("big.jpg", std::string(4u << 20, 'k'));
  TaskTracker tracker;
  RelayEnvironment environment;
  environment.tracker = tracker;
  ASSERT_TRUE(rig.start(std::move(environment)));
  auto& relay = rig.relay();
  relay.set_upload_read_pause(20ms);
  auto read = relay.send_read(rig.device, big, "original");
  ASSERT_TRUE(read);
  EXPECT_TRUE(eventually([&] { return tracker.live() == 1; }, 5s)) << "the upload is not tracked";
  relay.set_upload_read_pause(0ms);
  ASSERT_TRUE(relay.wait_for_upload(read->request_id, 20s));
  EXPECT_TRUE(eventually([&] { return tracker.live() == 0; }, 5s)) << "the upload never left the tracker";
  // A closed tracker takes no new upload: the session ends instead of starting one.
  tracker.close();
  const auto sessions = relay.sessions(rig.device).size();
  auto refused = relay.send_read(rig.device, big, "original");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(eventually([&] { return relay.open_sessions(rig.device) == 0; }, 5s));
  EXPECT_FALSE(relay.upload_for(refused->request_id));
  EXPECT_EQ(relay.sessions(rig.device).size(), sessions);
}

// The relay connects to wss://localhost:{port}. Trust comes from SSL_CERT_FILE, which OpenSSL's
// default verify paths (the relay's) read in place of the system store.
TEST(RelayLiveTest, WssChecksTheCertificateAuthorityAndTheHostName) {
  struct Case {
    const char* what;
    const char* certificate_host;
    bool trusted;
    bool accepted;
  };
  const Case cases[] = {
      {"self-signed, right name", "localhost", false, false},
      {"trusted, another name", "other.example", true, false},
      {"trusted, right name", "localhost", true, true},  // the checks above are what refused
  };
  for (const auto& c : cases) {
    test::TempDir dir{"kestrova-relay-tls"};
    const auto pem = dir.path() / "cert.pem";
    SelfSignedServer server(c.certificate_host, pem);
    ASSERT_TRUE(server.ok()) << c.what;

    auto sink = std::make_shared<CapturingSink>();
    auto log = logging::module_logger("media_relay");
    log->sinks().push_back(sink);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    {
      test::RelayRig rig;
      ::setenv("INDEX_SERVER_URL", fmt::format("https://localhost:{}", server.port()).c_str(), 1);
      if (c.trusted) ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
      rig.launch();
      // A refusal is logged once the relay has given up on the handshake, after the server did.
      EXPECT_TRUE(eventually(
          [&] {
            return c.accepted ? server.accepted() >= 1
                              : sink->text().find("Media relay disconnected: ") != std::string::npos;
          },
          10s))
          << c.what;
      rig.stop();
      ::unsetenv("SSL_CERT_FILE");
      EXPECT_TRUE(rig.relay().sessions(rig.device).empty()) << c.what;
    }
    log->sinks().pop_back();
    log->set_level(level);

    const std::string text = sink->text();
    if (c.accepted) {
      EXPECT_GE(server.accepted(), 1) << c.what;
    } else {
      EXPECT_EQ(server.accepted(), 0) << c.what;
      EXPECT_NE(text.find("Media relay disconnected: "), std::string::npos) << c.what << "\n" << text;
      EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << c.what << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace kestrova::media_relay
