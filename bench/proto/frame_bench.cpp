// Decode and encode of a typical message frame: a websocket request from the service carrying an
// envelope with a sealed message of about 600 bytes, as the identified socket receives each message.

#include <benchmark/benchmark.h>

#include "service/proto/envelope.pb.hpp"
#include "service/proto/websocket.pb.hpp"

namespace {

using namespace brenik::proto;

WebSocketMessage typical_frame() {
  Envelope envelope;
  envelope.type = Envelope::Type::UnidentifiedSender;
  envelope.client_timestamp = 1718000000456u;
  envelope.content = std::vector<std::uint8_t>(600, 0x3c);
  envelope.server_guid = "8f5b3e2a-1c4d-4e6f-9a0b-2c3d4e5f6a7b";
  envelope.server_timestamp = 1718000000789u;
  envelope.destination_service_id = "9d0652a3-dcc3-4d11-975f-74d61598733f";
  envelope.urgent = true;
  envelope.destination_service_id_binary = std::vector<std::uint8_t>(16, 0x9d);

  WebSocketMessage frame;
  frame.type = WebSocketMessage::Type::Request;
  auto& request = frame.request.emplace();
  request.verb = "PUT";
  request.path = "/api/v1/message";
  request.body = platform::proto::encode(envelope);
  request.headers = {"X-Signal-Timestamp:1718000000789", "X-Signal-Key:false"};
  request.id = 0x1234567890abcdefu;
  return frame;
}

// The frame as it arrives, then the envelope inside its body.
void BM_DecodeFrameAndEnvelope(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = platform::proto::encode(typical_frame());
  for (auto _ : state) {
    auto frame = platform::proto::decode<WebSocketMessage>(bytes);
    auto envelope = platform::proto::decode<Envelope>(*frame->request->body);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeFrameAndEnvelope);

void BM_EncodeFrame(benchmark::State& state) {
  const WebSocketMessage frame = typical_frame();
  for (auto _ : state) {
    auto bytes = platform::proto::encode(frame);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * platform::proto::encoded_len(frame)));
}
BENCHMARK(BM_EncodeFrame);

}  // namespace
