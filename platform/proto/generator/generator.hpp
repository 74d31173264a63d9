#pragma once
// The code generator behind protoc-gen-ovla. For `dir/name.proto` it writes `dir/name.pb.hpp` and
// `dir/name.pb.cpp`:
// - namespace: the package with dots turned into `::` (package `brenik.proto` -> `brenik::proto`);
// - a struct per message, nested messages and enums flattened with `_` (`DataMessage.Quote` ->
//   `DataMessage_Quote`) and also reachable inside their parent (`DataMessage::Quote`) unless a
//   oneof member's struct takes that name (`TextAttachment::Gradient` is the member; the message is
//   `TextAttachment_Gradient`); fields keep their names (a C++ keyword gets a trailing `_`:
//   `delete_`);
// - singular fields with presence as std::optional, proto3 fields without presence as plain values,
//   repeated fields as std::vector, bytes as std::vector<std::uint8_t>;
// - a oneof as std::optional<std::variant<...>> of member structs named in CamelCase after their
//   field (`cdn_key` -> `CdnKey { std::string value; }`), declared inside the message;
// - an enum as a struct of std::int32_t constants with `name(number)`; enum fields hold the number;
// - free functions proto_merge_field, proto_encoded_len, proto_write_fields, proto_render and
//   proto_wipe_secrets, used through platform/proto/message.hpp (decode, encode, encoded_len, debug,
//   wipe_secrets).
// Decode-error contexts and renderings use the schema's names, a field named `type` as "r#type";
// fields render in declaration order with the oneofs after them. Fields marked
// [(platform.proto.secret) = true] render redacted and are zeroed by proto_wipe_secrets. proto2
// `required` is read as `optional` and `[default = ...]` is ignored (presence is explicit). Groups, maps and recursive message types are
// refused.

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace platform::proto::generator {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace platform::proto::generator
