// The streaming multipart reader over bodies handed out a few bytes at a time, so that every
// delimiter and header also arrives split across reads.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/multipart.h"
#include "gtest/gtest.h"

namespace vornal::restendpoint {
namespace {

struct ReadFormPart {
  std::string name;
  // Unset when the part names no file, which is different from a file name that is empty.
  std::optional<std::string> filename;
  std::string data;
};

// An OK status means the reader came to the closing delimiter. After a failure, parts holds what
// was read until then, and its last entry may be cut short. body_read counts the bytes handed to
// the reader, which is how the tests see how far it went.
struct ReadForm {
  absl::Status status;
  std::vector<ReadFormPart> parts;
  size_t body_read = 0;
};

// Reads `body` with reads of at most `step` bytes.
ReadForm ReadWholeForm(const std::string& body, const std::string& boundary, size_t step) {
  ReadForm out;
  MultipartReader reader(
      [&](char* buf, size_t len) -> absl::StatusOr<size_t> {
        // Hands out the smallest of what is asked for, the step and what is left. A body of 10
        // bytes with a step of 7 gives 7, 3 and then 0, and 0 tells the reader that the input has
        // ended.
        const size_t n = std::min({len, step, body.size() - out.body_read});
        body.copy(buf, n, out.body_read);
        out.body_read += n;
        return n;
      },
      boundary);
  while (true) {
    absl::StatusOr<std::optional<MultipartPart>> part = reader.NextPart();
    if (!part.ok()) {
      out.status = part.status();
      return out;
    }
    // An OK status without a part means the form ended properly, unlike the error above.
    if (!part->has_value()) return out;
    ReadFormPart read{(*part)->name, (*part)->filename, ""};
    // Takes the data piece by piece until an empty piece marks the end of the part. A part without
    // data thus ends at once and is kept with an empty string.
    while (true) {
      absl::StatusOr<std::string_view> piece = reader.ReadPart();
      if (!piece.ok()) {
        out.status = piece.status();
        // Keeps the unfinished part, so a failure in the middle of the data does not lose what
        // came before it.
        out.parts.push_back(read);
        return out;
      }
      if (piece->empty()) break;
      // The piece is a view and not a string of its own, so it is copied before the reader is
      // called again.
      read.data.append(*piece);
    }
    out.parts.push_back(read);
  }
}

std::string FormPart(const std::string& disposition, const std::string& data) {
  // The last CRLF belongs to the delimiter that follows and not to the data, so the caller has to
  // append another part or the closing "--XyZ--".
  return absl::StrCat("--XyZ\r\nContent-Disposition: ", disposition,
                      "\r\nContent-Type: application/octet-stream\r\n\r\n", data, "\r\n");
}

TEST(MultipartReaderTest, ReadsPartsWhateverTheReadSizes) {
  // Data full of near misses: the whole delimiter followed by other text, a shortened one, and
  // loose line breaks and dashes right before the real delimiter. The reader has to return them
  // unchanged.
  const std::string tricky = "a\r\n--XyZ-not-quite\r\n--Xy\r\n-\r\n--";
  struct Case {
    std::string name;
    std::string body;
    std::vector<ReadFormPart> parts;
  };
  // Beyond plain fields, the rows fix that header and parameter names ignore case, that values may
  // be unquoted or hold an escaped quote, and that text before the first and after the last
  // delimiter is dropped. A part that is not form-data keeps its content but loses both its name
  // and its file name.
  const std::vector<Case> cases = {
      {"a field and a file",
       FormPart("form-data; name=\"note\"", "hello") +
           FormPart("form-data; name=\"file\"; filename=\"a.bin\"", tricky) + "--XyZ--\r\n",
       {{"note", std::nullopt, "hello"}, {"file", "a.bin", tricky}}},
      {"preamble, padding, epilogue and no trailing CRLF",
       "ignored preamble\r\n--XyZ \t\r\ncontent-disposition: form-data; name=file; "
       "FILENAME=\"q\\\"uote\"\r\n\r\nx\r\n--XyZ--epilogue that is dropped",
       {{"file", "q\"uote", "x"}}},
      {"a part without header fields and an empty part",
       "--XyZ\r\n\r\nbare\r\n--XyZ\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XyZ--",
       {{"", std::nullopt, "bare"}, {"e", std::nullopt, ""}}},
      {"a folded header line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\nv\r\n--XyZ--",
       {{"f", std::nullopt, "v"}}},
      {"another disposition type names no field",
       FormPart("attachment; name=\"file\"; filename=\"a\"", "z") + "--XyZ--",
       {{"", std::nullopt, "z"}}},
      {"no parts at all", "--XyZ--\r\n", {}},
  };
  for (const Case& c : cases) {
    // Single bytes split each delimiter and header at every position, 7 splits them unevenly, and
    // 1 MiB is more than any of these bodies, so there the reader's own buffer sets the size.
    for (const size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(absl::StrCat(c.name, ", reads of ", step));
      const ReadForm form = ReadWholeForm(c.body, "XyZ", step);
      ASSERT_TRUE(form.status.ok()) << form.status;
      ASSERT_EQ(form.parts.size(), c.parts.size());
      for (size_t i = 0; i < c.parts.size(); ++i) {
        EXPECT_EQ(form.parts[i].name, c.parts[i].name);
        EXPECT_EQ(form.parts[i].filename, c.parts[i].filename);
        EXPECT_EQ(form.parts[i].data, c.parts[i].data);
      }
      // This includes the text after the closing delimiter, which is read although it is dropped.
      EXPECT_EQ(form.body_read, c.body.size()) << "the whole body is read";
    }
  }
}

TEST(MultipartReaderTest, RefusesMalformedBodiesWithBoundedReads) {
  std::string many_empty;
  // Each part is 11 bytes: the delimiter line, the blank line that ends an empty header, and the
  // CRLF before the next delimiter.
  for (int i = 0; i < 10000; ++i) many_empty += "--XyZ\r\n\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
    // Bytes the reader may have read before refusing (0: any).
    size_t read_at_most;
  };
  // The two limits of 100 KiB belong to bodies of over 1 MiB, so the reader has to give up on an
  // endless header or delimiter line early instead of collecting it.
  const std::vector<Case> cases = {
      {"no closing delimiter", FormPart("form-data; name=\"file\"; filename=\"a\"", "abc"), 0},
      {"a delimiter that never comes",
       "--XyZ\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n" +
           std::string(300000, 'x'),
       0},
      {"a part header of 1 MiB",
       "--XyZ\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\nx\r\n--XyZ--", 100 * 1024},
      {"a delimiter line that never ends", "--XyZ" + std::string(1 << 20, ' '), 100 * 1024},
      {"text after a delimiter's padding", "--XyZ  junk\r\n\r\nx\r\n--XyZ--", 0},
      {"a header line without a colon", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", 0},
      {"an empty body", "", 0},
      {"ten thousand empty parts and no end", many_empty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadForm form = ReadWholeForm(c.body, "XyZ", 4096);
    EXPECT_EQ(form.status.code(), absl::StatusCode::kInvalidArgument) << form.status;
    if (c.read_at_most > 0) {
      EXPECT_LE(form.body_read, c.read_at_most);
    }
  }
  // The same parts with a closing delimiter are accepted, so it was the missing end that got them
  // refused above and not their number.
  const ReadForm ended = ReadWholeForm(many_empty + "--XyZ--", "XyZ", 4096);
  ASSERT_TRUE(ended.status.ok()) << ended.status;
  EXPECT_EQ(ended.parts.size(), 10000u);
}

TEST(MultipartReaderTest, ASourceFailureIsAnsweredAsItCame) {
  int calls = 0;
  MultipartReader reader(
      [&](char*, size_t) -> absl::StatusOr<size_t> {
        ++calls;
        return absl::UnavailableError("client connection closed");
      },
      "b");
  // The source's status comes back with its code and message intact, so a lost connection is not
  // mistaken for a malformed body. The count below shows that the read is not tried again.
  EXPECT_EQ(reader.NextPart().status(), absl::UnavailableError("client connection closed"));
  EXPECT_EQ(calls, 1);
}

TEST(MultipartFormBoundaryTest, TakesOnlyAFormWithABoundary) {
  struct Case {
    std::string name;
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // A boundary may have 1 to 70 characters, so 70 passes and 71 does not. Quotes allow spaces and
  // colons and are not part of the result; the type and the parameter name ignore case.
  const std::vector<Case> cases = {
      {"plain", "multipart/form-data; boundary=abc", "abc"},
      {"quoted, mixed case", "Multipart/Form-Data; charset=x; BOUNDARY=\"a b:c\"", "a b:c"},
      {"seventy characters", "multipart/form-data; boundary=" + std::string(70, 'b'),
       std::string(70, 'b')},
      {"seventy-one characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
       std::nullopt},
      {"no boundary", "multipart/form-data", std::nullopt},
      {"empty boundary", "multipart/form-data; boundary=\"\"", std::nullopt},
      {"JSON", "application/json", std::nullopt},
      {"another multipart", "multipart/mixed; boundary=abc", std::nullopt},
      {"no content type", "", std::nullopt},
      {"unterminated quote", "multipart/form-data; boundary=\"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::string> boundary = MultipartFormBoundary(c.content_type);
    if (c.boundary.has_value()) {
      ASSERT_TRUE(boundary.ok()) << boundary.status();
      EXPECT_EQ(*boundary, *c.boundary);
    } else {
      EXPECT_EQ(boundary.status().code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace vornal::restendpoint
