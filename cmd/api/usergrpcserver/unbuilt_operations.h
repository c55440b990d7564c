#ifndef VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_

// The unary operations of vornal.user.v1.User that the service does not offer yet, by name
// (the request and the response are "<Name>Request" and "<Name>Response"). Each answers
// Unimplemented "method <Name> not implemented"; an operation leaves this list when it is
// built.
#define VORNAL_UNBUILT_USER_UNARY_OPERATIONS(X) \
  X(CreateFanProfile)                           \
  X(CreateFileGroup)                            \
  X(CreateHat)                                  \
  X(CreateImage)                                \
  X(CreateLambda)                               \
  X(CreateNetbootProfile)                       \
  X(CreatePipeline)                             \
  X(CreateServiceInstance)                      \
  X(DeleteFanProfile)                           \
  X(DeleteFileGroup)                            \
  X(DeleteHat)                                  \
  X(DeleteImage)                                \
  X(DeleteLambda)                               \
  X(DeleteNetbootProfile)                       \
  X(DeletePipeline)                             \
  X(DeleteServiceInstance)                      \
  X(FindFanProfile)                             \
  X(FindFileGroup)                              \
  X(FindFileInfo)                               \
  X(FindHat)                                    \
  X(FindImage)                                  \
  X(FindLambda)                                 \
  X(FindNetbootProfile)                         \
  X(FindPipeline)                               \
  X(FindServiceInstance)                        \
  X(FindFanProfiles)                            \
  X(FindFileGroups)                             \
  X(FindHats)                                   \
  X(FindImages)                                 \
  X(FindLambdas)                                \
  X(FindNetbootProfiles)                        \
  X(FindPipelines)                              \
  X(FindServiceInstances)                       \
  X(I2cFindBusses)                              \
  X(I2cFindComponents)                          \
  X(RedfishFindChasses)                         \
  X(RedfishFindSystems)                         \
  X(RedfishResetSystem)                         \
  X(RedfishSetChassisAssetTag)                  \
  X(RedfishSetSystemAssetTag)                   \
  X(RedfishSetSystemIndicatorLED)               \
  X(UpdateFanProfile)                           \
  X(UpdateFileGroup)                            \
  X(UpdateHat)                                  \
  X(UpdateImage)                                \
  X(UpdateLambda)                               \
  X(UpdateNetbootProfile)                       \
  X(UpdatePipeline)                             \
  X(UpdateServiceInstance)

#endif  // VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
