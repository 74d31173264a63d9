// The provisioning pipe's handling of each pushed request: the step it gives and the answer the
// service gets, or the failure and no answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/log/capture.hpp"

#include "platform/proto/message.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "service/account/provisioning_pipe.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using K = ProvisioningErrorKind;

// Holds the receiving end of one request's answer channel, so a test can read what the pipe
// answered without a socket. The context is never run; it only lends the channel its executor.
struct Pushed {
  boost::asio::io_context io;
  std::optional<platform::runtime::Receiver<WebSocketAnswer>> answers;

  Responder responder() {
    auto [sender, receiver] = platform::runtime::unbounded_channel<WebSocketAnswer>(io.get_executor());
    // Replaces the receiver of an earlier call, so an object serves one responder at a time.
    answers.emplace(std::move(receiver));
    return Responder(std::move(sender));
  }
  // The answer the task would write: nullopt for a responder dropped unanswered.
  WebSocketAnswer answer() {
    // Two kinds of absence meet here. An empty `a` means nothing was queued at all, which fails
    // the test, while a queued but empty answer is what a dropped responder leaves. Since try_recv
    // does not wait, the responder must already be used or destroyed.
    auto a = answers->try_recv();
    EXPECT_TRUE(a);
    return a ? std::move(*a) : WebSocketAnswer{};
  }
};

// The body may be missing (nullopt) or present with no bytes, and the pipe treats the two
// differently. The default id 7 is the one the address test expects back in the answer.
WebSocketRequest request(std::string verb, std::string path, std::optional<signal::Bytes> body, std::uint64_t id = 7) {
  WebSocketRequest r;
  r.verb = std::move(verb);
  r.path = std::move(path);
  r.body = std::move(body);
  r.id = id;
  return r;
}

proto::ProvisionEnvelope seal(const signal::PublicKey& device_key, const proto::ProvisionMessage& message,
                              bool bad_mac) {
  // Plays the sending device: a one-time key pair agrees on a secret with the device's public key,
  // and the secret is stretched to 64 bytes, the first 32 for AES and the last 32 for the MAC.
  auto ephemeral = signal::KeyPair::generate();
  auto shared = *ephemeral.private_key.calculate_agreement(device_key);
  auto keys = *signal::hkdf_sha256(shared, {}, signal::as_bytes("TextSecure Provisioning Message"), 64);
  // A fixed IV is enough, because the one-time key pair gives each envelope its own AES key.
  signal::Bytes iv(16, 3);
  auto ciphertext =
      *signal::aes256_cbc_encrypt(signal::ByteView(keys.data(), 32), iv, platform::proto::encode(message));
  // The body is laid out as version byte, 16 bytes of IV, ciphertext and 32 bytes of MAC.
  signal::Bytes body{1};
  body.insert(body.end(), iv.begin(), iv.end());
  body.insert(body.end(), ciphertext.begin(), ciphertext.end());
  // Computed before it is appended, so it covers version, IV and ciphertext but not itself.
  auto mac = signal::hmac_sha256(signal::ByteView(keys.data() + 32, 32), body);
  // One flipped bit keeps length and layout right, so only the MAC comparison can refuse the
  // envelope.
  if (bad_mac) mac[0] ^= 1;
  body.insert(body.end(), mac.begin(), mac.end());
  proto::ProvisionEnvelope envelope;
  // The receiver needs this public half to reach the same secret with its own private key.
  envelope.public_key = ephemeral.public_key.serialize();
  envelope.body = body;
  return envelope;
}

TEST(ProvisioningPipe, AddressBecomesTheUrlAndIsAnswered) {
  auto cipher = ProvisioningCipher::generate();
  Pushed pushed;
  proto::ProvisioningAddress address;
  address.address = "abc def";
  auto step = provisioning_pipe_process_request(cipher, request("PUT", "/v1/address", platform::proto::encode(address)),
                                                pushed.responder());
  ASSERT_TRUE(step) << step.error().text();
  auto* url = std::get_if<PipeUrl>(&*step);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, provisioning_url("abc def", cipher.public_key()));
  // The line above compares with the same URL builder the test expects the pipe to use; this
  // literal also fixes the scheme, the order of the parameters and the space written as a plus.
  EXPECT_TRUE(url->url.starts_with("sgnl://linkdevice?uuid=abc+def&pub_key="));
  auto answer = pushed.answer();
  ASSERT_TRUE(answer);
  // The answer must carry the id of the request, 7 by default in the helper, so that it can be
  // matched to it.
  EXPECT_EQ(answer->id, 7u);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->message, "OK");
  EXPECT_FALSE(answer->body);
  EXPECT_TRUE(answer->headers.empty());

  // No address field: an empty uuid, not a failure.
  Pushed bare;
  // An empty body is a valid encoding of a message with no fields set, so decoding succeeds and
  // the address is simply absent.
  auto empty =
      provisioning_pipe_process_request(cipher, request("PUT", "/v1/address", signal::Bytes{}), bare.responder());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<PipeUrl>(*empty).url.starts_with("sgnl://linkdevice?uuid=&pub_key="));
}

