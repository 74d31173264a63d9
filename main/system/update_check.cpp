/*
 * Asks GitHub for the project's latest release over HTTPS and turns the answer into an
 * app::Release or one line of error text. update_check_task_start spawns a coroutine that awaits
 * update_check and sends its outcome, good or bad, as an event. update_check sets up TLS,
 * resolves, connects, shakes hands and reads the reply in that order, with one time limit over the
 * network steps. The body then goes to update_answer_read, which checks the release and has
 * rfc3339_seconds turn its publication time into Unix seconds.
 */
#include "main/system/update_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "app/update/update_check.hpp"
#include "app/versions/project.hpp"
#include "app/versions/version.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::system {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = platform::runtime;

UpdateEndpoint update_endpoint_default() {
  UpdateEndpoint endpoint;
  endpoint.target = "/repos/" + std::string(app::project_repository) + "/releases/latest";
  return endpoint;
}

std::string update_published_at_error(std::string_view text, std::string_view error) {
  return "published_at " + debug_quoted(text) + ": " + std::string(error);
}

// Reads the text from left to right with one cursor, `at`, which the two helpers move only when
// they match. The shape is checked first and the ranges of date and time afterwards, so
// "2023-02-29T00:00:00Z" passes the first part and fails as "no such date".
std::expected<std::int64_t, std::string> rfc3339_seconds(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&](std::size_t n, int& value) -> bool {
    if (at + n > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += n;
    return true;
  };
  auto expect = [&](std::string_view options) -> bool {
    if (at >= text.size() || options.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect("-") || !digits(2, month) || !expect("-") || !digits(2, day))
    return std::unexpected("invalid date");
  // A space is accepted between date and time as well as the letter T in either case.
  if (!expect("Tt ")) return std::unexpected("expected the time after the date");
  if (!digits(2, hour) || !expect(":") || !digits(2, minute) || !expect(":") || !digits(2, second))
    return std::unexpected("invalid time");
  // A fraction needs at least one digit, but its value is dropped: 12:00:00.999 counts as
  // 12:00:00.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::unexpected("invalid fraction of a second");
  }
  int offset_minutes = 0;
  // Z means UTC, so the offset stays 0 and the branch has nothing to do.
  if (expect("Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int oh, om;
    if (!digits(2, oh) || !expect(":") || !digits(2, om) || oh > 23 || om > 59)
      return std::unexpected("invalid offset");
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::unexpected("missing offset");
  }
  if (at != text.size()) return std::unexpected("unexpected text after the time");
  const date::year_month_day ymd{date::year{year}, date::month{unsigned(month)}, date::day{unsigned(day)}};
  if (!ymd.ok()) return std::unexpected("no such date");
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return std::unexpected("no such time");
  const auto days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to get UTC: 1970-01-02T01:00:00+01:00 gives 86400 + 3600 - 3600 =
  // 86400. A leap second is counted as second 59, so it doesn't spill into the next minute.
  return std::int64_t{days} * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) -
         std::int64_t{offset_minutes} * 60;
}

std::expected<app::Release, std::string> update_answer_read(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("GitHub's answer isn't JSON: ") + error.what());
  }
  // A missing key, a value that isn't a boolean, or an answer that isn't an object all count as
  // false.
  auto flag = [&](const char* key) {
    if (!value.is_object()) return false;
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
  };
  if (flag("draft") || flag("prerelease")) return std::unexpected("the latest release is a draft or a pre-release");
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    // An answer such as "[]" is valid JSON but has no keys; with this check it ends as "no
    // tag_name" instead of an exception from find.
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto tag = text_of("tag_name");
  if (!tag) return std::unexpected("no tag_name in GitHub's answer");
  const auto version = app::version_parse(*tag);
  if (!version) return std::unexpected(debug_quoted(*tag) + " isn't a release version");
  const auto published = text_of("published_at");
  if (!published) return std::unexpected("no published_at in GitHub's answer");
  const auto seconds = rfc3339_seconds(*published);
  if (!seconds) return std::unexpected(update_published_at_error(*published, seconds.error()));
  return app::Release{*version, *seconds};
}

