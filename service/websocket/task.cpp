// The connection task of one websocket: requests out and responses back by id, pushed requests to
// the consumer and its answers back, the keep-alive, and every way the task ends.

#include <random>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/websocket/debug.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

namespace rt = platform::runtime;
namespace log = platform::log;
using rt::Task;

namespace {

constexpr std::string_view target = "brenik::websocket";

using Reply = std::expected<WebSocketResponse, ServiceError>;
using LoopResult = std::expected<void, ServiceError>;

// The generator is built and seeded on a thread's first call and kept for that thread, so later
// calls only advance it and need no lock.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return generator();
}

// Shows the text in full, where peer_text cuts it; on_request uses it for the verb and path that
// this side wrote itself.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? debug_quoted(*value) : std::string("None");
}

// A text of a frame the service sent: its head only.
std::string peer_text(const std::optional<std::string>& value) {
  return value ? platform::base::debug_quoted_head(*value) : std::string("None");
}

template <class T>
std::string optional_number(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

// All state of one connection. Only process_loop and the handlers it awaits touch it, one handler
// at a time, so there are no locks. start_socket_task fills the members by position, so their
// order here must match its initializer list.
struct WebSocketTask {
  std::unique_ptr<WsTransport> socket;
  std::string keep_alive_path;
  // Reply slots of requests that wait for a response. on_request adds an entry and match_response
  // takes it out; what is left when the loop ends goes down with the task.
  std::unordered_map<std::uint64_t, rt::OneshotSender<Reply>> outstanding_requests;
  // Holds at most one id: on_keep_alive_tick adds one only when the set is empty, and
  // match_response erases it when the reply comes.
  std::unordered_set<std::uint64_t> keep_alive_ids;
  // Responders hold senders of this channel; the task keeps one itself so the channel never
  // reports its end (the placeholder that never completes).
  rt::UnboundedSender<WebSocketAnswer> answers_sender;
  rt::Receiver<WebSocketAnswer> pending_responses;
  rt::Receiver<OutgoingRequest> requests;
  rt::UnboundedSender<IncomingRequest> incoming;
  // Either the caller's clock, which must then outlive the task, or the one held in own_clock.
  rt::Clock* clock;
  // Empty when the options brought a clock; it exists only to keep the fallback clock alive.
  std::unique_ptr<rt::RealClock> own_clock;
  log::Span span;

  // Draws again while the id belongs to a waiting request, because match_response finds the caller
  // by the id alone.
  std::uint64_t new_request_id() const {
    for (;;) {
      std::uint64_t id = random_u64();
      if (!outstanding_requests.contains(id)) return id;
    }
  }

  // Sends one message as one binary frame. The message is taken by value, so it stays alive in the
  // coroutine however long the send is suspended.
  Task<std::expected<void, WsTransportError>> write(proto::WebSocketMessage message) {
    auto bytes = platform::proto::encode(message);
    auto sending = socket->send_binary(std::move(bytes));
    co_return co_await std::move(sending);
  }

  // As in the other handlers, an empty optional keeps the loop running and a LoopResult ends it,
  // where an error gets logged by websocket_task_run and a plain value does not. Each tick either
  // sends one keep-alive or closes: one sent at the first tick and still unanswered at the second
  // ends the connection there.
  Task<std::optional<LoopResult>> on_keep_alive_tick() {
    // An id still present here was sent on an earlier tick, so the service had a whole interval to
    // answer it.
    if (!keep_alive_ids.empty()) {
      OVLA_WARN_IN(span, target, "Websocket will be closed due to failed keepalives.");
      // 1001 is the protocol's "going away" code. The task ends whether or not the close succeeds,
      // so a failure is only logged.
      auto closing = socket->close(1001, "");
      auto closed = co_await std::move(closing);
      if (!closed) OVLA_DEBUG_IN(span, target, "Could not close WebSocket: " + closed.error().debug());
      keep_alive_ids.clear();
      co_return LoopResult{};
    }
    OVLA_DEBUG_IN(span, target, "sending keep-alive");
    WebSocketRequest request;
    request.verb = "GET";
    request.path = keep_alive_path;
    request.id = new_request_id();
    // Must come before the request is moved into the message below; without the entry,
    // match_response would report the reply as one for no existing request.
    keep_alive_ids.insert(*request.id);
    proto::WebSocketMessage message;
    message.type = proto::WebSocketMessage::Type::Request;
    message.request = std::move(request);
    auto writing = write(std::move(message));
    auto written = co_await std::move(writing);
    // A failed keep-alive write counts as an ordinary end of the connection, while a failed write
    // in on_request or on_answer ends the loop with WsError.
    if (!written) {
      OVLA_INFO_IN(span, target, "Websocket sink has closed: " + written.error().debug() + ".");
      co_return LoopResult{};
    }
    co_return std::nullopt;
  }

  // Sends one caller's request and files its reply slot. No item means that the sending side of
  // the channel is gone, so nobody can make requests and the loop ends without an error.
  Task<std::optional<LoopResult>> on_request(std::optional<OutgoingRequest> item) {
    if (!item) {
      OVLA_DEBUG_IN(span, target, "end of application request stream; websocket closing");
      co_return LoopResult{};
    }
    WebSocketRequest request = std::move(item->request);
    // The caller's id is kept when it is free. If 7 is still waiting and another request arrives
    // with id 7, the second gets a random id; otherwise the insert below would replace the first
    // caller's reply slot.
    if (!request.id || outstanding_requests.contains(*request.id)) request.id = new_request_id();
    const std::uint64_t id = *request.id;
    // Logged before the request is moved into the message. The body appears only as a size.
    OVLA_TRACE_IN(span, target, "sending WebSocketRequestMessage", {"request.id", id},
                  {"request.verb", log::display(optional_text(request.verb))},
                  {"request.path", log::display(optional_text(request.path))},
                  {"request_body_size_bytes",
                   log::display(request.body ? std::to_string(request.body->size()) : std::string("None"))},
                  {"request.headers", log::display(websocket_headers_log_text(request.headers))});
    // The slot is filed before the write. If the write fails, it stays in the map until the task
    // is dropped, so this caller sees a closed slot and the WsError goes to the log.
    outstanding_requests.insert_or_assign(id, std::move(item->reply));
    proto::WebSocketMessage message;
    message.type = proto::WebSocketMessage::Type::Request;
    message.request = std::move(request);
    auto writing = write(std::move(message));
    auto written = co_await std::move(writing);
    if (!written)
      co_return std::unexpected(ServiceError::with_detail(ServiceErrorKind::WsError, written.error().text()));
    co_return std::nullopt;
  }

  // Looks for the id among the callers first, then among the keep-alives. Only a keep-alive reply
  // with an impossible status ends the loop; a late, repeated or unknown response is logged and
  // skipped.
  std::optional<LoopResult> match_response(WebSocketResponse response) {
    // Without an id there is nothing to match, so the response is dropped; process_frame has
    // already traced it.
    if (!response.id) return std::nullopt;
    const std::uint64_t id = *response.id;
    if (auto found = outstanding_requests.find(id); found != outstanding_requests.end()) {
      auto reply = std::move(found->second);
      // The slot is moved out first because erasing invalidates the iterator. With the entry gone,
      // a second response with the same id ends at the warning below.
      outstanding_requests.erase(found);
      auto delivered = reply.send(Reply(std::move(response)));
      // The send fails when the caller no longer waits. It hands the reply back, which is what the
      // warning prints, and the connection goes on.
      if (!delivered) {
        const auto& undelivered = delivered.error();
        OVLA_WARN_IN(span, target,
                     fmt::format("Could not deliver response for id {}: {}", id,
                                 undelivered ? "Ok(" + websocket_response_debug(*undelivered) + ")"
                                             : "Err(" + undelivered.error().text() + ")"));
      }
      return std::nullopt;
    }
    // Whatever its status, a reply clears the id, so the next tick sends a new keep-alive instead
    // of closing.
    if (keep_alive_ids.erase(id) > 0) {
      // A missing status becomes 0, which fails the range test below and ends the connection.
      const std::uint32_t status = response.status.value_or(0);
      const std::uint16_t code = static_cast<std::uint16_t>(status & 0xFFFF);
      // Codes such as 99 or 1000 end the loop with an error; 404 passes this test and only draws
      // the warning below, and 204 passes both.
      if (code < 100 || code > 999)
        return std::unexpected(
            ServiceError::io(fmt::format("invalid http status code {} - {}", status, "invalid status code")));
      if (code < 200 || code > 299)
        OVLA_WARN_IN(span, target, "response code for keep-alive not successful",
                     {"status", log::display(status_text(code))});
      return std::nullopt;
    }
    OVLA_WARN_IN(span, target, "response for non existing request",
                 {"response", log::display(websocket_response_debug(response))});
    return std::nullopt;
  }

  // Decodes one binary frame and routes it by its type: a request goes to the consumer, a response
  // to match_response. A frame that cannot be decoded, lacks the part its type names or has
  // another type ends the connection with an error.
  std::optional<LoopResult> process_frame(const std::vector<std::uint8_t>& bytes) {
    auto decoded = platform::proto::decode<proto::WebSocketMessage>(bytes);
    if (!decoded)
      return std::unexpected(ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, decoded.error().text()));
    proto::WebSocketMessage& message = *decoded;
    // A frame without a type is handled as Unknown and refused at the end of this function.
    const std::int32_t type = message.type.value_or(proto::WebSocketMessage::Type::Unknown);
    const std::string type_name = type == proto::WebSocketMessage::Type::Request    ? "Request"
                                  : type == proto::WebSocketMessage::Type::Response ? "Response"
                                                                                    : "Unknown";
    // The log goes by the part that is present, not by the type, and comes before the checks. A
    // frame of type Response that carries only a request is thus traced as a request and then
    // refused.
    if (message.request) {
      const auto& r = *message.request;
      OVLA_TRACE_IN(span, target, "decoded WebSocketMessage request", {"msg_type", log::display(type_name)},
                    {"request.id", log::display(optional_number(r.id))},
                    {"request.verb", log::display(peer_text(r.verb))},
                    {"request.path", log::display(peer_text(r.path))},
                    {"request_body_size_bytes", r.body ? r.body->size() : std::size_t(0)},
                    {"request.headers", log::display(websocket_headers_log_text(r.headers))});
    } else if (message.response) {
      const auto& r = *message.response;
      OVLA_TRACE_IN(span, target, "decoded WebSocketMessage response", {"msg_type", log::display(type_name)},
                    {"response.status", log::display(optional_number(r.status))},
                    {"response.message", log::display(peer_text(r.message))},
                    {"response_body_size_bytes", r.body ? r.body->size() : std::size_t(0)},
                    {"response.headers", log::display(websocket_headers_log_text(r.headers))},
                    {"response.id", log::display(optional_number(r.id))});
    } else {
      OVLA_DEBUG_IN(span, target, "decoded " + websocket_message_debug(message));
    }

    if (type == proto::WebSocketMessage::Type::Request) {
      if (!message.request)
        return std::unexpected(ServiceError::invalid_frame("type was request, but does not contain request"));
      OVLA_TRACE_IN(span, target, "sending request with body");
      // The Responder sends into the task's own answers channel, so the consumer's answer, or word
      // that it was canceled, comes back through on_answer.
      IncomingRequest item{std::move(*message.request), Responder(answers_sender)};
      // Sending does not suspend, so a slow consumer does not hold up the loop. It fails once the
      // receiving side is gone, and then the connection ends, as nobody would handle pushed
      // requests.
      if (!incoming.send(std::move(item)))
        return std::unexpected(ServiceError::with_detail(ServiceErrorKind::WsClosing, "request handler failed"));
      return std::nullopt;
    }
    if (type == proto::WebSocketMessage::Type::Response) {
      if (!message.response)
        return std::unexpected(ServiceError::invalid_frame("type was response, but does not contain response"));
      return match_response(std::move(*message.response));
    }
    return std::unexpected(ServiceError::invalid_frame("unknown frame type"));
  }

  // A close frame ends the loop without an error; an end of stream without one, or a transport
  // error, ends it with one. Text, ping and pong are traced and need nothing more here.
  Task<std::optional<LoopResult>> on_socket(std::optional<WsEvent> event) {
    if (!event)
      co_return std::unexpected(
          ServiceError::with_detail(ServiceErrorKind::WsClosing, "end of web request stream; socket closing"));
    switch (event->kind) {
      case WsEvent::Kind::End:
        co_return std::unexpected(
            ServiceError::with_detail(ServiceErrorKind::WsClosing, "end of web request stream; socket closing"));
      case WsEvent::Kind::Error:
        co_return std::unexpected(ServiceError::with_detail(ServiceErrorKind::WsError, event->error.text()));
      case WsEvent::Kind::Text:
        OVLA_TRACE_IN(span, target, "received text (unsupported, skipping)");
        co_return std::nullopt;
      case WsEvent::Kind::Ping: OVLA_TRACE_IN(span, target, "received ping"); co_return std::nullopt;
      case WsEvent::Kind::Pong: OVLA_TRACE_IN(span, target, "received pong"); co_return std::nullopt;
      case WsEvent::Kind::Close:
        OVLA_WARN_IN(span, target, "websocket closed", {"code", event->code}, {"reason", event->reason});
        co_return LoopResult{};
      case WsEvent::Kind::Binary: co_return process_frame(event->data);
    }
    co_return std::nullopt;
  }

  // Writes the consumer's answer to a pushed request. A canceled responder writes nothing, so the
  // service gets no response for that id, and the loop goes on.
  Task<std::optional<LoopResult>> on_answer(std::optional<WebSocketAnswer> received) {
    // The task holds a sender itself, so this channel never ends.
    if (!received) co_return std::nullopt;
    WebSocketAnswer answer = std::move(*received);
    if (!answer) {
      OVLA_ERROR_IN(span, target,
                    "could not generate response to a Signal request; responder was canceled. continuing.",
                    {"error", log::display("oneshot canceled")});
      co_return std::nullopt;
    }
    // Must stay ahead of the move into the message, which leaves the answer without its contents.
    OVLA_TRACE_IN(span, target, "sending response " + websocket_response_debug(*answer));
    proto::WebSocketMessage message;
    message.type = proto::WebSocketMessage::Type::Response;
    message.response = std::move(*answer);
    auto writing = write(std::move(message));
    auto written = co_await std::move(writing);
    if (!written)
      co_return std::unexpected(ServiceError::with_detail(ServiceErrorKind::WsError, written.error().text()));
    co_return std::nullopt;
  }

  // Waits for whichever source is ready first and runs its handler to the end before waiting
  // again. While a handler's write is suspended, no other handler runs, so the maps cannot change
  // under it.
  Task<LoopResult> process_loop() {
    const rt::SteadyTime start = clock->steady_now();
    // The first tick comes one interval after the start, not at once. The interval lives outside
    // the loop so that its schedule carries on however many other events arrive between ticks.
    rt::Interval keep_alive(*clock, start + websocket_keep_alive_interval, websocket_keep_alive_interval);
    for (;;) {
      auto selecting = rt::select(keep_alive, requests, socket->events(), pending_responses);
      auto event = co_await std::move(selecting);
      // One handler per source and no default: a new source does not compile until it has one.
      // The handlers tell the sources apart by the type of their items, which differ.
      auto handling = std::visit(platform::base::overloaded{
                                     [&](rt::SteadyTime) { return on_keep_alive_tick(); },
                                     [&](std::optional<OutgoingRequest>& item) { return on_request(std::move(item)); },
                                     [&](std::optional<WsEvent>& item) { return on_socket(std::move(item)); },
                                     [&](std::optional<WebSocketAnswer>& item) { return on_answer(std::move(item)); },
                                 },
                                 event);
      auto done = co_await std::move(handling);
      if (done) co_return std::move(*done);
    }
  }
};