TEST(ProvisioningPipe, MessageIsDecryptedAndAnswered) {
  auto pair = signal::KeyPair::generate();
  auto cipher = ProvisioningCipher::from_key_pair(pair);
  proto::ProvisionMessage message;
  message.number = "+4915112345678";
  message.provisioning_code = "c0de";
  // Twice in a row: each is served on its own.
  for (int i = 0; i < 2; ++i) {
    Pushed pushed;
    // Each round is sealed with a new one-time key while the cipher stays the same, so decrypting
    // must not use the cipher up.
    auto body = platform::proto::encode(seal(pair.public_key, message, false));
    auto step = provisioning_pipe_process_request(cipher, request("PUT", "/v1/message", body), pushed.responder());
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(std::get<PipeMessage>(*step).message, message);
    auto answer = pushed.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
  }
}

TEST(ProvisioningPipe, FailuresAreNotAnswered) {
  auto pair = signal::KeyPair::generate();
  auto cipher = ProvisioningCipher::from_key_pair(pair);
  // The message inside is empty but would decode, which leaves the altered MAC as the only reason
  // for failure.
  auto bad_mac = platform::proto::encode(seal(pair.public_key, proto::ProvisionMessage{}, true));
  struct Case {
    WebSocketRequest pushed;
    std::string text;
  };
  // Verb and path must match exactly: another verb, other letter case or a trailing slash are all
  // refused. The last body announces a field of 5 bytes but holds 1, so it cannot be decoded; with
  // no text given, only its error kind is compared.
  std::vector<Case> cases = {
      {request("GET", "/v1/address", signal::Bytes{}), "Websocket error: Incorrect request"},
      {request("PUT", "/V1/ADDRESS", signal::Bytes{}), "Websocket error: Incorrect request"},
      {request("PUT", "/v1/message/", signal::Bytes{}), "Websocket error: Incorrect request"},
      {request("PUT", "/v1/message", bad_mac), "mismatched MAC"},
      {request("PUT", "/v1/message", std::nullopt), "no provisioning message received"},
      {request("PUT", "/v1/address", signal::Bytes{0x0a, 0x05, 'a'}), ""},
  };
  for (auto& c : cases) {
    // A new channel for each case, so an answer to one cannot be taken for an answer to the next.
    Pushed pushed;
    auto step = provisioning_pipe_process_request(cipher, c.pushed, pushed.responder());
    ASSERT_FALSE(step) << *c.pushed.path;
    if (c.text.empty()) {
      EXPECT_EQ(step.error().kind(), K::DecodeError);
    } else {
      EXPECT_EQ(step.error().text(), c.text);
    }
    EXPECT_FALSE(pushed.answer()) << *c.pushed.path;  // dropped unanswered
  }
}

TEST(ProvisioningPipe, AnswerThatCannotBeSentIsWsClosing) {
  auto cipher = ProvisioningCipher::generate();
  Pushed pushed;
  auto responder = pushed.responder();
  // Has to follow the making of the responder, which creates the channel. Dropping the receiver
  // closes it, and the later send then fails.
  pushed.answers.reset();  // the socket's task is gone
  auto step =
      provisioning_pipe_process_request(cipher, request("PUT", "/v1/address", signal::Bytes{}), std::move(responder));
  // The request itself is valid, yet no URL is handed out when its answer cannot be sent.
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().text(), "Websocket closing");
}

}  // namespace
}  // namespace brenik

