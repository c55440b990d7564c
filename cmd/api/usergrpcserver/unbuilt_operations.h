#ifndef VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_

// The unary operations of vornal.user.v1.User that the service does not offer yet, by name
// (the request and the response are "<Name>Request" and "<Name>Response"). Each answers
// Unimplemented "method <Name> not implemented"; an operation leaves this list when it is
// built.
#define VORNAL_UNBUILT_USER_UNARY_OPERATIONS(X) \
  X(CreateFileGroup)                            \
  X(CreateImage)                                \
  X(CreateLambda)                               \
  X(CreateNetbootProfile)                       \
  X(CreatePipeline)                             \
  X(CreateServiceInstance)                      \
  X(DeleteFileGroup)                            \
  X(DeleteImage)                                \
  X(DeleteLambda)                               \
  X(DeleteNetbootProfile)                       \
  X(DeletePipeline)                             \
  X(DeleteServiceInstance)                      \
  X(FindFileGroup)                              \
  X(FindFileInfo)                               \
  X(FindImage)                                  \
  X(FindLambda)                                 \
  X(FindNetbootProfile)                         \
  X(FindPipeline)                               \
  X(FindServiceInstance)                        \
  X(FindFileGroups)                             \
  X(FindImages)                                 \
  X(FindLambdas)                                \
  X(FindNetbootProfiles)                        \
  X(FindPipelines)                              \
  X(FindServiceInstances)                       \
  X(UpdateFileGroup)                            \
  X(UpdateImage)                                \
  X(UpdateLambda)                               \
  X(UpdateNetbootProfile)                       \
  X(UpdatePipeline)                             \
  X(UpdateServiceInstance)

#endif  // VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
