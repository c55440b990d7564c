#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_HANDLER_SUPPORT_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_HANDLER_SUPPORT_H_

#include <string>

#include "absl/status/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc

namespace vornal::agentgrpcserver {

// The caller of the call ("currentUserID", set by the API-key check); empty when none.
std::string CurrentUserID(const grpc::CallContext& ctx);

// A store error handed back to the agent as it is: the gRPC answer of an error that is no
// status of the call, Unknown with its text.
absl::Status AsUnknown(const absl::Status& status);

// A request in the one-line protobuf text form, for the "req" field of entry lines.
std::string RequestText(const google::protobuf::Message& request);

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_HANDLER_SUPPORT_H_
