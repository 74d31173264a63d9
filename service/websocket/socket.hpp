#pragma once
// One websocket to the Signal service and the task that drives it.
//
// Every socket (identified, unidentified, provisioning) is served by one connection task. Callers
// hold copies of a `SignalWebSocket` handle: they send requests through its bounded request channel
// and each gets the matching response in a one-shot reply slot (request.hpp builds and sends them).
// The requests the service pushes (envelopes, the end of the queue, the provisioning address and
// message) go to the one consumer that takes the handle's incoming requests, each with a
// `Responder` for its answer. The task keeps the socket alive (a keep-alive request every 55 s, the
// socket closed when one is still unanswered at the next tick), and ends, never reconnecting, on a
// close, an error, the end of the stream, or when every handle is gone. Opening a new socket is the
// business of whoever caches the sockets.
//
//   auto socket = co_await push_service_ws_connect(client, "/v1/websocket/", "/v1/keepalive",
//                                                  {{"X-Signal-Receive-Stories", "false"}}, creds);
//   auto reply = co_await http_request(*socket, HttpMethod::Get, "/v1/certificate/delivery").send();

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/span.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/error.hpp"
#include "service/http/client.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/websocket.pb.hpp"
#include "service/websocket/transport.hpp"

namespace brenik {

using WebSocketRequest = proto::WebSocketRequestMessage;
using WebSocketResponse = proto::WebSocketResponseMessage;

// A request of a caller on its way to the task, with the slot its response comes back in. The task
// only ever fills the slot with the response as received; a slot dropped unfilled means the task
// ended first.
struct OutgoingRequest {
  WebSocketRequest request;
  platform::runtime::OneshotSender<std::expected<WebSocketResponse, ServiceError>> reply;
};

// The task's side of the answers to pushed requests: an answer, or nothing for a responder dropped
// unanswered.
using WebSocketAnswer = std::optional<WebSocketResponse>;

// The one-shot sender of the answer to one pushed request. Dropping it unanswered tells the task,
// which then sends nothing for that request.
class Responder {
 public:
  explicit Responder(platform::runtime::UnboundedSender<WebSocketAnswer> answers) : answers_(std::move(answers)) {}
  Responder(Responder&& other) noexcept : answers_(std::move(other.answers_)) { other.answers_.reset(); }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Hands the answer to the task, which writes it as a response frame. Fails, handing the answer
  // back, when the task has ended. The responder is used up either way.
  std::expected<void, WebSocketResponse> send(WebSocketResponse answer);
  // True when the task has ended (an answer could no longer be delivered).
  bool is_closed() const;

 private:
  void release();
  std::optional<platform::runtime::UnboundedSender<WebSocketAnswer>> answers_;
};

// A request the service pushed, and the responder for its answer.
struct IncomingRequest {
  WebSocketRequest request;
  Responder responder;
};

using IncomingRequests = platform::runtime::Receiver<IncomingRequest>;

// The handle of one socket. Copies share the task; the task ends when the last copy is gone.
class SignalWebSocket {
 public:
  SignalWebSocket(ServiceClient client, platform::runtime::Sender<OutgoingRequest> requests, IncomingRequests incoming);

  // The client that opened the socket, without credentials (the task never uses it).
  const ServiceClient& client() const { return client_; }
  // The sending side of the request channel (buffer 1).
  const platform::runtime::Sender<OutgoingRequest>& requests() const { return requests_; }

  // Takes the pushed requests out of the handle: the one consumer of the socket does this once.
  // Nothing when another consumer has taken them already.
  std::optional<IncomingRequests> take_incoming_requests() const;
  // Puts them back (a consumer that ended normally), dropping anything the slot held.
  void return_incoming_requests(IncomingRequests incoming) const;

 private:
  struct IncomingSlot {
    std::mutex mutex;
    std::optional<IncomingRequests> receiver;
  };
  ServiceClient client_;
  platform::runtime::Sender<OutgoingRequest> requests_;
  std::shared_ptr<IncomingSlot> incoming_;

  friend bool websocket_incoming_taken(const SignalWebSocket& socket);
};

// True once the task has ended (its request channel is closed). Never waits.
bool websocket_is_closed(const SignalWebSocket& socket);
// True once the pushed requests have been taken out of the handle. Never waits.
bool websocket_incoming_taken(const SignalWebSocket& socket);

// Settings of one connection task.
struct WebSocketTaskOptions {
  // Keep-alive time and timer; the task uses a clock of its own on the real time when null. The
  // clock must outlive the task.
  platform::runtime::Clock* clock = nullptr;
  // The span the task's events are logged in ("websocket" when opened by push_service_ws_connect).
  platform::log::Span span;
};

// The keep-alive period and the first keep-alive's delay after the start.
inline constexpr std::chrono::seconds websocket_keep_alive_interval{55};

// Starts the connection task on the current executor over an open connection and returns the
// handle. The task is detached; it lives until its loop ends. Cannot fail.
SignalWebSocket start_socket_task(const platform::runtime::Executor& executor, std::unique_ptr<WsTransport> socket,
                                  std::string keep_alive_path, ServiceClient client, WebSocketTaskOptions options = {});

// The account's credentials for the chat service.
struct ServiceCredentials {
  std::string password;
  PhoneNumber phone_number;
  std::optional<Uuid> aci;
  std::optional<Uuid> pni;
  std::optional<std::uint8_t> device_id;  // 1..127 when set
  // "ServiceCredentials { login: \"…\", .. }": never the password.
  std::string debug() const;
};

// The user name of the Basic credentials: the ACI (lower-case hyphenated) or "+" and the phone
// number's digits, then "." and the device id unless the device id is absent or 1.
std::string credentials_login(const ServiceCredentials& credentials);

struct WebSocketHeader {
  std::string name;
  std::string value;
};

// Opens a websocket to a path of the chat service through the client's HTTP client (its trust, its
// User-Agent, its connect time-out; the upgrade handshake is bounded by the request time-out, the
// open socket by nothing but its keep-alive), with the extra headers in order and, when credentials
// are given, their Basic Authorization header (never logged). Starts the connection task with the
// keep-alive path. InvalidUrl when the path does not join the chat address; Unauthorized when the
// service refuses the upgrade with 401 or 403 (the login is not let in); WsError with the transport
// error for every other failure to connect or upgrade. Never retries.
//
// The chat sockets pass "/v1/websocket/" and "/v1/keepalive" (the identified one also the header
// "X-Signal-Receive-Stories: false" and the account's credentials); linking passes
// "/v1/websocket/provisioning/" and "/v1/keepalive/provisioning".
platform::runtime::Task<std::expected<SignalWebSocket, ServiceError>> push_service_ws_connect(
    ServiceClient client, std::string path, std::string keep_alive_path, std::vector<WebSocketHeader> extra_headers,
    std::optional<ServiceCredentials> credentials, WebSocketTaskOptions options = {});

}  // namespace brenik
