/*
 * Exercises the gate that reads a bearer key from a call's authorization metadata, looks it up in
 * the key store and hands back a context naming the key's creator and a connection. The fake store
 * records its lookups and the fixture numbers connections with a counter, so tests can tell how
 * often each was asked for. Authorize is called directly for the outcomes, log lines and store
 * failures, then the unary and stream interceptors are run to see whether the handler is reached
 * and with which context. A middleware built by the factory, outside the fixture, shows the form
 * of real connection IDs.
 */
#include "internal/middleware/grpc_authorization_middleware.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/api_key.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::middleware {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKey[] = "k3yv4lu3s3cr3t0000aa";
// No test adds this key to a store, so looking it up ends in ErrNotFound.
constexpr char kOtherKey[] = "0therk3yv4lu3000000b";
// Stored as the key's created_by_user_id and expected back as the current user of an authorized
// call.
constexpr char kCreator[] = "c0ffee00000000000001";

// API keys by key value, or one failure for every lookup.
class FakeApiKeysDAO : public dao::ApiKeysDAO {
 public:
  // Adding the same key value again replaces the earlier record.
  void Add(const std::string& key, const std::string& creator) {
    model::ApiKey api_key;
    api_key.id = "id-" + key;
    api_key.key = key;
    api_key.created_by_user_id = creator;
    keys_[key] = api_key;
  }
  // Takes precedence over stored keys until another call replaces it. The status must not be OK,
  // since FindByKey returns it as a StatusOr without a value.
  void FailWith(absl::Status status) { failure_ = std::move(status); }
  const std::vector<std::string>& lookups() const { return lookups_; }

  absl::StatusOr<model::ApiKey> FindByKey(const std::string& key) override {
    // Recorded before the outcome is decided, so failed and unknown lookups count as well.
    lookups_.push_back(key);
    if (failure_.has_value()) return *failure_;
    const auto it = keys_.find(key);
    if (it == keys_.end()) return dao::ErrNotFound();
    return it->second;
  }
  // This and the overrides below refuse instead of returning made-up data, so code that came to
  // depend on them would see an error.
  absl::Status Create(model::ApiKey&) override { return dao::ErrUnsupportedOperation(); }
  absl::Status DeleteSoftlyByID(const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation();
  }
  absl::StatusOr<std::vector<model::ApiKey>> FindAllWhere(const dao::ApiKeyFilter&,
                                                          const dao::Projection&) override {
    return dao::ErrUnsupportedOperation();
  }
  absl::StatusOr<model::ApiKey> FindByID(const std::string&) override {
    return dao::ErrUnsupportedOperation();
  }

 private:
  std::map<std::string, model::ApiKey> keys_;
  std::optional<absl::Status> failure_;
  std::vector<std::string> lookups_;
};

// Metadata is set even when md is empty. CallWith({}) therefore stands for a call that brought no
// authorization value, while a default-constructed CallContext stands for one without incoming
// metadata; the two are refused with different codes.
grpc::CallContext CallWith(grpc::Metadata md) {
  grpc::CallContext ctx;
  ctx.set_method("/vornal.user.v1.User/Noop").set_metadata(std::move(md));
  return ctx;
}

// A missing value becomes a marker text, so an expectation fails with a readable mismatch instead
// of dereferencing null.
std::string ValueOf(const grpc::CallContext& ctx, const char* key) {
  const std::string* value = ctx.ValueAs<std::string>(key);
  return value == nullptr ? "<none>" : *value;
}

class GrpcAuthorizationMiddlewareTest : public ::testing::Test {
 protected:
  // The ID source captures this and increments before use, so the first connection is "conn-1".
  // The key is added after middleware_ is built, which works because the middleware consults the
  // store at each authorization.
  GrpcAuthorizationMiddlewareTest()
      : middleware_(api_keys_, [this] { return "conn-" + std::to_string(++connections_); }) {
    api_keys_.Add(kKey, kCreator);
    // The success line is logged at trace level and would not be captured at kInfo. The destructor
    // puts the level back because it is not part of the fixture and would carry over to later
    // tests.
    log::SetLevel(log::Level::kTrace);
  }
  ~GrpcAuthorizationMiddlewareTest() override { log::SetLevel(log::Level::kInfo); }

