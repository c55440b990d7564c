#ifndef VORNAL_CMD_API_USERGRPCSERVER_REQUEST_TEXT_H_
#define VORNAL_CMD_API_USERGRPCSERVER_REQUEST_TEXT_H_

#include <string>

#include "absl/container/flat_hash_set.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace vornal::usergrpcserver {

// Full names of the request fields that carry a secret: shown as "***" in entry lines.
const absl::flat_hash_set<std::string>& SecretFieldNames();
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

// The one-line text form of `message` with every present secret field, at any depth and in
// repeated fields too, replaced by "***".
std::string MaskedRequestText(const google::protobuf::Message& message);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_REQUEST_TEXT_H_
