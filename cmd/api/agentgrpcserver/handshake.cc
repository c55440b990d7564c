/*
 * Answers the Arrow Flight handshake by which an agent announces its host and learns its agent ID.
 * One JSON request is received, its shape is checked in full, and it is turned into a
 * StartupRequest for the same find-or-create step that the agent server offers. The agent is then
 * recorded as online under this connection, and its ID goes back as JSON.
 */
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/arrow_flight_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/model/device.h"
#include "nlohmann/json.hpp"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace flight = arrow::flight::protocol;
namespace {

// One text serves each shape fault, so the checks below need not say which member was wrong.
constexpr char kWrongShape[] =
    "Handshake payload must be an object with a string \"hostname\" and objects of strings "
    "\"ether\" and \"inet\"";

// The status code as gRPC names it ("NotFound", "Internal"), as its peers print statuses.
std::string GrpcCodeName(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kOk:
      return "OK";
    case absl::StatusCode::kCancelled:
      // Spelt with one l, unlike the Abseil constant.
      return "Canceled";
    case absl::StatusCode::kUnknown:
      return "Unknown";
    case absl::StatusCode::kInvalidArgument:
      return "InvalidArgument";
    case absl::StatusCode::kDeadlineExceeded:
      return "DeadlineExceeded";
    case absl::StatusCode::kNotFound:
      return "NotFound";
    case absl::StatusCode::kAlreadyExists:
      return "AlreadyExists";
    case absl::StatusCode::kPermissionDenied:
      return "PermissionDenied";
    case absl::StatusCode::kResourceExhausted:
      return "ResourceExhausted";
    case absl::StatusCode::kFailedPrecondition:
      return "FailedPrecondition";
    case absl::StatusCode::kAborted:
      return "Aborted";
    case absl::StatusCode::kOutOfRange:
      return "OutOfRange";
    case absl::StatusCode::kUnimplemented:
      return "Unimplemented";
    case absl::StatusCode::kInternal:
      return "Internal";
    case absl::StatusCode::kUnavailable:
      return "Unavailable";
    case absl::StatusCode::kDataLoss:
      return "DataLoss";
    case absl::StatusCode::kUnauthenticated:
      return "Unauthenticated";
    default:
      // A code outside the list keeps its number: 42 gives "Code(42)".
      return absl::StrCat("Code(", static_cast<int>(code), ")");
  }
}

// The texts of an interface-to-address member ("ether", "inet"); false when it is neither
// missing, null nor an object of texts.
bool AddressesOf(const nlohmann::json& params, const char* member, std::vector<std::string>& out) {
  const auto it = params.find(member);
  // A missing or null member counts as no addresses and leaves `out` untouched.
  if (it == params.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [interface, address] : it->items()) {
    // `out` may already hold earlier addresses at this point, so a caller must drop it when the
    // answer is false.
    if (!address.is_string()) return false;
    out.push_back(address.get<std::string>());
  }
  return true;
}

}  // namespace

absl::Status ArrowFlightServer::Handshake(flight::FlightService_HandshakeServer& stream) {
  log::Trace("ArrowFlightServer:Handshake()");
  const log::Logger& logger = agent_server_.logger();
  const absl::StatusOr<flight::HandshakeRequest> request = stream.Recv();
  if (!request.ok()) {
    logger.Error("Failed receiving handshake request", {{"error", request.status()}});
    return request.status();
  }

  const absl::StatusOr<nlohmann::json> params = json::Parse(request->payload());
  if (!params.ok()) {
    logger.Error("Failed parsing handshake request for JSON", {{"error", params.status()}});
    return absl::InvalidArgumentError(params.status().message());
  }
  // The level is asked first so that the JSON is not dumped to text when debug lines are off.
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debug("Got handshake params", {{"params", params->dump()}});
  }

  // Nothing is looked up or written for a payload of another shape.
  agent::v1::StartupRequest startup;
  std::vector<std::string> mac_addrs;
  std::vector<std::string> ip_addrs;
  // This must precede the lookups: find() on a JSON array or number just reports no match, so such
  // a payload would pass as one with no members.
  if (!params->is_object()) return absl::InvalidArgumentError(kWrongShape);
  if (const auto hostname = params->find("hostname"); hostname != params->end()) {
    // The hostname may be missing but not null, which is stricter than the rule for the two
    // address members.
    if (!hostname->is_string()) return absl::InvalidArgumentError(kWrongShape);
    startup.set_hostname(hostname->get<std::string>());
  }
  if (!AddressesOf(*params, "ether", mac_addrs) || !AddressesOf(*params, "inet", ip_addrs)) {
    return absl::InvalidArgumentError(kWrongShape);
  }
  for (std::string& mac : mac_addrs) startup.add_mac_addrs(std::move(mac));
  for (std::string& ip : ip_addrs) startup.add_ip_addrs(std::move(ip));

  const grpc::CallContext& ctx = stream.Context();
  const absl::StatusOr<model::Device> device =
      agent_server_.FindOrCreateDeviceOnStartup(CurrentUserID(ctx), startup);
  if (!device.ok()) {
    // A refusal keeps its own code, so the agent can tell it from a bad request. Other failures
    // become InvalidArgument with the real code in the text: NotFound with "no device" reads "rpc
    // error: code = NotFound desc = no device".
    if (absl::IsPermissionDenied(device.status())) return device.status();
    return absl::InvalidArgumentError(
        absl::StrCat("rpc error: code = ", GrpcCodeName(device.status().code()),
                     " desc = ", device.status().message()));
  }

  // Recorded under this connection, where the agent's exchanges find it.
  const absl::Status renewed =
      agent_server_.state_dao().RenewAgentIsOnline(ctx.connection_id(), device->agent_id);
  // A failure to record this is logged only; the agent still gets its ID and the handshake
  // succeeds.
  if (!renewed.ok()) {
    logger.Error("Failed recording agent is active",
                 {{"error", renewed}, {"agent", device->agent_id}});
  }

  // The agent reads its ID from this object, for instance {"agentID":"abc"}.
  absl::StatusOr<std::string> payload =
      json::Marshal(nlohmann::json{{"agentID", device->agent_id}});
  if (!payload.ok()) return absl::InternalError(payload.status().message());
  logger.Debug("Handshake succeeded", {{"response", *payload}});
  flight::HandshakeResponse response;
  response.set_protocol_version(0);
  response.set_payload(*std::move(payload));
  return stream.Send(response);
}

}  // namespace vornal::agentgrpcserver
