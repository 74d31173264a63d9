/*
 * Tests the check for a newer release in three layers: the date parser, the reading of answer
 * bodies, and whole requests over TLS. For the last, an HTTPS server runs on a thread inside the
 * test, and update_check is pointed at it by an UpdateEndpoint that carries its port and its
 * certificate as the CA to trust. A test sets the status and body to serve, starts the server,
 * runs check and compares the release or the error text. The server's destructor stops and joins
 * the thread.
 */
#include "main/system/update_check.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/runtime/spawn.hpp"

namespace ovla::system {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = platform::runtime;

TEST(UpdateCheck, Rfc3339) {
  // The first three lines spell the same moment, 03:04:05 UTC on 2 January 2024. The fraction is
  // dropped and the offset is taken off the local time: +02:00 turns 05:04:05 into 03:04:05, and
  // -04:00 moves 23:04:05 into the next day.
  EXPECT_EQ(rfc3339_seconds("2024-01-02T03:04:05.678Z"), 1704164645);
  EXPECT_EQ(rfc3339_seconds("2024-01-02T05:04:05+02:00"), 1704164645);
  EXPECT_EQ(rfc3339_seconds("2024-01-01T23:04:05-04:00"), 1704164645);
  EXPECT_EQ(rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  // Refused in turn: no offset, a day the month lacks, no time, no date at all, and text after the
  // end.
  for (std::string bad :
       {"2024-01-02T03:04:05", "2024-02-30T00:00:00Z", "2024-01-02", "yesterday", "2024-01-02T03:04:05Zx"})
    EXPECT_FALSE(rfc3339_seconds(bad)) << bad;
}

TEST(UpdateCheck, AnswerBodies) {
  struct Case {
    std::string body;
    std::expected<app::Release, std::string> expected;
  };
  // The rows also fix the order of the checks: draft or pre-release, then tag_name, then its
  // version, then the date. So {"draft":true} is reported as a draft although its tag is missing
  // too. The flags count as JSON booleans; "yes" is ignored.
  const Case cases[] = {
      {R"({"tag_name":"v1.2.3","published_at":"2024-01-02T03:04:05Z","draft":false})",
       app::Release{{1, 2, 3}, 1704164645}},
      {R"({"tag_name":"1.2.3","published_at":"2024-01-02T03:04:05Z","prerelease":"yes"})",
       app::Release{{1, 2, 3}, 1704164645}},
      {R"({"tag_name":"1.2.3","published_at":"2024-01-02T03:04:05Z","draft":false,"prerelease":true})",
       std::unexpected("the latest release is a draft or a pre-release")},
      {R"({"draft":true})", std::unexpected("the latest release is a draft or a pre-release")},
      {R"([1,2])", std::unexpected("no tag_name in GitHub's answer")},
      {R"({"tag_name":7})", std::unexpected("no tag_name in GitHub's answer")},
      {R"({"tag_name":"1.2.3-beta"})", std::unexpected("\"1.2.3-beta\" isn't a release version")},
      {R"({"tag_name":"1.2.3.4"})", std::unexpected("\"1.2.3.4\" isn't a release version")},
      {R"({"tag_name":"1.2.3"})", std::unexpected("no published_at in GitHub's answer")},
      {R"({"tag_name":"1.2.3","published_at":"soon \"ish\""})",
       std::unexpected("published_at \"soon \\\"ish\\\"\": invalid date")},
  };
  for (const auto& c : cases) EXPECT_EQ(update_answer_read(c.body), c.expected) << c.body;
  // Two values in a row are not one JSON text. The parser's part of the message is left open.
  auto bad = update_answer_read("{} {}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("GitHub's answer isn't JSON: ")) << bad.error();
}

// A self-signed certificate for "localhost" that also serves as its own CA.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

TestCertificate make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself, matching the signature made below with the certificate's own
  // key.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The host name is checked against the alternative name, and CA:TRUE lets the certificate stand
  // as the root it is verified against.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would break it.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data lends the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string out(data, std::size_t(n));
    BIO_free(bio);
    return out;
  };
  TestCertificate made{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                       pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

// One HTTPS server on loopback, on a thread of its own, answering each request with the status
// and body set, or not at all.
class HttpsServer {
 public:
  // Read anew for each request, so a test can change these between two checks.
  unsigned status = 200;
  std::string body;
  bool answer = true;

  // Port 0 lets the system pick a free port, which endpoint() reads back. The acceptor listens
  // from here on, so a client that connects before the thread reaches accept waits in the queue.
  HttpsServer() : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    certificate_ = make_certificate();
    tls_.use_certificate_chain(asio::buffer(certificate_.cert_pem));
    tls_.use_private_key(asio::buffer(certificate_.key_pem), asio::ssl::context::pem);
  }
  ~HttpsServer() {
    // Wake the blocked accept with a connection of our own, which the server takes as its stop.
    stopping_ = true;
    // A server that was never started has no thread to wake or join.
    if (thread_.joinable()) {
      boost::system::error_code ec;
      asio::io_context waker;
      asio::ip::tcp::socket socket(waker);
      // Failure goes into ec, since an exception leaving a destructor would end the program.
      socket.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
    }
  }
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  UpdateEndpoint endpoint() const {
    UpdateEndpoint e;
    // By name rather than address, to match the name in the certificate.
    e.host = "localhost";
    e.port = std::to_string(acceptor_.local_endpoint().port());
    e.target = "/repos/owner/name/releases/latest";
    e.ca_pem = certificate_.cert_pem;
    return e;
  }
  http::request<http::string_body> last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Serves one connection at a time, with one request on each. A failed handshake or read drops
  // that connection and goes back to accept, so a client that refuses the certificate does not
  // stop the server.
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      {
        // Stored before the answer goes out, so last_request() sees this request once check has
        // returned.
        std::lock_guard lock(mutex_);
        last_ = request;
      }
      if (!answer) {
        // Hold the connection until the client gives up.
        char byte;
        stream.read_some(asio::buffer(&byte, 1), ec);
        continue;
      }
      http::response<http::string_body> response{static_cast<http::status>(status), 11};
      response.body() = body;
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  TestCertificate certificate_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  http::request<http::string_body> last_;
};