// The endpoint is taken by value so that its strings live in the coroutine frame across every
// suspension.
rt::Task<std::expected<app::Release, std::string>> update_check(UpdateEndpoint endpoint) {
  using Result = std::expected<app::Release, std::string>;
  auto executor = co_await asio::this_coro::executor;
  // With as_tuple, each awaited operation returns its error code as the first element instead of
  // throwing.
  auto token = asio::as_tuple(asio::use_awaitable);

  // 1. The client: TLS 1.2 or later, peers verified against the system store (or the given CA).
  std::optional<asio::ssl::context> context;
  try {
    context.emplace(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    // A given CA takes the place of the system store; it isn't added to it.
    if (endpoint.ca_pem) {
      context->add_certificate_authority(asio::buffer(*endpoint.ca_pem));
    } else {
      context->set_default_verify_paths();
    }
    context->set_verify_mode(asio::ssl::verify_peer);
  } catch (const boost::system::system_error& error) {
    co_return Result(std::unexpected("setting up: " + error.code().message()));
  }

  // 2. The exchange, all of it within the time limit.
  beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
  auto& tcp = beast::get_lowest_layer(stream);
  const auto deadline = std::chrono::steady_clock::now() + endpoint.limit;
  auto asking = [](const boost::system::error_code& ec) {
    return Result(
        std::unexpected("asking GitHub: " + (ec == beast::error::timeout ? std::string("timed out") : ec.message())));
  };
  asio::ip::tcp::resolver resolver(executor);
  // The stream's timeout doesn't cover name resolution, so a timer of its own cancels the resolver
  // when the limit runs out.
  asio::steady_timer resolve_timer(executor, endpoint.limit);
  resolve_timer.async_wait([&resolver](const boost::system::error_code& ec) {
    // Cancelling the timer also runs this handler, with an error set; only a real expiry may touch
    // the resolver.
    if (!ec) resolver.cancel();
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(endpoint.host, endpoint.port, token);
  resolve_timer.cancel();
  // An aborted lookup means the timer fired, so it is reported as "timed out" like the later
  // steps.
  if (rec) co_return asking(rec == asio::error::operation_aborted ? beast::error::timeout : rec);
  // An absolute time point, so time spent resolving counts: with a limit of 10 s and 4 s of
  // lookup, 6 s remain for everything up to the end of the body.
  tcp.expires_at(deadline);
  auto [cec, connected] = co_await tcp.async_connect(endpoints, token);
  if (cec) co_return asking(cec);
  // The host name must be set before the handshake, since it travels in the first TLS message and
  // a server with several sites picks its certificate by it.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
    co_return Result(std::unexpected("asking GitHub: could not name the host"));
  // Chain verification alone would accept a valid certificate for some other host; this also ties
  // it to the name asked for.
  stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  if (hec) co_return asking(hec);

  http::request<http::empty_body> request{http::verb::get, endpoint.target, 11};
  request.set(http::field::host, endpoint.host);
  request.set(http::field::user_agent, "ovla/" + std::string(app::program_version()));
  request.set(http::field::accept, "application/vnd.github+json");
  request.set("X-GitHub-Api-Version", "2022-11-28");
  auto [wec, written] = co_await http::async_write(stream, request, token);
  if (wec) co_return asking(wec);

  // Buffer and parser serve both reads: bytes of the body that arrive with the header stay in the
  // buffer for the second read.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(update_answer_limit);
  auto [hrec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, token);
  // A declared length beyond the limit is refused with the header: the header itself is complete.
  const bool declared_too_large = hrec == http::error::body_limit;
  // An oversized declared length isn't returned yet, so that an error status with a large body is
  // still reported by its status.
  if (hrec && !declared_too_large) co_return asking(hrec);
  // 3. The status.
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
    // The reason phrase is added when there is one, as in "GitHub answered 404 Not Found".
    co_return Result(
        std::unexpected("GitHub answered " + std::to_string(status) + (reason.empty() ? "" : " " + reason)));
  }
  if (declared_too_large) co_return Result(std::unexpected("GitHub's answer is too large"));
  // 4. The body, at most 1 MiB.
  auto [brec, body_bytes] = co_await http::async_read(stream, buffer, parser, token);
  // A reply without a declared length, such as a chunked one, can only hit the limit here, while
  // its body is being read.
  if (brec == http::error::body_limit) co_return Result(std::unexpected("GitHub's answer is too large"));
  if (brec) {
    co_return Result(std::unexpected("reading GitHub's answer: " +
                                     (brec == beast::error::timeout ? std::string("timed out") : brec.message())));
  }
  tcp.expires_after(std::chrono::seconds(1));
  // 5 to 8.
  co_return update_answer_read(parser.get().body());
}

void update_check_task_start(const rt::Executor& executor, rt::UnboundedSender<app::AppEvent> events,
                             UpdateEndpoint endpoint) {
  // The lambda is mutable so that the endpoint can be moved on into update_check; in a const
  // closure the move would become a copy.
  rt::spawn(executor, [events, endpoint = std::move(endpoint)]() mutable -> rt::Task<void> {
    auto checking = update_check(std::move(endpoint));
    auto outcome = co_await std::move(checking);
    (void)events.send(app::event::UpdateState{app::event::UpdateState::Checked{app::app_result(std::move(outcome))}});
  });
}

}  // namespace ovla::system
