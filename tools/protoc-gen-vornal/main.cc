// protoc plugin: protoc --plugin=protoc-gen-vornal=... --vornal_out=DIR file.proto
#include "google/protobuf/compiler/plugin.h"
#include "tools/protoc-gen-vornal/service_generator.h"

// Hands the service generator to protobuf's PluginMain, which talks to protoc over stdin and
// stdout.
int main(int argc, char* argv[]) {
  vornal::codegen::ServiceGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
