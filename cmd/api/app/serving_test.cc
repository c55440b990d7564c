// vornal-api started as a deployment starts it, against the MongoDB development server, Redis
// and VictoriaMetrics: what it attaches to, what it seeds, and gRPC calls from the grpc++
// client authorized by API keys made through the API-key store.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <prometheus/registry.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/seeding/default_subscription_creator.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/subscription.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
#include "cmd/api/storage/mongo/stores/subscriptions_store.h"
#include "cmd/api/storage/mongo/stores/users_store.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "vornal/user/v1/user_service.grpc.pb.h"

namespace vornal::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string TextOf(const model::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Index of the first line containing `text`, or -1.
int LineIndex(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Each test has a database of its own, which the service and the test's own stores share.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mongo_url_ = vornal::testing::MongoUrlForTest();
    const absl::StatusOr<mongo::MongoUrl> url = mongo::ParseMongoUrl(mongo_url_);
    ASSERT_TRUE(url.ok()) << url.status();
    absl::StatusOr<std::unique_ptr<mongo::Database>> db =
        mongo::ConnectMongoDatabase(*url, registry_);
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = *std::move(db);
  }

  std::map<std::string, std::string> Env(const std::string& admin_password) const {
    return {{"MONGO_URL", mongo_url_}, {"ADMIN_PASSWORD", admin_password}};
  }

  // The administrator as the service stored it.
  model::User StoredAdmin() const {
    const absl::StatusOr<model::User> admin = mongo::NewUsersDAO(*db_)->FindByID(kAdminUserID);
    EXPECT_TRUE(admin.ok()) << admin.status();
    return admin.ok() ? *admin : model::User();
  }

  prometheus::Registry registry_;
  std::string mongo_url_;
  std::unique_ptr<mongo::Database> db_;
};

// Noop over the grpc++ client with `authorization` as the metadata value (none when null).
::grpc::Status CallNoop(user::v1::User::Stub& stub, const char* authorization) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (authorization != nullptr) ctx.AddMetadata("authorization", authorization);
  user::v1::NoopResponse response;
  return stub.Noop(&ctx, user::v1::NoopRequest(), &response);
}

TEST_F(ServingTest, AttachesSeedsAndAuthorizesGrpcCallsByApiKey) {
  const std::string victoria = vornal::testing::VictoriaUrl();  // "http://127.0.0.1:PORT"
  std::map<std::string, std::string> env = Env("first-password");
  env["METRICS_STORE_URL"] = "victoriametrics://" + victoria.substr(victoria.find("://") + 3);
  ApiProcess api({}, env);
  const int port = api.ListeningPort();
  ASSERT_GT(port, 0) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();

  // Attached to every store before the started line.
  const int started = LineIndex(api.Lines(), "msg=\"Vornal API service started\"");
  for (const char* attached : {"msg=\"Attached to Mongo at ", "msg=\"Attached to Redis at ",
                               "msg=\"Attached to Victoria Metrics at "}) {
    SCOPED_TRACE(attached);
    const int at = LineIndex(api.Lines(), attached);
    EXPECT_GE(at, 0) << api.Stderr();
    EXPECT_LT(at, started);
  }

  // Seeded.
  const model::User admin = StoredAdmin();
  EXPECT_EQ(admin.username, "admin");
  EXPECT_EQ(admin.first, "Admin");
  EXPECT_TRUE(password::PasswordMatchesHash(TextOf(admin.password), "first-password"));
  const absl::StatusOr<model::Subscription> subscription =
      mongo::NewSubscriptionsDAO(*db_)->FindByID(kDefaultSubscriptionID);
  ASSERT_TRUE(subscription.ok()) << subscription.status();
  EXPECT_EQ(subscription->metric_family_regex, "^node_|^process_");
  EXPECT_EQ(subscription->capture_interval_millis, 10000u);
  EXPECT_EQ(subscription->created_by_user_id, kAdminUserID);

  // A key made through the store authorizes Noop; nothing else does.
  const std::unique_ptr<mongo::MongoApiKeysDAO> api_keys = mongo::NewApiKeysDAO(*db_);
  model::ApiKey api_key;
  api_key.description = "serving test";
  api_key.created_by_user_id = kAdminUserID;
  ASSERT_TRUE(api_keys->Create(api_key).ok());
  const std::string bearer = "Bearer " + api_key.key;

  const std::unique_ptr<user::v1::User::Stub> stub = user::v1::User::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    ::grpc::StatusCode want_code;
    const char* want_message;
  };
  const Case kCases[] = {
      {"key from the store", bearer, ::grpc::StatusCode::OK, ""},
      {"no key", std::nullopt, ::grpc::StatusCode::UNAUTHENTICATED, "Unauthorized"},
      {"wrong key", "Bearer 0123456789abcdefghij", ::grpc::StatusCode::UNAUTHENTICATED,
       "Invalid bearer token"},
      {"key under another scheme", "Basic " + api_key.key, ::grpc::StatusCode::INVALID_ARGUMENT,
       "Unsupport authorization type (hint: use Bearer)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ::grpc::Status status =
        CallNoop(*stub, c.authorization.has_value() ? c.authorization->c_str() : nullptr);
    EXPECT_EQ(status.error_code(), c.want_code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.want_message);
  }

  // Other operations are authorized, then served: an instance without identifier is not found.
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("authorization", bearer);
    user::v1::FindServiceInstanceResponse response;
    EXPECT_EQ(stub->FindServiceInstance(&ctx, user::v1::FindServiceInstanceRequest(), &response)
                  .error_code(),
              ::grpc::StatusCode::NOT_FOUND);
  }

  // A deleted key no longer authorizes.
  ASSERT_TRUE(api_keys->DeleteSoftlyByID(api_key.id, kAdminUserID).ok());
  EXPECT_EQ(CallNoop(*stub, bearer.c_str()).error_code(), ::grpc::StatusCode::UNAUTHENTICATED);

  api.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(api.WaitForExit(), 0));
  EXPECT_THAT(api.Stderr(), Not(HasSubstr(api_key.key)));
  EXPECT_THAT(api.Stderr(), Not(HasSubstr("first-password")));
}

