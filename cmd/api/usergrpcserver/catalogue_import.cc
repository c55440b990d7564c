// The catalogue import: the one writer of the catalogue, for the administrator alone. Each
// record is created when no stored record has its identifier, updated when a compared field
// differs and left alone otherwise, so that importing the same catalogue twice changes nothing.
// Record outcomes are logged through the process-wide logger. Nothing is undone when a later
// record fails.

#include <type_traits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device_type_pb.h"
#include "cmd/api/storage/model/hat_type_pb.h"
#include "cmd/api/storage/model/lambda_trigger_type_pb.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/storage/model/role_pb.h"
#include "cmd/api/storage/model/service_pb.h"
#include "cmd/api/storage/model/tag_pb.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

enum class ImportOutcome { kAdded, kUpdated, kUnchanged };

// The log texts of one kind.
struct ImportTexts {
  const char* kind;     // in "Failed creating <kind>" and its kin
  const char* created;  // the info line's words before its arguments
  const char* updated;
};

// Plans carry no creator or editor.
template <typename Record>
concept HasEditor = requires(Record r) {
  r.updated_by_user_id;
};

// The arguments of a kind's info lines.
std::vector<std::string> ImportLineArgs(const model::Role& r) { return {r.id, r.name}; }
std::vector<std::string> ImportLineArgs(const model::ChassisType& r) {
  return {r.id, r.manufacturer, r.model};
}
std::vector<std::string> ImportLineArgs(const model::DeviceType& r) {
  return {r.id, r.manufacturer, r.model};
}
std::vector<std::string> ImportLineArgs(const model::HatType& r) {
  return {r.id, r.manufacturer, r.model};
}
std::vector<std::string> ImportLineArgs(const model::LambdaTriggerType& r) {
  return {r.id, r.name};
}
std::vector<std::string> ImportLineArgs(const model::Service& r) {
  return {r.id, r.name, r.description};
}
std::vector<std::string> ImportLineArgs(const model::Plan& r) {
  return {r.id, r.name, r.description};
}
std::vector<std::string> ImportLineArgs(const model::Tag& r) { return {r.id, r.name}; }

template <typename Record>
void LogImported(const char* words, const Record& record) {
  log::Info(absl::StrCat(words, " ", absl::StrJoin(ImportLineArgs(record), " ")));
}

// One record: looked up by its identifier (an empty one too), then created, updated or left.
template <typename Record, typename Store>
absl::StatusOr<ImportOutcome> ImportRecord(Store& store, const ImportTexts& texts, bool dry_run,
                                           const std::string& caller, Record& incoming) {
  absl::StatusOr<Record> stored = store.FindByID(incoming.id);
  if (!stored.ok()) {
    if (!dao::IsErrNotFound(stored.status())) {
      log::Error(absl::StrCat("Failed looking up whether ", texts.kind, " exists"),
                 {{"error", stored.status()}});
      return stored.status();
    }
    if (dry_run) return ImportOutcome::kAdded;
    if constexpr (HasEditor<Record>) {
      incoming.created_by_user_id = caller;
      incoming.updated_by_user_id = caller;
    }
    if (absl::Status status = store.Create(incoming); !status.ok()) {
      log::Error(absl::StrCat("Failed creating ", texts.kind), {{"error", status}});
      return status;
    }
    LogImported(texts.created, incoming);
    return ImportOutcome::kAdded;
  }
  if (incoming.Equals(&*stored)) return ImportOutcome::kUnchanged;
  if (dry_run) return ImportOutcome::kUpdated;
  // A service's Assign also takes the incoming creator, as the import replaces it.
  stored->Assign(incoming);
  if constexpr (HasEditor<Record>) stored->updated_by_user_id = caller;
  if (absl::Status status = store.Update(*stored); !status.ok()) {
    log::Error(absl::StrCat("Failed updating ", texts.kind), {{"error", status}});
    return status;
  }
  LogImported(texts.updated, incoming);
  return ImportOutcome::kUpdated;
}

// The conversion of an incoming message; only a plan's can fail (its metadata texts).
template <typename Message, typename Record>
absl::Status ConvertIncoming(const Message& message, Record& record) {
  if constexpr (std::is_void_v<decltype(model::FromPB(message, record))>) {
    model::FromPB(message, record);
    return absl::OkStatus();
  } else {
    return model::FromPB(message, record);
  }
}

