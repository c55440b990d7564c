/*
 * Turns an absl::Status into the trailer fields that end a gRPC call. StatusTrailers() builds the
 * list: the code goes through GrpcStatusCode(), the text through PercentEncodeGrpcMessage(), and
 * the details through SerializeStatusDetails() and then base64. HasPayloads() and the serializer
 * filter with the same IsInternalPayload(), so the details field appears exactly when there is at
 * least one detail to write.
 */
#include "internal/grpc/status_trailers.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>

#include "absl/strings/cord.h"
#include "internal/grpc/binary_header.h"

namespace vornal::grpc {
namespace {

// Field numbers of google.rpc.Status.
constexpr int kCodeField = 1;
constexpr int kMessageField = 2;
constexpr int kDetailsField = 3;

bool HasPayloads(const absl::Status& status) {
  bool any = false;
  status.ForEachPayload([&any](absl::string_view type_url, const absl::Cord&) {
    if (!IsInternalPayload(std::string_view(type_url.data(), type_url.size()))) any = true;
  });
  return any;
}

}  // namespace

bool IsInternalPayload(std::string_view type_url) {
  // substr() clamps to the text's length, so a URL shorter than the prefix simply compares
  // unequal.
  return type_url.substr(0, kInternalPayloadPrefix.size()) == kInternalPayloadPrefix;
}

std::string PercentEncodeGrpcMessage(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, because a negative char would give a negative index into kHex. 0xC3 gives kHex[12]
    // and kHex[3], hence "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e && b != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

int GrpcStatusCode(const absl::Status& status) {
  // raw_code() keeps the number the status was built with: 16 passes, 42 becomes 2.
  const int code = status.raw_code();
  return code >= 0 && code <= 16 ? code : static_cast<int>(absl::StatusCode::kUnknown);
}

std::string SerializeStatusDetails(const absl::Status& status) {
  using google::protobuf::internal::WireFormatLite;
  std::string out;
  {
    // The coded stream settles the final length of `out` when it is destroyed, so this block must
    // close before `out` is returned.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    // A zero code and an empty message are left out, as proto3 does with default values; readers
    // take an absent field as the default.
    if (const int code = GrpcStatusCode(status); code != 0) {
      WireFormatLite::WriteInt32(kCodeField, code, &coded);
    }
    if (!status.message().empty()) {
      WireFormatLite::WriteString(kMessageField, std::string(status.message()), &coded);
    }
    status.ForEachPayload([&coded](absl::string_view type_url, const absl::Cord& payload) {
      if (IsInternalPayload(std::string_view(type_url.data(), type_url.size()))) return;
      google::protobuf::Any any;
      any.set_type_url(std::string(type_url));
      any.set_value(std::string(payload));
      any.ByteSizeLong();  // WriteMessage writes the cached size
      WireFormatLite::WriteMessage(kDetailsField, any, &coded);
    });
  }
  return out;
}

std::vector<HeaderField> StatusTrailers(const absl::Status& status) {
  std::vector<HeaderField> trailers;
  trailers.reserve(3);
  trailers.emplace_back("grpc-status", std::to_string(GrpcStatusCode(status)));
  if (!status.message().empty()) {
    trailers.emplace_back("grpc-message", PercentEncodeGrpcMessage(std::string_view(
                                              status.message().data(), status.message().size())));
  }
  if (HasPayloads(status)) {
    trailers.emplace_back("grpc-status-details-bin",
                          EncodeBinaryHeader(SerializeStatusDetails(status)));
  }
  return trailers;
}

}  // namespace vornal::grpc