TEST_F(ServingTest, RestartsReapplyOnlyAChangedAdminPassword) {
  struct Start {
    const char* password;
    bool want_updated_line;
  };
  const Start kStarts[] = {
      {"first-password", false}, {"first-password", false}, {"second-password", true}};
  std::string previous_hash;
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.password);
    ApiProcess api({}, Env(start.password));
    ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
    api.Signal(SIGINT);
    ASSERT_TRUE(ExitedWith(api.WaitForExit(), 0));
    EXPECT_EQ(
        api.Stderr().find("msg=\"Admin user password has been updated\"") != std::string::npos,
        start.want_updated_line);

    const std::string hash = TextOf(StoredAdmin().password);
    EXPECT_TRUE(password::PasswordMatchesHash(hash, start.password));
    // Nothing is written when the password is unchanged.
    if (!previous_hash.empty()) {
      EXPECT_EQ(hash == previous_hash, !start.want_updated_line);
    }
    previous_hash = hash;
  }
  EXPECT_FALSE(password::PasswordMatchesHash(previous_hash, "first-password"));
}

TEST_F(ServingTest, AnotherAccountNamedAdminEndsTheStart) {
  model::User impostor;
  impostor.username = "admin";
  impostor.email = "impostor@example.test";
  ASSERT_TRUE(mongo::NewUsersDAO(*db_)->Create(impostor).ok());

  ApiProcess api({}, Env("first-password"));
  ASSERT_TRUE(ExitedWith(api.WaitForExit(), 1)) << api.Stderr();
  ASSERT_FALSE(api.Lines().empty());
  // The line names the record, not the store's duplicate key.
  EXPECT_THAT(api.Lines().back(),
              HasSubstr(absl::StrCat("level=fatal msg=\"The record ", impostor.id,
                                     " holds the administrator's user name")));
  EXPECT_THAT(api.Stderr(), Not(HasSubstr("Vornal API service started")));
}

}  // namespace
}  // namespace vornal::app

