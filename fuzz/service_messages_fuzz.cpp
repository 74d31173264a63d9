// Service messages from the network, decoded as each message type that arrives from outside:
// no crash, the heap never grows far beyond the input, and what decodes re-encodes stably
// (encoding the decode of an encoding gives the same bytes again).

#include "fuzz/engine.hpp"
#include "platform/proto/message.hpp"
#include "service/proto/contact_details.pb.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.hpp"
#include "service/proto/provisioning.pb.hpp"
#include "service/proto/websocket.pb.hpp"

namespace {

using namespace brenik::proto;
using ovla::fuzz::check;
using ovla::fuzz::Input;

// Decoding may take its decoded-size budget (1 MiB plus 64 bytes per input byte) and the
// containers' growth on top: never a hundred times the input.
std::size_t heap_limit(std::size_t input) { return (std::size_t{4} << 20) + 128 * input; }

template <class M>
void decode_as(Input input, const char* name) {
  std::vector<std::uint8_t> first;
  bool decoded = false;
  ovla::fuzz::within_allocation(heap_limit(input.size()), std::string(name) + ": decoding took too much memory", [&] {
    auto m = platform::proto::decode<M>(input);
    if (!m) return;
    decoded = true;
    first = platform::proto::encode(*m);
  });
  if (!decoded) return;
  auto again = platform::proto::decode<M>(first);
  check(again.has_value(), std::string(name) + ": its own encoding does not decode");
  check(platform::proto::encode(*again) == first, std::string(name) + ": re-encoding is not stable");
}

void run(Input input) {
  decode_as<Content>(input, "Content");
  decode_as<Envelope>(input, "Envelope");
  decode_as<WebSocketMessage>(input, "WebSocketMessage");
  decode_as<ProvisionEnvelope>(input, "ProvisionEnvelope");
  decode_as<ProvisionMessage>(input, "ProvisionMessage");
  decode_as<ContactDetails>(input, "ContactDetails");
}

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  Content content;
  DataMessage dm;
  dm.body = "hello \xF0\x9F\x98\x80";
  dm.timestamp = 1718000000456u;
  AttachmentPointer image;
  image.content_type = "image/jpeg";
  image.key = std::vector<std::uint8_t>(64, 0x5a);
  image.size = 1234;
  dm.attachments.push_back(image);
  BodyRange mention;
  mention.start = 1;
  mention.length = 2;
  dm.body_ranges.push_back(mention);
  content.content = Content::DataMessage{dm};
  out.push_back(platform::proto::encode(content));
  Envelope envelope;
  envelope.client_timestamp = 17;
  envelope.content = std::vector<std::uint8_t>{1, 2, 3};
  out.push_back(platform::proto::encode(envelope));
  WebSocketMessage ws;
  WebSocketRequestMessage request;
  request.verb = "PUT";
  request.path = "/api/v1/message";
  request.body = std::vector<std::uint8_t>{4, 5};
  request.id = 9;
  ws.request = request;
  out.push_back(platform::proto::encode(ws));
  out.push_back({});
  return out;
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"service_messages", seeds(), run}); }
