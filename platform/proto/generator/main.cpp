// protoc-gen-ovla: the protoc plugin that turns a schema into plain C++ structs with their decoders,
// encoders and debug rendering on the platform/proto runtime.

#include <google/protobuf/compiler/plugin.h>

#include "platform/proto/generator/generator.hpp"

int main(int argc, char* argv[]) {
  platform::proto::generator::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