namespace vornal::app {
namespace {

// The user service as the binary wires it: chassis and service-instance operations over grpc++.
TEST_F(ServingTest, ServesTheChassisOperationsOfTheUserService) {
  ApiProcess api({}, Env("first-password"));
  const int port = api.ListeningPort();
  ASSERT_GT(port, 0) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();

  model::ApiKey api_key;
  api_key.description = "chassis test";
  api_key.created_by_user_id = kAdminUserID;
  ASSERT_TRUE(mongo::NewApiKeysDAO(*db_)->Create(api_key).ok());
  const std::unique_ptr<user::v1::User::Stub> stub = user::v1::User::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  auto context = [&api_key] {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx->AddMetadata("authorization", "Bearer " + api_key.key);
    return ctx;
  };

  user::v1::CreateChassisRequest create;
  create.mutable_chassis()->set_name("rack-1");
  create.mutable_chassis()->set_type(redfish::v1::CT_Rack);
  user::v1::CreateChassisResponse created;
  ::grpc::Status status = stub->CreateChassis(context().get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message() << api.Stderr();
  EXPECT_EQ(created.chassis().owner_user_id(), kAdminUserID);

  user::v1::FindChassisRequest find;
  find.set_id(created.chassis().id());
  user::v1::FindChassisResponse found;
  status = stub->FindChassis(context().get(), find, &found);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(found.chassis().name(), "rack-1");

  user::v1::FindServiceInstancesResponse instances;
  status = stub->FindServiceInstances(context().get(), user::v1::FindServiceInstancesRequest(),
                                      &instances);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(instances.service_instances_size(), 0);

  api.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(api.WaitForExit(), 0));
}

// The REST endpoint on the plain port (HTTP/1.1 and cleartext HTTP/2) and on the TLS port.
TEST_F(ServingTest, ServesTheRestEndpointOnThePlainAndTlsPorts) {
  const std::string dir =
      ::testing::TempDir() + "/rest_tls_" + vornal::testing::UniqueDatabaseName();
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string crt = dir + "/server.crt";
  const std::string key = dir + "/server.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -subj /CN=localhost -days 1 -keyout " +
                         key + " -out " + crt + " 2>/dev/null")
                            .c_str()),
            0);
  ApiProcess api({"--tls-crt=" + crt, "--tls-key=" + key, "--tls-port=0"},
                 Env("rest-admin-password"));
  const std::optional<std::string> line =
      api.WaitForLine("Listening for REST via http2+tls on port ");
  ASSERT_TRUE(line.has_value()) << api.Stderr();
  const int tls_port = std::atoi(line->substr(line->find("on port ") + 8).c_str());
  const int port = api.ListeningPort();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();

  struct Case {
    std::string name, args, url, want;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(port);
  const std::string tls = "https://127.0.0.1:" + std::to_string(tls_port);
  const std::vector<Case> cases = {
      {"HTTP/1.1", "--http1.1", plain + "/v1/health", "1.1 200 0"},
      {"cleartext HTTP/2", "--http2-prior-knowledge", plain + "/v1/health", "2 200 0"},
      {"TLS", "--http2", tls + "/v1/health", "2 200 0"},
      {"no credentials", "--http1.1", plain + "/v1/chasses", "1.1 403 10"},
      {"administrator", "--http1.1 -u admin:rest-admin-password", plain + "/v1/chasses",
       "1.1 200 15"},
      {"Redfish service root", "--http1.1", plain + "/redfish/v1/", "1.1 200 555"},
      {"Redfish service root over TLS", "--http2", tls + "/redfish/v1/", "2 200 555"},
      {"Redfish without the slash", "--http1.1", plain + "/redfish/v1", "1.1 404 19"},
      // The facade does not exempt the unconfirmed administrator.
      {"Redfish administrator", "--http1.1 -u admin:rest-admin-password", tls + "/redfish",
       "1.1 403 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command =
        "curl -sk --max-time 10 -o /dev/null -w '%{http_version} "
        "%{http_code} %{size_download}' " +
        c.args + " " + c.url;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char answer[64] = {};
    const size_t n = fread(answer, 1, sizeof(answer) - 1, pipe);
    pclose(pipe);
    EXPECT_EQ(std::string(answer, n), c.want);
  }
  // redfishtool reads the service root over TLS.
  const std::string redfishtool =
      "redfishtool -r 127.0.0.1:" + std::to_string(tls_port) + " -S Always root >/dev/null 2>&1";
  EXPECT_EQ(std::system(redfishtool.c_str()), 0);
}

}  // namespace
}  // namespace vornal::app

namespace vornal::app {
namespace {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long ProcStatusKib(pid_t pid, const std::string& field) {
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), status) != nullptr) {
    if (std::string(line).rfind(field + ":", 0) == 0) kib = atol(line + field.size() + 1);
  }
  fclose(status);
  return kib;
}

TEST_F(ServingTest, AFileSizeCapOutsideItsRangeEndsTheStart) {
  for (const char* mib : {"0", "4097"}) {
    SCOPED_TRACE(mib);
    ApiProcess api({"--max-file-size-mib", mib}, Env("first-password"));
    ASSERT_TRUE(ExitedWith(api.WaitForExit(), 1)) << api.Stderr();
    EXPECT_THAT(api.Stderr(), HasSubstr("level=fatal msg=\"The largest file size must be 1 to "
                                        "4096 MiB\" max-file-size-mib="));
  }
}