  // Declared ahead of middleware_, as is the counter: members are built in this order and
  // destroyed in reverse, so both outlive the middleware that uses them.
  FakeApiKeysDAO api_keys_;
  int connections_ = 0;
  GrpcAuthorizationMiddleware middleware_;
};

TEST_F(GrpcAuthorizationMiddlewareTest, AuthorizesOnlyABearerKeyOfTheStore) {
  const std::string bearer = std::string("Bearer ") + kKey;
  struct Case {
    const char* name;
    std::optional<grpc::Metadata> metadata;  // nullopt: a context made in process
    absl::StatusCode want_code;
    const char* want_message;  // for refusals
    const char* want_log;
  };
  // The rows fix where each check stops. "Bearer " with nothing after it passes the prefix check
  // and is refused as an unknown key (Unauthenticated), while "Bearer", one character shorter,
  // fails the prefix check (InvalidArgument). With two authorization values the first one decides,
  // whichever of them is valid. Refusal messages are compared in full, so a change of wording has
  // to be made here too.
  const Case kCases[] = {
      {"key of the store", grpc::Metadata{{"authorization", bearer}}, absl::StatusCode::kOk, "",
       "level=trace msg=\"User authorized via API Key\" user=c0ffee00000000000001"},
      {"first of two values valid",
       grpc::Metadata{{"authorization", bearer}, {"authorization", "Bearer nonsense"}},
       absl::StatusCode::kOk, "", "msg=\"User authorized via API Key\""},
      {"first of two values invalid",
       grpc::Metadata{{"authorization", "Bearer nonsense"}, {"authorization", bearer}},
       absl::StatusCode::kUnauthenticated, "Invalid bearer token",
       "level=warning msg=\"Invalid bearer token\""},
      {"key not in the store",
       grpc::Metadata{{"authorization", std::string("Bearer ") + kOtherKey}},
       absl::StatusCode::kUnauthenticated, "Invalid bearer token",
       "level=warning msg=\"Invalid bearer token\""},
      {"empty key is looked up", grpc::Metadata{{"authorization", "Bearer "}},
       absl::StatusCode::kUnauthenticated, "Invalid bearer token", "msg=\"Invalid bearer token\""},
      {"lower-case bearer", grpc::Metadata{{"authorization", std::string("bearer ") + kKey}},
       absl::StatusCode::kInvalidArgument, "Unsupport authorization type (hint: use Bearer)",
       "level=warning msg=\"Unsupport authorization type (hint: use Bearer)\""},
      {"another scheme", grpc::Metadata{{"authorization", std::string("Basic ") + kKey}},
       absl::StatusCode::kInvalidArgument, "Unsupport authorization type (hint: use Bearer)",
       "msg=\"Unsupport authorization type (hint: use Bearer)\""},
      {"shorter than the prefix", grpc::Metadata{{"authorization", "Bearer"}},
       absl::StatusCode::kInvalidArgument, "Unsupport authorization type (hint: use Bearer)",
       "msg=\"Unsupport authorization type (hint: use Bearer)\""},
      {"no authorization value", grpc::Metadata{{"x-api-key", kKey}},
       absl::StatusCode::kUnauthenticated, "Unauthorized",
       "level=warning msg=\"No authorization metadata in incoming grpc request\""},
      {"no incoming metadata", std::nullopt, absl::StatusCode::kInvalidArgument,
       "Failed reading metadata from incoming grpc context",
       "level=error msg=\"rpc error: code = InvalidArgument desc = Failed reading metadata from "
       "incoming grpc context\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Lives for one case, so the log expectations below are about that case's lines.
    log::CapturedLog captured;
    const grpc::CallContext ctx =
        c.metadata.has_value() ? CallWith(*c.metadata) : grpc::CallContext();
    const absl::StatusOr<grpc::CallContext> got = middleware_.Authorize(ctx);
    // An ASSERT leaves the whole test function, so after a wrong code the remaining cases do not
    // run.
    ASSERT_EQ(got.status().code(), c.want_code) << got.status();
    if (got.ok()) {
      EXPECT_EQ(ValueOf(*got, kCurrentUserIDKey), kCreator);
      // The counter is read after the call. The two accepted cases come first in the table, giving
      // "conn-1" and then "conn-2".
      EXPECT_EQ(ValueOf(*got, kCurrentConnectionIDKey), "conn-" + std::to_string(connections_));
      EXPECT_EQ(got->method(), ctx.method());
      // The caller's context is left as it was.
      EXPECT_EQ(ctx.Value(kCurrentUserIDKey), nullptr);
    } else {
      EXPECT_EQ(got.status().message(), c.want_message);
    }
    EXPECT_TRUE(captured.Contains(c.want_log)) << ::testing::PrintToString(captured.Lines());
    // Checked for accepted and refused cases alike: a key value must not reach the log at any
    // level, trace included.
    for (const std::string& line : captured.Lines()) {
      EXPECT_THAT(line, Not(HasSubstr(kKey)));
      EXPECT_THAT(line, Not(HasSubstr(kOtherKey)));
    }
    EXPECT_THAT(std::string(got.status().message()), Not(HasSubstr(kKey)));
  }
  // The empty key went to the store like any other.
  EXPECT_THAT(api_keys_.lookups(), ::testing::Contains(""));
}

// The store's own error text goes to the log, while the caller gets a fixed, general message.
TEST_F(GrpcAuthorizationMiddlewareTest, StoreFailureIsAnInternalError) {
  api_keys_.FailWith(absl::UnavailableError("server selection timeout"));
  log::CapturedLog captured;
  const absl::StatusOr<grpc::CallContext> got =
      middleware_.Authorize(CallWith({{"authorization", std::string("Bearer ") + kKey}}));
  EXPECT_EQ(got.status(), absl::InternalError("An internal error has occurred"));
  EXPECT_TRUE(captured.Contains(
      "level=error msg=\"Failed finding API Key\" error=\"server selection timeout\""));
  // A status that only looks like the store's not-found is a failure, not an unknown key.
  api_keys_.FailWith(absl::NotFoundError("not found"));
  // The key is in the store, but the scripted failure is returned before the map is searched.
  EXPECT_EQ(middleware_.Authorize(CallWith({{"authorization", std::string("Bearer ") + kKey}}))
                .status()
                .code(),
            absl::StatusCode::kInternal);
}

TEST(NewGrpcAuthorizationMiddlewareTest, EveryCallGetsAConnectionOfItsOwn) {
  FakeApiKeysDAO api_keys;
  api_keys.Add(kKey, kCreator);
  // Uses the factory's own ID source rather than the fixture's counter, so the test can check form
  // and difference but no exact value.
  const std::unique_ptr<GrpcAuthorizationMiddleware> middleware =
      NewGrpcAuthorizationMiddleware(api_keys);
  const grpc::CallContext call = CallWith({{"authorization", std::string("Bearer ") + kKey}});
  const absl::StatusOr<grpc::CallContext> first = middleware->Authorize(call);
  const absl::StatusOr<grpc::CallContext> second = middleware->Authorize(call);
  // Both results are dereferenced below, which is not allowed on a StatusOr holding an error.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(ValueOf(*first, kCurrentUserIDKey), ValueOf(*second, kCurrentUserIDKey));
  const std::string first_connection = ValueOf(*first, kCurrentConnectionIDKey);
  // The whole text has to match: exactly 20 characters from a 32-symbol alphabet, the digits and a
  // to v.
  EXPECT_THAT(first_connection, ::testing::MatchesRegex("[0-9a-v]{20}"));
  EXPECT_NE(first_connection, ValueOf(*second, kCurrentConnectionIDKey));
}

TEST_F(GrpcAuthorizationMiddlewareTest, UnaryHandlerRunsOnlyWhenAuthorized) {
  const grpc::UnaryServerInterceptor interceptor = middleware_.UnaryInterceptor();
  const grpc::UnaryServerInfo info{nullptr, "/vornal.user.v1.User/Noop"};
  std::vector<std::string> seen_users;
  const grpc::UnaryHandler handler = [&seen_users](grpc::CallContext& ctx,
                                                   const google::protobuf::Message&) {
    // Reads the user from the context the handler is given, so the list shows both that it ran and
    // for whom.
    seen_users.push_back(ValueOf(ctx, kCurrentUserIDKey));
    return grpc::UnaryResult(std::make_unique<google::protobuf::Empty>());
  };
  const google::protobuf::Empty request;

  // Metadata is present but empty, so the refusal is Unauthenticated rather than InvalidArgument.
  grpc::CallContext refused = CallWith({});
  EXPECT_EQ(interceptor(refused, request, info, handler).status().code(),
            absl::StatusCode::kUnauthenticated);
  EXPECT_TRUE(seen_users.empty());

  grpc::CallContext allowed = CallWith({{"authorization", std::string("Bearer ") + kKey}});
  EXPECT_TRUE(interceptor(allowed, request, info, handler).ok());
  EXPECT_THAT(seen_users, ::testing::ElementsAre(kCreator));
}

// A stream whose client sends `incoming` and then ends its side; what the server sends is kept.
class ScriptedStream : public grpc::ServerStream {
 public:
  ScriptedStream(grpc::CallContext ctx, std::vector<std::string> incoming)
      : ctx_(std::move(ctx)), incoming_(std::move(incoming)) {}
  grpc::CallContext& Context() override { return ctx_; }
  absl::Status SetHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const grpc::Metadata&) override {}
  // The cast is unchecked: this stream may be used with StringValue messages alone, here and in
  // RecvMsg.
  absl::Status SendMsg(const google::protobuf::Message& msg) override {
    sent_.push_back(static_cast<const google::protobuf::StringValue&>(msg).value());
    return absl::OkStatus();
  }
  absl::Status RecvMsg(google::protobuf::Message* msg) override {
    // next_ stays at the end, so further reads keep returning the end of stream. With {"a", "b",
    // "c"} three reads succeed and the fourth ends.
    if (next_ == incoming_.size()) return grpc::EndOfStream();
    static_cast<google::protobuf::StringValue*>(msg)->set_value(incoming_[next_++]);
    return absl::OkStatus();
  }

  const std::vector<std::string>& sent() const { return sent_; }

 private:
  grpc::CallContext ctx_;
  std::vector<std::string> incoming_;
  size_t next_ = 0;
  std::vector<std::string> sent_;
};

