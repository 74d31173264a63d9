// Decode and encode of a typical received Content: a group text message with a quote, a mention,
// one image attachment and its link preview.

#include <benchmark/benchmark.h>

#include "service/proto/content.pb.hpp"

namespace {

using namespace brenik::proto;

// Builds the message both benchmarks share, so decoding and encoding are measured on the same
// content. The key and digest bytes are filler: their lengths give the message a realistic size.
Content typical_content() {
  AttachmentPointer image;
  image.attachment_identifier = AttachmentPointer::CdnKey{"2b0b1a7c3e9f4d5aa8c6e1f0d3b2a9c8"};
  image.content_type = "image/jpeg";
  image.key = std::vector<std::uint8_t>(64, 0x5a);
  image.size = 183422;
  image.digest = std::vector<std::uint8_t>(32, 0x11);
  image.file_name = "IMG_2041.jpg";
  image.flags = 0;
  image.width = 1536;
  image.height = 2048;
  image.blur_hash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
  image.upload_timestamp = 1718000000123u;
  image.cdn_number = 3;

  DataMessage dm;
  // The escaped bytes are one four-byte UTF-8 character, U+1F600, so the body is not plain ASCII.
  dm.body = "Here is the photo from Saturday, @Ana \xF0\x9F\x98\x80 see you at the station at 9?";
  dm.attachments.push_back(image);
  GroupContextV2 group;
  group.master_key = std::vector<std::uint8_t>(32, 0x42);
  group.revision = 17;
  dm.group_v2 = group;
  dm.timestamp = 1718000000456u;
  dm.expire_timer = 0;
  dm.profile_key = std::vector<std::uint8_t>(32, 0x24);
  DataMessage::Quote quote;
  // Lies 10,456 before the message's own timestamp, as a quote refers to an earlier message.
  quote.id = 1717999990000u;
  quote.author_aci = "9d0652a3-dcc3-4d11-975f-74d61598733f";
  quote.text = "Did anyone take pictures?";
  quote.type = 0;
  dm.quote = quote;
  BodyRange mention;
  mention.start = 34;
  mention.length = 4;
  mention.associated_value = BodyRange::MentionAci{"5e2a3f1c-8b7d-4e6a-9c0b-1d2e3f4a5b6c"};
  dm.body_ranges.push_back(mention);
  Preview preview;
  preview.url = "https://example.org/timetable";
  preview.title = "Timetable";
  preview.date = 1717000000000u;
  dm.preview.push_back(preview);
  dm.required_protocol_version = 4;

  Content content;
  // Wraps the data message as the alternative that the outer Content carries.
  content.content = Content::DataMessage{dm};
  return content;
}

// The input is encoded once before timing. Each iteration decodes into a new object and destroys
// it, so the time includes building and freeing its strings and vectors.
void BM_DecodeContent(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = platform::proto::encode(typical_content());
  for (auto _ : state) {
    auto decoded = platform::proto::decode<Content>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeContent);

void BM_EncodeContent(benchmark::State& state) {
  Content content = typical_content();
  for (auto _ : state) {
    auto bytes = platform::proto::encode(content);
    benchmark::DoNotOptimize(bytes);
  }
  // The content does not change in the loop, so one length computed after timing holds for every
  // iteration. The rate is in encoded bytes, as for decoding, and the two can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * platform::proto::encoded_len(content)));
}
BENCHMARK(BM_EncodeContent);

}  // namespace