// An upload is gathered into one buffer: a 256 MiB upload raises the process's peak memory by
// well under three times its size.
TEST_F(ServingTest, AnUploadIsHeldAboutOnce) {
  constexpr std::size_t kFileBytes = 256 << 20;
  constexpr std::size_t kChunkBytes = 3 << 20;
  ApiProcess api({}, Env("first-password"));
  const int port = api.ListeningPort();
  ASSERT_GT(port, 0) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  model::ApiKey api_key;
  api_key.created_by_user_id = kAdminUserID;
  ASSERT_TRUE(mongo::NewApiKeysDAO(*db_)->Create(api_key).ok());
  const std::unique_ptr<user::v1::User::Stub> stub = user::v1::User::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  // Warm the call path before measuring the idle size.
  ASSERT_TRUE(CallNoop(*stub, ("Bearer " + api_key.key).c_str()).ok());
  const long idle_kib = ProcStatusKib(api.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);

  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  ctx.AddMetadata("authorization", "Bearer " + api_key.key);
  user::v1::CreateFileResponse response;
  std::unique_ptr<::grpc::ClientWriter<user::v1::CreateFileRequest>> writer =
      stub->CreateFile(&ctx, &response);
  std::string chunk(kChunkBytes, '\0');
  for (std::size_t offset = 0; offset < kFileBytes; offset += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, kFileBytes - offset);
    for (std::size_t i = 0; i < n; i += 4096) chunk[i] = static_cast<char>((offset + i) / 4096);
    user::v1::CreateFileRequest message;
    message.set_chunk(chunk.data(), n);
    if (offset + n == kFileBytes) message.mutable_file_info()->set_filename("big.bin");
    ASSERT_TRUE(writer->Write(message));
  }
  writer->WritesDone();
  const ::grpc::Status status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.file_info().size(), kFileBytes);
  const long peak_kib = ProcStatusKib(api.pid(), "VmHWM");
  EXPECT_LT(peak_kib, idle_kib + 3 * static_cast<long>(kFileBytes / 1024))
      << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";

  api.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(api.WaitForExit(), 0));
}

// A connection to 127.0.0.1:`port` that has had one keep-alive request answered (so the server
// accepted it and holds it) and has begun its next request (so it is not idle, and the server
// does not close it to make room), or -1.
int HeldConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string head = "GET /api/v1/labels HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char answer[256];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()) ||
      ::recv(fd, answer, sizeof(answer), 0) <= 0) {
    ::close(fd);
    return -1;
  }
  const std::string begun = "GET /api/v1/labels HTTP/1.1\r\n";
  if (::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(begun.size())) {
    ::close(fd);
    return -1;
  }
  // The server reads the begun head long before the next connection comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fd;
}

// The status of GET /v1/health on `port`, "000" when no answer came within two seconds.
std::string HealthStatus(int port) {
  const std::string command =
      "curl -s --max-time 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
      std::to_string(port) + "/v1/health";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char answer[16] = {};
  const size_t n = fread(answer, 1, sizeof(answer) - 1, pipe);
  pclose(pipe);
  return std::string(answer, n);
}

// The cap on connections is the process's: a connection held on the Prometheus port counts
// against the main port's too. Each listener's waiting accept holds a unit of the cap (the
// descriptor it is about to make), so with a cap of 3 one connection on each port fills it:
// the main port's next connection waits until the Prometheus one ends. With a cap per listener
// the main port would still accept.
TEST_F(ServingTest, ConnectionsOnEveryPortShareOneCap) {
  ApiProcess api({"--max-connections", "3", "--head-timeout-secs", "60"}, Env("first-password"));
  const std::optional<std::string> line =
      api.WaitForLine("Listening for Prometheus via http on port ");
  ASSERT_TRUE(line.has_value()) << api.Stderr();
  const int prometheus_port = std::atoi(line->substr(line->find("on port ") + 8).c_str());
  const int port = api.ListeningPort();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();

  const int on_prometheus = HeldConnection(prometheus_port);
  ASSERT_GE(on_prometheus, 0);
  const int on_main = HeldConnection(port);
  ASSERT_GE(on_main, 0);
  EXPECT_EQ(HealthStatus(port), "000") << "the main port accepted past the process's cap";
  ::close(on_prometheus);
  std::string status;
  for (int i = 0; i < 20 && status != "200"; ++i) status = HealthStatus(port);
  EXPECT_EQ(status, "200") << "a Prometheus connection ended: the main port accepts again";
  ::close(on_main);
}

}  // namespace
}  // namespace vornal::app
