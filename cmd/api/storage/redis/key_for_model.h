#ifndef VORNAL_CMD_API_STORAGE_REDIS_KEY_FOR_MODEL_H_
#define VORNAL_CMD_API_STORAGE_REDIS_KEY_FOR_MODEL_H_

#include <string>
#include <string_view>

namespace vornal::redis {

// The key of one record or token: "m", the kind in lower case and English singular, and the
// identifier unchanged, joined by ":". KeyForModel("Chassis", id) and KeyForModel("chassis",
// id) both give "m:chassis:<id>"; "chassisType" gives "m:chassistype:<id>", "refreshtoken"
// "m:refreshtoken:<digest>".
std::string KeyForModel(std::string_view kind, std::string_view id);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_KEY_FOR_MODEL_H_
