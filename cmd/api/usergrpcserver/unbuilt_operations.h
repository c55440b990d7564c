#ifndef VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_

// The unary operations of vornal.user.v1.User that the service does not offer yet, by name
// (the request and the response are "<Name>Request" and "<Name>Response"). Each answers
// Unimplemented "method <Name> not implemented"; an operation leaves this list when it is
// built.
#define VORNAL_UNBUILT_USER_UNARY_OPERATIONS(X) \
  X(CreateServiceInstance)                      \
  X(DeleteServiceInstance)                      \
  X(FindServiceInstance)                        \
  X(FindServiceInstances)                       \
  X(UpdateServiceInstance)

#endif  // VORNAL_CMD_API_USERGRPCSERVER_UNBUILT_OPERATIONS_H_