// The outer layer of done tells whether the task ran through, the inner one is update_check's own
// result. Both kinds of failure come back as an error text.
std::expected<app::Release, std::string> check(const UpdateEndpoint& endpoint) {
  asio::io_context io;
  auto done = rt::block_on(io, update_check(endpoint));
  EXPECT_TRUE(done);
  return done ? *done : std::unexpected(std::string("task failed"));
}

TEST(UpdateCheck, AsksWithItsFixedHeadersAndReadsTheRelease) {
  HttpsServer server;
  server.body = R"({"tag_name":"v0.2.0","published_at":"2024-01-02T03:04:05Z","draft":false,"prerelease":false})";
  server.start();
  EXPECT_EQ(check(server.endpoint()), (app::Release{{0, 2, 0}, 1704164645}));
  const auto request = server.last_request();
  EXPECT_EQ(request.method(), http::verb::get);
  EXPECT_EQ(request.target(), "/repos/owner/name/releases/latest");
  // These values are compared exactly, so a change to the headers update_check sends has to be
  // made here too.
  EXPECT_EQ(request[http::field::user_agent], "ovla/0.1.7");
  EXPECT_EQ(request[http::field::accept], "application/vnd.github+json");
  EXPECT_EQ(request["X-GitHub-Api-Version"], "2022-11-28");
  EXPECT_TRUE(request.body().empty());
}

TEST(UpdateCheck, StatusesSizesAndSilence) {
  HttpsServer server;
  server.start();
  server.status = 403;
  EXPECT_EQ(check(server.endpoint()), std::unexpected(std::string("GitHub answered 403 Forbidden")));
  server.status = 404;
  EXPECT_EQ(check(server.endpoint()), std::unexpected(std::string("GitHub answered 404 Not Found")));
  server.status = 200;
  const std::string json = R"({"tag_name":"1.0.0","published_at":"2024-01-02T03:04:05Z"})";
  // Spaces may follow a JSON value, so this body is valid at exactly update_answer_limit bytes.
  // The single space added next puts it over.
  server.body = json + std::string(update_answer_limit - json.size(), ' ');
  EXPECT_EQ(check(server.endpoint()), (app::Release{{1, 0, 0}, 1704164645}));
  server.body += ' ';
  EXPECT_EQ(check(server.endpoint()), std::unexpected(std::string("GitHub's answer is too large")));
  server.answer = false;
  auto endpoint = server.endpoint();
  endpoint.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(check(endpoint), std::unexpected(std::string("asking GitHub: timed out")));
}

TEST(UpdateCheck, AnUntrustedServerIsRefused) {
  HttpsServer server;
  server.body = R"({"tag_name":"1.0.0","published_at":"2024-01-02T03:04:05Z"})";
  server.start();
  auto endpoint = server.endpoint();
  // The new certificate names the same host but has another key, so trust is what fails. The
  // served body is valid: a client that skipped verification would return a release and fail the
  // test.
  endpoint.ca_pem = make_certificate().cert_pem;  // another CA
  auto got = check(endpoint);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("asking GitHub: ")) << got.error();
}

}  // namespace
}  // namespace ovla::system
