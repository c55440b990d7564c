/*
 * Checks the mapping from validation errors to a single status, and the text and JSON forms of the
 * error object itself. The table test compares code, message and log output for each row. The
 * second test grows one error object step by step and writes it with a new Writer each time, since
 * a Writer keeps the text it already has.
 */
#include "pkg/jsonapi/errors_to_grpc_error.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::jsonapi {
namespace {

// Leaves id, code and meta at their defaults, so tests that need them set them afterwards.
ErrorObject Validation(std::string status, std::string detail) {
  ErrorObject error;
  error.title = "Validation Error";
  error.detail = std::move(detail);
  error.status = std::move(status);
  return error;
}

TEST(ErrorsToGrpcErrorTest, Table) {
  struct Case {
    const char* name;
    std::vector<ErrorObject> errors;
    int raw_code;
    const char* message;
    bool logged;
  };
  // "first status decides" mixes 404 with 400: the code comes from the first object, yet both
  // details are in the message. 409 is readable but has no mapping, so it gives 500 without a log
  // line, while "abc" and the empty text give 500 with one.
  const Case cases[] = {
      {"empty list", {}, 0, "", false},
      {"two validation errors",
       {Validation("400", "A name is required"),
        Validation("400", "A valid chassis type is required")},
       static_cast<int>(absl::StatusCode::kInvalidArgument),
       "A name is required; A valid chassis type is required",
       false},
      {"empty detail",
       {Validation("400", "")},
       static_cast<int>(absl::StatusCode::kInvalidArgument),
       "",
       false},
      {"first status decides",
       {Validation("404", "gone"), Validation("400", "bad")},
       static_cast<int>(absl::StatusCode::kNotFound),
       "gone; bad",
       false},
      {"200 gives no error", {Validation("200", "fine")}, 0, "", false},
      {"302",
       {Validation("302", "x")},
       static_cast<int>(absl::StatusCode::kAlreadyExists),
       "x",
       false},
      {"401",
       {Validation("401", "x")},
       static_cast<int>(absl::StatusCode::kUnauthenticated),
       "x",
       false},
      {"403",
       {Validation("403", "x")},
       static_cast<int>(absl::StatusCode::kPermissionDenied),
       "x",
       false},
      {"408",
       {Validation("408", "x")},
       static_cast<int>(absl::StatusCode::kDeadlineExceeded),
       "x",
       false},
      {"412",
       {Validation("412", "x")},
       static_cast<int>(absl::StatusCode::kFailedPrecondition),
       "x",
       false},
      {"501",
       {Validation("501", "x")},
       static_cast<int>(absl::StatusCode::kUnimplemented),
       "x",
       false},
      {"503",
       {Validation("503", "x")},
       static_cast<int>(absl::StatusCode::kUnavailable),
       "x",
       false},
      {"409 is outside the table", {Validation("409", "x")}, 500, "x", false},
      {"unreadable status", {Validation("abc", "x")}, 500, "x", true},
      {"empty status", {Validation("", "x")}, 500, "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row and before the call, so the line count below belongs to this row
    // alone.
    log::CapturedLog captured;
    const absl::Status status = ErrorsToGrpcError(c.errors);
    // raw_code() is compared because code() would turn the non-canonical 500 into kUnknown and
    // hide the difference.
    EXPECT_EQ(status.raw_code(), c.raw_code);
    EXPECT_EQ(std::string(status.message()), c.message);
    EXPECT_EQ(captured.Contains("A validator emitted a malformed http status"), c.logged);
    // The exact count also catches extra lines, which the search for one message would miss.
    EXPECT_EQ(captured.Lines().size(), c.logged ? 1u : 0u);
  }
}

TEST(ErrorObjectTest, ErrorTextAndJson) {
  ErrorObject error = Validation("400", "A name is required");
  EXPECT_EQ(error.Error(), "Error: Validation Error A name is required\n");

  json::Writer writer;
  WriteJson(writer, error);
  EXPECT_EQ(writer.text(),
            R"({"title":"Validation Error","detail":"A name is required","status":"400"})");

  error.id = "i<1>";
  error.code = "c";
  // A present map without entries differs from the default absent one: it must appear as
  // "meta":{}, while the first output above has no such member.
  error.meta = util::FreeFormMap::Present();
  json::Writer with_meta;
  WriteJson(with_meta, error);
  EXPECT_EQ(with_meta.text(),
            R"({"id":"i\u003c1\u003e","title":"Validation Error","detail":"A name is required",)"
            R"("status":"400","code":"c","meta":{}})");

  // "z" is set before "a", but the expected text lists "a" first, so the order of insertion must
  // not show.
  error.meta["z"] = 1.5;
  error.meta["a"] = "x";
  json::Writer filled;
  WriteJson(filled, error);
  EXPECT_NE(filled.text().find(R"("meta":{"a":"x","z":1.5})"), std::string::npos);

  json::Writer empty;
  // With every string empty and meta absent, the braces are still written, giving a valid empty
  // object.
  WriteJson(empty, ErrorObject{});
  EXPECT_EQ(empty.text(), "{}");
}

}  // namespace
}  // namespace vornal::jsonapi
