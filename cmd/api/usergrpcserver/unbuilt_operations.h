#ifndef VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_

// The unary operations of vornal.user.v1.User that the service does not offer yet, by name
// (the request and the response are "<Name>Request" and "<Name>Response"). Each answers
// Unimplemented "method <Name> not implemented"; an operation leaves this list when it is
// built.
#define VORNAL_UNBUILT_USER_UNARY_OPERATIONS(X) \
  X(CreateAccount)                              \
  X(CreateFileGroup)                            \
  X(CreateImage)                                \
  X(CreateLambda)                               \
  X(CreateLinkedAccount)                        \
  X(CreateNetbootProfile)                       \
  X(CreatePipeline)                             \
  X(CreateServiceInstance)                      \
  X(DeleteFileGroup)                            \
  X(DeleteImage)                                \
  X(DeleteLambda)                               \
  X(DeleteLinkedAccount)                        \
  X(DeleteNetbootProfile)                       \
  X(DeletePipeline)                             \
  X(DeleteServiceInstance)                      \
  X(FindAccount)                                \
  X(FindChassisType)                            \
  X(FindDeviceType)                             \
  X(FindFileGroup)                              \
  X(FindFileInfo)                               \
  X(FindHatType)                                \
  X(FindImage)                                  \
  X(FindLambda)                                 \
  X(FindLambdaTriggerType)                      \
  X(FindLinkedAccount)                          \
  X(FindNetbootProfile)                         \
  X(FindPipeline)                               \
  X(FindPlan)                                   \
  X(FindRole)                                   \
  X(FindService)                                \
  X(FindServiceInstance)                        \
  X(FindTag)                                    \
  X(FindChassisTypes)                           \
  X(FindDeviceTypes)                            \
  X(FindFileGroups)                             \
  X(FindHatTypes)                               \
  X(FindImages)                                 \
  X(FindLambdas)                                \
  X(FindLambdaTriggerTypes)                     \
  X(FindLinkedAccounts)                         \
  X(FindNetbootProfiles)                        \
  X(FindPipelines)                              \
  X(FindPlans)                                  \
  X(FindRoles)                                  \
  X(FindServiceInstances)                       \
  X(FindServices)                               \
  X(FindTags)                                   \
  X(I2cFindBusses)                              \
  X(I2cFindComponents)                          \
  X(Import)                                     \
  X(RedfishFindChasses)                         \
  X(RedfishFindSystems)                         \
  X(RedfishResetSystem)                         \
  X(RedfishSetChassisAssetTag)                  \
  X(RedfishSetSystemAssetTag)                   \
  X(RedfishSetSystemIndicatorLED)               \
  X(UpdateFileGroup)                            \
  X(UpdateImage)                                \
  X(UpdateLambda)                               \
  X(UpdateLinkedAccount)                        \
  X(UpdateNetbootProfile)                       \
  X(UpdatePipeline)                             \
  X(UpdateServiceInstance)

#endif  // VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
