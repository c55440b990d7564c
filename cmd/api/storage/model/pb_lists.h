#ifndef VORNAL_CMD_API_STORAGE_MODEL_PB_LISTS_H_
#define VORNAL_CMD_API_STORAGE_MODEL_PB_LISTS_H_

// List forms of the conversions that cannot fail, for the record sources: one fresh record
// per message and one message per record, in the same order.

#include <vector>

#include "google/protobuf/repeated_ptr_field.h"

namespace vornal::model {

template <typename Record, typename Message>
std::vector<Record> RecordsFromPB(const google::protobuf::RepeatedPtrField<Message>& messages) {
  std::vector<Record> records(messages.size());
  for (int i = 0; i < messages.size(); ++i) FromPB(messages[i], records[i]);
  return records;
}

template <typename Message, typename Record>
google::protobuf::RepeatedPtrField<Message> RecordsToPB(const std::vector<Record>& records) {
  google::protobuf::RepeatedPtrField<Message> messages;
  messages.Reserve(static_cast<int>(records.size()));
  for (const Record& record : records) *messages.Add() = ToPB(record);
  return messages;
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_PB_LISTS_H_
