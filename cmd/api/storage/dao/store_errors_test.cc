#include "cmd/api/storage/dao/store_errors.h"

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gtest/gtest.h"

namespace vornal::dao {
namespace {

absl::StatusOr<int> FindSomething() { return ErrNotFound(); }
absl::Status Propagate() {
  absl::StatusOr<int> found = FindSomething();
  return found.status();
}

TEST(StoreErrorsTest, ValuesKeepTheirCodeAndText) {
  EXPECT_EQ(ErrNotFound().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(ErrNotFound().message(), "not found");
  EXPECT_EQ(ErrUnsupportedOperation().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(ErrUnsupportedOperation().message(), "unsupported operation");
  EXPECT_EQ(&ErrNotFound(), &ErrNotFound()) << "one value for the whole process";
}

TEST(StoreErrorsTest, RecognisedByMarkerNotByText) {
  struct Case {
    std::string name;
    absl::Status status;
    bool not_found;
    bool unsupported;
  };
  const Case cases[] = {
      {"the value", ErrNotFound(), true, false},
      {"returned through StatusOr", Propagate(), true, false},
      {"the other value", ErrUnsupportedOperation(), false, true},
      {"same code and text made elsewhere", absl::NotFoundError("not found"), false, false},
      {"same code and text, unimplemented", absl::UnimplementedError("unsupported operation"),
       false, false},
      {"wrapped with a new text", absl::Status(ErrNotFound().code(), "finding chassis: not found"),
       false, false},
      {"ok", absl::OkStatus(), false, false},
      {"another failure", absl::UnavailableError("connection refused"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsErrNotFound(c.status), c.not_found);
    EXPECT_EQ(IsErrUnsupportedOperation(c.status), c.unsupported);
    EXPECT_EQ(c.status == ErrNotFound(), c.not_found);
  }
}

}  // namespace
}  // namespace vornal::dao
