#ifndef VORNAL_PKG_UTIL_STATUS_MACROS_H_
#define VORNAL_PKG_UTIL_STATUS_MACROS_H_

// Errors travel as absl::Status / absl::StatusOr values up to the API boundary.
// The codes are the canonical gRPC ones, so a status maps one-to-one to a gRPC answer.
#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define VORNAL_STATUS_CONCAT_INNER_(a, b) a##b
#define VORNAL_STATUS_CONCAT_(a, b) VORNAL_STATUS_CONCAT_INNER_(a, b)

// Returns from the enclosing function when `expr` (an absl::Status) is not OK.
#define RETURN_IF_ERROR(expr)                                                                \
  do {                                                                                       \
    if (::absl::Status vornal_status_ = (expr); !vornal_status_.ok()) return vornal_status_; \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates the absl::StatusOr `expr`; on error returns its
// status, else moves its value into `lhs` (which may be a declaration).
#define ASSIGN_OR_RETURN(lhs, expr) \
  VORNAL_ASSIGN_OR_RETURN_IMPL_(VORNAL_STATUS_CONCAT_(vornal_statusor_, __LINE__), lhs, expr)
#define VORNAL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).status();      \
  lhs = std::move(tmp).value()

#endif  // VORNAL_PKG_UTIL_STATUS_MACROS_H_