// Owns the task through its by-value parameter, so everything the loop refers to lives in this
// coroutine until the loop has returned.
Task<void> websocket_task_run(std::unique_ptr<WebSocketTask> task) {
  auto looping = task->process_loop();
  auto result = co_await std::move(looping);
  if (!result) OVLA_ERROR_IN(task->span, target, "SignalWebSocket: " + result.error().text());
  // Dropping the task drops what it owned: waiting callers see their reply slots closed, the
  // consumer's incoming requests end, later sends fail, the socket goes.
}

}  // namespace

// Builds the three channels and splits their ends: the task keeps the receiver of requests and the
// sender of pushed requests, the returned handle gets the opposite ends, and both ends of the
// answers channel stay with the task.
SignalWebSocket start_socket_task(const rt::Executor& executor, std::unique_ptr<WsTransport> socket,
                                  std::string keep_alive_path, ServiceClient client, WebSocketTaskOptions options) {
  // With room for one request, callers are held to the pace of the loop. The other two channels
  // are unbounded.
  auto [request_sender, request_receiver] = rt::bounded_channel<OutgoingRequest>(executor, 1);
  auto [incoming_sender, incoming_receiver] = rt::unbounded_channel<IncomingRequest>(executor);
  auto [answers_sender, answers_receiver] = rt::unbounded_channel<WebSocketAnswer>(executor);
  // Initialized by position: the two empty braces are outstanding_requests and keep_alive_ids, and
  // the nullptr is own_clock.
  auto task = std::make_unique<WebSocketTask>(WebSocketTask{std::move(socket),
                                                            std::move(keep_alive_path),
                                                            {},
                                                            {},
                                                            std::move(answers_sender),
                                                            std::move(answers_receiver),
                                                            std::move(request_receiver),
                                                            std::move(incoming_sender),
                                                            options.clock,
                                                            nullptr,
                                                            options.span});
  // Must happen before the spawn, because process_loop reads the clock as its first step.
  if (!task->clock) {
    task->own_clock = std::make_unique<rt::RealClock>(executor);
    task->clock = task->own_clock.get();
  }
  // Nothing here waits for the task. It ends by itself when process_loop returns, for example once
  // the request sender in the handle is gone.
  rt::spawn(executor, websocket_task_run(std::move(task)));
  return SignalWebSocket(std::move(client), std::move(request_sender), std::move(incoming_receiver));
}

}  // namespace brenik