namespace brenik {
namespace {

// A handle over channels the test holds in place of a socket task.
struct FakeSocket {
  // Declared first and so destroyed last, after the channel ends that were made on its executor.
  boost::asio::io_context io;
  std::optional<platform::runtime::UnboundedSender<IncomingRequest>> pushes;
  std::optional<platform::runtime::Receiver<WebSocketAnswer>> answers;
  // Held so that the channel for outgoing requests keeps a receiver as long as the fake lives.
  std::optional<platform::runtime::Receiver<OutgoingRequest>> requests;
  std::optional<SignalWebSocket> socket;

  FakeSocket() {
    auto [request_tx, request_rx] = platform::runtime::bounded_channel<OutgoingRequest>(io.get_executor(), 1);
    auto [push_tx, push_rx] = platform::runtime::unbounded_channel<IncomingRequest>(io.get_executor());
    auto [answer_tx, answer_rx] = platform::runtime::unbounded_channel<WebSocketAnswer>(io.get_executor());
    requests.emplace(std::move(request_rx));
    pushes.emplace(std::move(push_tx));
    answers.emplace(std::move(answer_rx));
    answer_sender.emplace(std::move(answer_tx));
    // The handle gets the sending end for requests and the receiving end for pushes; the test
    // keeps the opposite ends and so stands where the socket's task would.
    socket.emplace(ServiceClient{}, std::move(request_tx), std::move(push_rx));
  }
  // Each responder gets a copy of the same sender, so the answers to all pushed requests arrive in
  // one channel.
  void push(WebSocketRequest request) {
    (void)pushes->send(IncomingRequest{std::move(request), Responder(*answer_sender)});
  }

  // Runs a task to its end on this context and returns its value. The task must be able to finish
  // with what was pushed or closed beforehand, since nothing else happens while it runs.
  template <class T>
  T run(platform::runtime::Task<T> task) {
    std::optional<T> result;
    // The coroutine refers to this lambda and its captures, so the lambda is kept in a local that
    // outlives the run below.
    auto body = [&]() -> platform::runtime::Task<void> { result.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    // A context that ran out of work stays stopped, and a second run would return at once; restart
    // lets one fake run several tasks.
    io.restart();
    io.run();
    return std::move(*result);
  }
  std::optional<platform::runtime::UnboundedSender<WebSocketAnswer>> answer_sender;
};

TEST(ProvisioningPipe, ServesPushedRequestsInOrderUntilTheSocketEnds) {
  FakeSocket fake;
  ProvisioningPipe pipe(*fake.socket);
  proto::ProvisioningAddress address;
  address.address = "addr";
  // Both requests are queued before the pipe is first asked, the failing one in front, so the
  // results also show the order of serving.
  fake.push(request("PUT", "/v1/message", std::nullopt, 1));
  fake.push(request("PUT", "/v1/address", platform::proto::encode(address), 2));
  auto first = fake.run(pipe.next());
  // The outer optional says whether the pipe goes on, the inner result whether this request
  // succeeded.
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().kind(), K::MissingMessage);  // an error item does not end the pipe
  auto second = fake.run(pipe.next());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::get<PipeUrl>(**second).url.starts_with("sgnl://linkdevice?uuid=addr&pub_key="));
  // While the pipe is in use the handle's incoming requests count as taken, which shuts out a
  // second consumer.
  EXPECT_TRUE(websocket_incoming_taken(*fake.socket));

  // The socket's task ends: the pipe ends too and the requests go back into the handle.
  platform::log::LogCapture logged;
  // This is the only sender of pushes, so dropping it closes the channel and the waiting pipe sees
  // the end.
  fake.pushes.reset();
  auto end = fake.run(pipe.next());
  EXPECT_FALSE(end);
  EXPECT_TRUE(logged.contains("INFO brenik::provisioning::pipe: Sink closed, provisioning is done!"))
      << logged.lines().size();
  EXPECT_FALSE(websocket_incoming_taken(*fake.socket));

  // A second consumer finds them taken.
  auto taken = fake.socket->take_incoming_requests();
  // Now the test itself holds the requests, so the next pipe cannot get them from the handle.
  ASSERT_TRUE(taken);
  ProvisioningPipe other(*fake.socket);
  // The refusal comes out as the first item, not when the pipe is built. It is given once, and the
  // pipe then ends.
  auto refused = fake.run(other.next());
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().text(), "Websocket error: web socket request handler not in use");
  EXPECT_FALSE(fake.run(other.next()));
}

}  // namespace
}  // namespace brenik
