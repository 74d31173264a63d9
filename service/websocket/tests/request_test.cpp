// Requests over a websocket as the caller builds them, and the answers to pushed requests.

#include <gtest/gtest.h>

#include "service/websocket/request.hpp"

namespace brenik {
namespace {

TEST(ServerRequestAnswer, RecognisesOnlyTheTwoPutsByteForByte) {
    struct Case {
        std::optional<std::string> verb;
        std::optional<std::string> path;
        bool recognised;
    };
    const Case cases[] = {
        {"PUT", "/api/v1/message", true},
        {"PUT", "/api/v1/queue/empty", true},
        {"GET", "/api/v1/message", false},
        {"put", "/api/v1/message", false},
        {"PUT", "/api/v1/message/", false},
        {"PUT", "/api/v1/message?x=1", false},
        {"PUT", "/api/v1/queue/empty?", false},
        {"PUT", "/API/v1/message", false},
        {std::nullopt, "/api/v1/message", false},
        {"PUT", std::nullopt, false},
        {"PUT", "/v1/address", false},
    };
    for (const auto& c : cases) {
        WebSocketRequest request;
        request.verb = c.verb;
        request.path = c.path;
        request.id = 77;
        request.headers = {"x:y"};
        request.body = std::vector<std::uint8_t>{1, 2};
        WebSocketResponse answer = server_request_answer(request);
        SCOPED_TRACE(c.verb.value_or("<none>") + " " + c.path.value_or("<none>"));
        EXPECT_EQ(answer.id, std::optional<std::uint64_t>(77));
        EXPECT_EQ(answer.status, std::optional<std::uint32_t>(c.recognised ? 200 : 400));
        EXPECT_EQ(answer.message, std::optional<std::string>(c.recognised ? "OK" : "Unknown"));
        EXPECT_TRUE(answer.headers.empty());
        EXPECT_FALSE(answer.body.has_value());
    }
}

TEST(ServerRequestAnswer, AnswerWithoutIdForRequestWithoutId) {
    WebSocketRequest request;
    request.verb = "PUT";
    request.path = "/api/v1/queue/empty";
    EXPECT_FALSE(server_request_answer(request).id.has_value());
}

TEST(WebSocketRequestMessage, VerbIsTheMethodTextAndNothingElseIsSet) {
    for (std::string_view method : {"GET", "PUT", "DELETE", "PATCH", "QUERY", "PROPFIND"}) {
        WebSocketRequest request = websocket_request_message_new(method);
        EXPECT_EQ(request.verb, std::optional<std::string>(std::string(method)));
        EXPECT_FALSE(request.path || request.body || request.id);
        EXPECT_TRUE(request.headers.empty());
    }
}

}  // namespace
}  // namespace brenik
