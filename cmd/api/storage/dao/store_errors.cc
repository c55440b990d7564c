#include "cmd/api/storage/dao/store_errors.h"

#include "absl/strings/cord.h"
#include "absl/types/optional.h"

namespace vornal::dao {
namespace {

constexpr char kNotFoundMarker[] = "ErrNotFound";
constexpr char kUnsupportedMarker[] = "ErrUnsupportedOperation";

// Leaked on purpose: the values outlive every store, including ones torn down by static
// destructors.
const absl::Status* MakeStoreError(absl::StatusCode code, const char* text, const char* marker) {
  auto* status = new absl::Status(code, text);
  status->SetPayload(kStoreErrorPayloadUrl, absl::Cord(marker));
  return status;
}

bool HasMarker(const absl::Status& status, absl::StatusCode code, const char* marker) {
  if (status.code() != code) return false;
  const absl::optional<absl::Cord> payload = status.GetPayload(kStoreErrorPayloadUrl);
  return payload.has_value() && *payload == marker;
}

}  // namespace

const absl::Status& ErrNotFound() {
  static const absl::Status* const kError =
      MakeStoreError(absl::StatusCode::kNotFound, "not found", kNotFoundMarker);
  return *kError;
}

const absl::Status& ErrUnsupportedOperation() {
  static const absl::Status* const kError =
      MakeStoreError(absl::StatusCode::kUnimplemented, "unsupported operation", kUnsupportedMarker);
  return *kError;
}

bool IsErrNotFound(const absl::Status& status) {
  return HasMarker(status, absl::StatusCode::kNotFound, kNotFoundMarker);
}

bool IsErrUnsupportedOperation(const absl::Status& status) {
  return HasMarker(status, absl::StatusCode::kUnimplemented, kUnsupportedMarker);
}

}  // namespace vornal::dao