// Every record of one kind's list, in order; the first error ends it.
template <typename Record, typename Message, typename Store>
absl::Status ImportList(Store& store, const ImportTexts& texts, bool dry_run,
                        const std::string& caller,
                        const google::protobuf::RepeatedPtrField<Message>& messages,
                        google::protobuf::RepeatedPtrField<std::string>* added,
                        google::protobuf::RepeatedPtrField<std::string>* updated) {
  for (const Message& message : messages) {
    Record incoming;
    RETURN_IF_ERROR(ConvertIncoming(message, incoming));
    ASSIGN_OR_RETURN(const ImportOutcome outcome,
                     ImportRecord(store, texts, dry_run, caller, incoming));
    if (outcome == ImportOutcome::kAdded) *added->Add() = incoming.id;
    if (outcome == ImportOutcome::kUpdated) *updated->Add() = incoming.id;
  }
  return absl::OkStatus();
}

constexpr ImportTexts kRoleTexts{"role", "Created role", "Updated role"};
constexpr ImportTexts kChassisTypeTexts{"chassis type", "Created chassis type",
                                        "Updated chassis type"};
constexpr ImportTexts kDeviceTypeTexts{"device type", "Created device type", "Updated device type"};
constexpr ImportTexts kHatTypeTexts{"hat type", "Created hat type", "Updated hat type"};
constexpr ImportTexts kLambdaTriggerTypeTexts{"lambda trigger type", "Created lambda trigger type",
                                              "Updated lambdaTrigger type"};
constexpr ImportTexts kServiceTexts{"service", "Created service", "Updated service"};
constexpr ImportTexts kPlanTexts{"plan", "Created plan", "Updated plan"};
constexpr ImportTexts kTagTexts{"tag", "Created tag", "Updated tag"};

}  // namespace

absl::StatusOr<user::v1::ImportResponse> UserGrpcServer::Import(
    grpc::CallContext& ctx, const user::v1::ImportRequest& request) {
  LogEntry(logger_, "Import", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  // The catalogue is everybody's reference data: only the administrator changes it.
  if (caller != model::kAdminUserID) {
    logger_.Error("Unauthorized attempt to import the catalogue", {{"user", caller}});
    return absl::PermissionDeniedError("Unauthorized attempt to import the catalogue");
  }
  const bool dry = request.dry_run();
  user::v1::ImportResponse response;
  response.set_dry_run(dry);
  user::v1::ImportResponse::Adds& adds = *response.mutable_adds();
  user::v1::ImportResponse::Updates& updates = *response.mutable_updates();
  response.mutable_deletes();
  // Services before plans, so that a plan may name a service of the same request.
  absl::Status status =
      ImportList<model::Role>(c_.roles_dao, kRoleTexts, dry, caller, request.roles(),
                              adds.mutable_role_ids(), updates.mutable_role_ids());
  if (status.ok()) {
    status = ImportList<model::ChassisType>(
        c_.chassis_types_dao, kChassisTypeTexts, dry, caller, request.chassis_types(),
        adds.mutable_chassis_type_ids(), updates.mutable_chassis_type_ids());
  }
  if (status.ok()) {
    status = ImportList<model::DeviceType>(c_.device_types_dao, kDeviceTypeTexts, dry, caller,
                                           request.device_types(), adds.mutable_device_type_ids(),
                                           updates.mutable_device_type_ids());
  }
  if (status.ok()) {
    status = ImportList<model::HatType>(c_.hat_types_dao, kHatTypeTexts, dry, caller,
                                        request.hat_types(), adds.mutable_hat_type_ids(),
                                        updates.mutable_hat_type_ids());
  }
  if (status.ok()) {
    status = ImportList<model::LambdaTriggerType>(
        c_.lambda_trigger_types_dao, kLambdaTriggerTypeTexts, dry, caller,
        request.lambda_trigger_types(), adds.mutable_lambda_trigger_type_ids(),
        updates.mutable_lambda_trigger_type_ids());
  }
  if (status.ok()) {
    status =
        ImportList<model::Service>(c_.services_dao, kServiceTexts, dry, caller, request.services(),
                                   adds.mutable_service_ids(), updates.mutable_service_ids());
  }
  if (status.ok()) {
    status = ImportList<model::Plan>(c_.plans_dao, kPlanTexts, dry, caller, request.plans(),
                                     adds.mutable_plan_ids(), updates.mutable_plan_ids());
  }
  if (status.ok()) {
    status = ImportList<model::Tag>(c_.tags_dao, kTagTexts, dry, caller, request.tags(),
                                    adds.mutable_tag_ids(), updates.mutable_tag_ids());
  }
  // The failure is the answer as it is: its text alone, with no code of its own (a store's
  // "not found" for a missing reference would otherwise read as a missing import).
  if (!status.ok()) return absl::UnknownError(status.message());
  return response;
}

}  // namespace vornal::usergrpcserver
