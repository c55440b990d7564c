/*
 * Handles the reset action of a computer system. The request body is reduced to one reset type
 * name, which is checked against a fixed list, mapped to the protobuf enum and passed with the
 * path's identifier to the user service. Nothing reaches the service until the name has passed
 * both checks.
 */
#include <array>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/reader.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::redfishendpoint {
namespace {

// The reset types a request may name, exactly as written.
constexpr std::array<std::string_view, 12> kResetTypes = {
    "ForceOff", "ForceOn", "ForceRestart", "GracefulRestart", "GracefulShutdown", "Nmi",
    "On",       "Pause",   "PowerCycle",   "PushPowerButton", "Resume",           "Suspend",
};

// Sent as the plain text body of the 400 answer. It repeats kResetTypes by hand, so a change to
// one list needs the same change in the other.
constexpr char kInvalidResetType[] =
    "ResetType must be one of ForceOff, ForceOn, ForceRestart, GracefulRestart, "
    "GracefulShutdown, Nmi, On, Pause, PowerCycle, PushPowerButton, Resume, Suspend\n";

// The comparison is case-sensitive: "On" matches, "on" does not.
bool IsResetType(std::string_view text) {
  for (std::string_view type : kResetTypes) {
    if (text == type) return true;
  }
  return false;
}

}  // namespace

void RedfishEndpoint::postV1SystemsActionReset(http::Request& request,
                                               http::ResponseWriter& writer) const {
  logger_.Trace("postV1SystemsActionReset()");
  std::optional<absl::StatusOr<nlohmann::json>> body =
      restendpoint::ReadJsonBody(logger_, request, writer);
  if (!body.has_value()) return;
  // Folds the ways of reading the body into one result: an error status for a body or member that
  // cannot be read, or the text of the member.
  absl::StatusOr<std::string> reset_type = [&]() -> absl::StatusOr<std::string> {
    if (!body->ok()) return body->status();
    absl::StatusOr<const nlohmann::json*> member =
        restendpoint::EnvelopeMember(**body, "ResetType", "resetRequestType");
    if (!member.ok()) return member.status();
    // A missing or null member becomes an empty string, which is no reset type and so gets the 400
    // answer below rather than a decoding error.
    if (*member == nullptr || (*member)->is_null()) return std::string();
    if (!(*member)->is_string()) {
      return absl::InvalidArgumentError(
          absl::StrCat("json: cannot unmarshal ", json::KindName(**member),
                       " into field resetRequestType.ResetType of type string"));
    }
    return (*member)->get<std::string>();
  }();
  if (!reset_type.ok()) {
    logger_.Error("Failed decoding resetRequest", {{"error", reset_type.status()}});
    return restendpoint::RespondWithOwnError(writer, reset_type.status());
  }
  if (!IsResetType(*reset_type)) {
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(400);
    (void)writer.Write(kInvalidResetType);
    return;
  }
  // The enum's names carry a prefix, so "ForceOff" is parsed as "RT_ForceOff". A failure means
  // kResetTypes holds a name the enum lacks, which is an internal error and not the caller's.
  redfish::v1::ResetType type;
  if (!redfish::v1::ResetType_Parse("RT_" + *reset_type, &type)) {
    return restendpoint::RespondWithOwnError(writer, absl::InternalError("unknown reset type"));
  }

  restendpoint::RequestCallContext ctx(request);
  user::v1::RedfishResetSystemRequest reset;
  reset.set_id(std::string(request.PathVar("id")));
  reset.set_reset_type(type);
  absl::StatusOr<user::v1::RedfishResetSystemResponse> done =
      user_grpc_server_.RedfishResetSystem(ctx.get(), reset);
  if (!done.ok()) return restendpoint::RespondWithError(writer, done.status());
  // A completed action answers 204 without a body, which Redfish clients read as success.
  writer.WriteHeader(204);
}

}  // namespace vornal::redfishendpoint
