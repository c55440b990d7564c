#ifndef VORNAL_CMD_API_STORAGE_MODEL_RECORD_TEST_UTIL_H_
#define VORNAL_CMD_API_STORAGE_MODEL_RECORD_TEST_UTIL_H_

// Helpers for the record tests only.

#include <string>

#include "cmd/api/storage/model/record_bson.h"
#include "cmd/api/storage/model/record_json.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace vornal::model {

// A message from protobuf text format; fails the test when the text does not parse.
template <typename Message>
Message ParsePB(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

template <typename Message>
std::string TextOf(const Message& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

// The record's JSON text, or the error text.
template <typename R>
std::string JsonOf(const R& record) {
  absl::StatusOr<std::string> text = ToJson(record);
  return text.ok() ? *text : "error: " + std::string(text.status().message());
}

// The record's MongoDB document as canonical extended JSON, or the error text.
template <typename R>
std::string BsonOf(const R& record) {
  absl::StatusOr<mongo::Document> document = ToBson(record);
  return document.ok() ? document->ToCanonicalJson()
                       : "error: " + std::string(document.status().message());
}

// The record read back from its own MongoDB document.
template <typename R>
R BsonRoundTrip(const R& record) {
  R out;
  absl::StatusOr<mongo::Document> document = ToBson(record);
  EXPECT_TRUE(document.ok()) << document.status();
  if (document.ok()) {
    absl::Status status = ReadBson(document->get(), out);
    EXPECT_TRUE(status.ok()) << status;
  }
  return out;
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_RECORD_TEST_UTIL_H_
