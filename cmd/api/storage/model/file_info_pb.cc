/*
 * Converts file descriptions from the user message, and to the user and agent messages. Only
 * identifier, name and size cross over; the uploader list is neither sent nor touched.
 */
#include "cmd/api/storage/model/file_info_pb.h"

namespace vornal::model {

void FromUserPB(const user::v1::FileInfo& message, FileInfo& file_info) {
  file_info.id = message.id();
  file_info.filename = message.filename();
  file_info.size = message.size();
}

user::v1::FileInfo ToUserPB(const FileInfo& file_info) {
  user::v1::FileInfo message;
  message.set_id(file_info.id);
  message.set_size(file_info.size);
  message.set_filename(file_info.filename);
  return message;
}

agent::v1::FileInfo ToAgentPB(const FileInfo& file_info) {
  agent::v1::FileInfo message;
  message.set_id(file_info.id);
  message.set_size(file_info.size);
  message.set_filename(file_info.filename);
  return message;
}

}  // namespace vornal::model
