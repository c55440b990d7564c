#ifndef VORNAL_CMD_API_STANDINS_PENDING_USER_SERVICE_H_
#define VORNAL_CMD_API_STANDINS_PENDING_USER_SERVICE_H_

#include "vornal/user/v1/user_service.vornal.h"

namespace vornal::app {

// Every unary operation of vornal.user.v1.User except Noop, by name (the request and the
// response are "<Name>Request" and "<Name>Response").
#define VORNAL_PENDING_USER_UNARY_OPERATIONS(X) \
  X(CreateAccount)                              \
  X(CreateApiKey)                               \
  X(CreateChassis)                              \
  X(CreateDevice)                               \
  X(CreateFacility)                             \
  X(CreateFanProfile)                           \
  X(CreateFileGroup)                            \
  X(CreateGroup)                                \
  X(CreateHat)                                  \
  X(CreateImage)                                \
  X(CreateInvite)                               \
  X(CreateLambda)                               \
  X(CreateLinkedAccount)                        \
  X(CreateNetbootProfile)                       \
  X(CreatePaymentMethod)                        \
  X(CreatePipeline)                             \
  X(CreateServiceInstance)                      \
  X(CreateSshKey)                               \
  X(CreateTeam)                                 \
  X(DeleteApiKey)                               \
  X(DeleteChassis)                              \
  X(DeleteDevice)                               \
  X(DeleteFacility)                             \
  X(DeleteFanProfile)                           \
  X(DeleteFileGroup)                            \
  X(DeleteGroup)                                \
  X(DeleteHat)                                  \
  X(DeleteImage)                                \
  X(DeleteInvite)                               \
  X(DeleteLambda)                               \
  X(DeleteLinkedAccount)                        \
  X(DeleteNetbootProfile)                       \
  X(DeletePaymentMethod)                        \
  X(DeletePipeline)                             \
  X(DeleteServiceInstance)                      \
  X(DeleteSshKey)                               \
  X(DeleteTeam)                                 \
  X(FindAccount)                                \
  X(FindApiKey)                                 \
  X(FindChassis)                                \
  X(FindChassisType)                            \
  X(FindDevice)                                 \
  X(FindDeviceType)                             \
  X(FindFacility)                               \
  X(FindFanProfile)                             \
  X(FindFileGroup)                              \
  X(FindFileInfo)                               \
  X(FindGroup)                                  \
  X(FindHat)                                    \
  X(FindHatType)                                \
  X(FindImage)                                  \
  X(FindLambda)                                 \
  X(FindLambdaTriggerType)                      \
  X(FindLinkedAccount)                          \
  X(FindNetbootProfile)                         \
  X(FindPaymentMethod)                          \
  X(FindPipeline)                               \
  X(FindPlan)                                   \
  X(FindRole)                                   \
  X(FindService)                                \
  X(FindServiceInstance)                        \
  X(FindSshKey)                                 \
  X(FindTag)                                    \
  X(FindTeam)                                   \
  X(FindApiKeys)                                \
  X(FindChasses)                                \
  X(FindChassisTypes)                           \
  X(FindDevices)                                \
  X(FindDeviceTypes)                            \
  X(FindFacilities)                             \
  X(FindFanProfiles)                            \
  X(FindFileGroups)                             \
  X(FindGroups)                                 \
  X(FindHats)                                   \
  X(FindHatTypes)                               \
  X(FindImages)                                 \
  X(FindLambdas)                                \
  X(FindLambdaTriggerTypes)                     \
  X(FindLinkedAccounts)                         \
  X(FindNetbootProfiles)                        \
  X(FindPaymentMethods)                         \
  X(FindPipelines)                              \
  X(FindPlans)                                  \
  X(FindRoles)                                  \
  X(FindServiceInstances)                       \
  X(FindServices)                               \
  X(FindSshKeys)                                \
  X(FindTags)                                   \
  X(FindTeams)                                  \
  X(I2cFindBusses)                              \
  X(I2cFindComponents)                          \
  X(Import)                                     \
  X(RedfishFindChasses)                         \
  X(RedfishFindSystems)                         \
  X(RedfishResetSystem)                         \
  X(RedfishSetChassisAssetTag)                  \
  X(RedfishSetSystemAssetTag)                   \
  X(RedfishSetSystemIndicatorLED)               \
  X(UpdateChassis)                              \
  X(UpdateDevice)                               \
  X(UpdateFacility)                             \
  X(UpdateFanProfile)                           \
  X(UpdateFileGroup)                            \
  X(UpdateGroup)                                \
  X(UpdateHat)                                  \
  X(UpdateImage)                                \
  X(UpdateLambda)                               \
  X(UpdateLinkedAccount)                        \
  X(UpdateNetbootProfile)                       \
  X(UpdatePaymentMethod)                        \
  X(UpdatePipeline)                             \
  X(UpdateServiceInstance)                      \
  X(UpdateTeam)

// What the process serves as vornal.user.v1.User until the user service is built: Noop answers
// as the service does, and every other operation answers Unimplemented, so that clients get a
// clear refusal instead of a missing service.
//
// Thread-safety: stateless; calls may arrive concurrently.
class PendingUserService : public user::v1::UserServer {
 public:
  absl::StatusOr<user::v1::NoopResponse> Noop(grpc::CallContext& ctx,
                                              const user::v1::NoopRequest& request) override;
  absl::Status CreateFile(user::v1::User_CreateFileServer& stream) override;
  absl::Status FindFile(const user::v1::FindFileRequest& request,
                        user::v1::User_FindFileServer& stream) override;

#define VORNAL_DECLARE_PENDING_USER_OPERATION(Name)                     \
  absl::StatusOr<user::v1::Name##Response> Name(grpc::CallContext& ctx, \
                                                const user::v1::Name##Request& request) override;
  VORNAL_PENDING_USER_UNARY_OPERATIONS(VORNAL_DECLARE_PENDING_USER_OPERATION)
#undef VORNAL_DECLARE_PENDING_USER_OPERATION
};

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_STANDINS_PENDING_USER_SERVICE_H_
