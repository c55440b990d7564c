#ifndef VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_PB_H_

#include "cmd/api/storage/model/file_info.h"
#include "vornal/agent/v1/config.pb.h"
#include "vornal/user/v1/file_info.pb.h"

namespace vornal::model {

// Identifier, file name and size, unchanged; the times keep their values.
void FromUserPB(const user::v1::FileInfo& message, FileInfo& file_info);
user::v1::FileInfo ToUserPB(const FileInfo& file_info);
agent::v1::FileInfo ToAgentPB(const FileInfo& file_info);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FILE_INFO_PB_H_