TEST_F(GrpcAuthorizationMiddlewareTest, StreamKeepsOneConnectionForItsLife) {
  const grpc::StreamServerInterceptor interceptor = middleware_.StreamInterceptor();
  const grpc::StreamServerInfo info{"/vornal.agent.v1.Agent/Tunnel", true, true};
  // Per message received: its text and the connection the handler's context names then.
  std::vector<std::pair<std::string, std::string>> received;
  const grpc::StreamHandler handler = [&received](void*, grpc::ServerStream& stream) {
    google::protobuf::StringValue message;
    absl::Status status;
    while ((status = stream.RecvMsg(&message)).ok()) {
      // The connection is read from the stream's context anew for each message, so a change midway
      // would show up in the list.
      received.emplace_back(message.value(), ValueOf(stream.Context(), kCurrentConnectionIDKey));
      google::protobuf::StringValue answer;
      answer.set_value("re " + message.value());
      if (absl::Status sent = stream.SendMsg(answer); !sent.ok()) return sent;
    }
    // The client ending its side is the normal way out of the loop and counts as success; another
    // status is passed on as the stream's result.
    return grpc::IsEndOfStream(status) ? absl::OkStatus() : status;
  };

  // A message is waiting on this stream, so an empty received list means the handler did not run,
  // not that it had nothing to read.
  ScriptedStream refused(CallWith({{"authorization", "Bearer nonsense"}}), {"a"});
  EXPECT_EQ(interceptor(nullptr, refused, info, handler).code(),
            absl::StatusCode::kUnauthenticated);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(refused.sent().empty());

  // Taken after the refused stream, so that stream's lookup stays out of the comparison.
  const size_t lookups_before = api_keys_.lookups().size();
  ScriptedStream allowed(CallWith({{"authorization", std::string("Bearer ") + kKey}}),
                         {"a", "b", "c"});
  EXPECT_TRUE(interceptor(nullptr, allowed, info, handler).ok());
  // The key is looked up once, at the opening; every later message sees that connection.
  EXPECT_EQ(api_keys_.lookups().size(), lookups_before + 1);
  EXPECT_THAT(received, ::testing::ElementsAre(std::pair<std::string, std::string>{"a", "conn-1"},
                                               std::pair<std::string, std::string>{"b", "conn-1"},
                                               std::pair<std::string, std::string>{"c", "conn-1"}));
  EXPECT_THAT(allowed.sent(), ::testing::ElementsAre("re a", "re b", "re c"));
  // Counts both streams: the refused one drew no connection ID, which is also why the allowed one
  // is "conn-1".
  EXPECT_EQ(connections_, 1);
}

}  // namespace
}  // namespace vornal::middleware
