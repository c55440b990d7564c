/*
 * Starts the REST and Redfish endpoints in the test process and talks to them through the curl
 * command, so that a test sees what a real client gets over HTTP. RestServer's constructors end in
 * one that mounts both endpoints on one router and hands it to a LoopbackServer; Call builds the
 * curl arguments, and Curl runs them through the shell and parses the printed heads into an
 * Answer. BinaryStores and OwnRedis stand apart: one connects to the test servers, the other
 * spawns a redis-server.
 */
#include "tests/rest/rest_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/api/restendpoint/oauth_github.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/stores/files_store.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "gtest/gtest.h"
#include "internal/http/listener.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "tests/fixtures/servers.h"

extern char** environ;

namespace vornal::resttest {

// Members initialise in declaration order, so mongo_url and registry exist before db uses them,
// and db and redis before stores is built over both.
BinaryStores::BinaryStores()
    : mongo_url(testing::MongoUrlForTest()),
      db(*mongo::ConnectMongoDatabase(*mongo::ParseMongoUrl(mongo_url), registry)),
      redis(*redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl()))),
      stores(app::NewStores(*db, *redis, 2, std::uint64_t{1} << 30)) {}

// Spawns redis-server on a free loopback port, then polls it with INFO until it answers: at most
// 200 tries, 25 ms apart, so about 5 s of waiting. Only a client whose INFO succeeded is kept.
OwnRedis::OwnRedis() : port_(testing::FreeLoopbackPort()) {
  const std::string port = std::to_string(port_);
  std::vector<std::string> args = {"redis-server", "--port", port, "--bind",
                                   "127.0.0.1",    "--save", ""};
  // argv points into the strings of args, so args must not change before the spawn; the closing
  // null pointer is how posix_spawnp finds the end.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ), 0);
  redis::ClientOptions options = redis::ParseRedisUrl(Url()).value();
  for (int i = 0; i < 200 && client_ == nullptr; ++i) {
    absl::StatusOr<std::unique_ptr<redis::Client>> client = redis::Client::Create(options);
    if (client.ok() && (*client)->Info("server").ok()) {
      client_ = *std::move(client);
    } else {
      absl::SleepFor(absl::Milliseconds(25));  // redis-server is still starting
    }
  }
}

std::string OwnRedis::Url() const { return absl::StrCat("redis://127.0.0.1:", port_); }

// SIGKILL also ends a process paused with SIGSTOP, and waitpid reaps it so that no zombie stays.
// Setting pid_ to 0 makes a second call, such as the destructor's, a no-op; kill with pid 0 would
// signal the test's own process group.
void OwnRedis::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}
namespace {

// Makes one shell word of the text: inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and reopens. it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

}  // namespace

// Output without a head, as when the connection is refused, gives status 0 and the whole text,
// curl's error message included, as the body. curl's exit status is not looked at.
Answer Curl(const std::string& url, const std::vector<std::string>& args, const std::string& body,
            bool send_body) {
  std::string command = "curl -sS -k -i --max-time 20 --path-as-is";
  std::string body_file;
  // The body travels in a file: it may be larger than a command line allows, and --data-binary
  // sends its bytes unchanged, newlines included.
  if (send_body) {
    body_file = absl::StrCat(::testing::TempDir(), "/rest_body_", testing::RedisKeyPrefix());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(body_file, std::ios::binary) << body;
    absl::StrAppend(&command, " --data-binary @", Quote(body_file));
  }
  for (const std::string& arg : args) absl::StrAppend(&command, " ", arg);
  absl::StrAppend(&command, " ", Quote(url), " 2>&1");
  const std::string out = RunCommand(command);
  if (!body_file.empty()) std::remove(body_file.c_str());

  Answer answer;
  size_t pos = 0;
  // Interim answers (100 Continue) come first; the last head is the answer's.
  while (true) {
    const size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      answer.body = out;
      return answer;
    }
    std::vector<std::string> lines = absl::StrSplit(out.substr(pos, end - pos), "\r\n");
    pos = end + 4;
    std::vector<std::string> status_words = absl::StrSplit(lines[0], ' ');
    if (status_words.size() < 2 || !absl::SimpleAtoi(status_words[1], &answer.status)) {
      answer.body = out;
      return answer;
    }
    // pos is already past this head, so the loop goes on to the next one: a 100 followed by a 201
    // ends with status 201.
    if (answer.status == 100) continue;
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      answer.headers.emplace(absl::AsciiStrToLower(lines[i].substr(0, colon)),
                             std::string(absl::StripAsciiWhitespace(lines[i].substr(colon + 1))));
    }
    break;
  }
  answer.body = out.substr(pos);
  return answer;
}

LoopbackServer::LoopbackServer(http::Router& router, http::RequestPrefetch prefetch) {
  http::HttpServer::Options options;
  options.prefetch = std::move(prefetch);
  options.non_blocking_route = router.AsNonBlockingRoute();
  options.long_lived_route = router.AsLongLivedRoute();
  server_ = std::make_unique<http::HttpServer>(router.AsHandler(), pool_, options);
  // Port 0 leaves the choice of port to the system. The number must be read before the listener is
  // moved into Serve, as Url needs it later.
  absl::StatusOr<std::unique_ptr<http::Listener>> listener = http::newListener(0);
  if (!listener.ok()) throw std::runtime_error(listener.status().ToString());
  port_ = (*listener)->Port();
  if (!server_->Serve(*std::move(listener)).ok()) throw std::runtime_error("cannot serve");
}

// Allows 5 s for the shutdown. pool_ is declared before server_, so the pool outlives the server
// that uses it.
LoopbackServer::~LoopbackServer() { (void)server_->Shutdown(absl::Now() + absl::Seconds(5)); }

std::string LoopbackServer::Url(const std::string& path) const {
  return absl::StrCat("http://127.0.0.1:", port_, path);
}

RestServer::RestServer(testing::UserServiceFixture& users)
    : RestServer(users, users.redis(), users.db()) {}

RestServer::RestServer(testing::UserServiceFixture& users, redis::Client& redis,
                       const mongo::Database& db)
    : RestServer(users, redis, db, nullptr) {}

RestServer::RestServer(testing::UserServiceFixture& users, dao::MetricsDAO* metrics)
    : RestServer(users, users.redis(), users.db(), metrics) {}

RestServer::RestServer(testing::UserServiceFixture& users, const RestServerOverrides& overrides)
    : RestServer(users, users.redis(), users.db(), nullptr, overrides) {}

// Both endpoints register on router_ before the server is made from it. server_ is the last
// member, so it is destroyed first and shuts down while the router and the endpoints still exist.
RestServer::RestServer(testing::UserServiceFixture& users, redis::Client& redis,
                       const mongo::Database& db, dao::MetricsDAO* metrics,
                       const RestServerOverrides& overrides)
    : users_(users) {
  app::Stores& stores = users.stores();
  // The gate reads the fixture's own stores: an overridden users or tokens store reaches the
  // endpoint but not the authorization check.
  const restendpoint::AuthorizationMiddleware gate(*stores.api_keys_dao, *stores.tokens_dao,
                                                   *stores.users_dao, kSigningKey);
  endpoint_ = restendpoint::RestEndpoint::New(
      {
          .api_keys_dao = *stores.api_keys_dao,
          .tokens_dao =
              overrides.tokens_dao != nullptr ? *overrides.tokens_dao : *stores.tokens_dao,
          .users_dao = overrides.users_dao != nullptr ? *overrides.users_dao : *stores.users_dao,
          .redis_client = redis,
          .mongo_database = db,
          .user_grpc_server = users.service(),
          .authorization = gate,
          .server_metrics = registry_,
          .agent_grpc_server = users.agent_service(),
          .state_dao = *stores.state_dao,
          .metrics_dao = metrics,
          .timers = timers_,
          .worker_pool = worker_pool_,
          .email_confirmation_tokens_dao = stores.email_confirmation_tokens_dao.get(),
          .invites_dao = stores.invites_dao.get(),
          .linked_accounts_dao = overrides.linked_accounts_dao != nullptr
                                     ? overrides.linked_accounts_dao
                                     : stores.linked_accounts_dao.get(),
          .github_web_url = overrides.github_web_url.empty() ? restendpoint::kGitHubWebUrl
                                                             : overrides.github_web_url,
          .github_api_url = overrides.github_api_url.empty() ? restendpoint::kGitHubApiUrl
                                                             : overrides.github_api_url,
          .files_dao = users.counting().files.get(),
          .max_file_bytes = dynamic_cast<mongo::MongoFilesDAO&>(*stores.files_dao).max_file_bytes(),
      },
      router_);
  redfish_ = redfishendpoint::RedfishEndpoint::New(
      redfishendpoint::AuthorizationMiddleware(*stores.api_keys_dao, *stores.tokens_dao,
                                               *stores.users_dao, kSigningKey),
      router_, users.service());
  server_ = std::make_unique<LoopbackServer>(router_, gate.Prefetch());
}

// POST, PUT and PATCH send a body even when it is empty; with another method, such as DELETE, a
// given body is not sent. Entries of extra go to the shell as they are, so callers must quote
// them.
Answer RestServer::Call(const std::string& method, const std::string& path,
                        const std::string& authorization, const std::string& body,
                        const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-X " + method};
  if (!authorization.empty()) args.push_back("-H " + Quote("Authorization: " + authorization));
  for (const std::string& arg : extra) args.push_back(arg);
  const bool send_body = method == "POST" || method == "PUT" || method == "PATCH";
  return Curl(Url(path), args, body, send_body);
}

// The counter gives each token its own id, so two tokens for one user signed in the same second
// still differ. The access token is recorded in the fixture's token store, the one the gate is
// given, for the 15 minutes its expiry claim allows; a failed write throws.
std::string RestServer::AccessToken(const std::string& user_id) {
  static int counter = 0;
  model::Token claims;
  claims.user_id = user_id;
  claims.id = absl::StrCat(testing::RedisKeyPrefix(), ++counter);
  claims.expires_at = absl::ToUnixSeconds(absl::Now() + absl::Minutes(15));
  const std::string token = model::SignToken(claims, kSigningKey).value();
  const absl::Status recorded = users_.stores().tokens_dao->CreateTokenAndRefreshToken(
      token, token + ".refresh", absl::Minutes(15), absl::Hours(1));
  if (!recorded.ok()) throw std::runtime_error(recorded.ToString());
  return token;
}

// The ASSERT macros return from this function only: after a failure the calling test goes on
// unless it checks for it.
void ImportPrometheusText(const std::string& text) {
  httpclient::Request request;
  request.method = "POST";
  request.url = *httpclient::Url::Parse(testing::VictoriaUrl() + "/api/v1/import/prometheus");
  request.body = text;
  absl::StatusOr<httpclient::Response> imported = httpclient::Client().Do(request);
  ASSERT_TRUE(imported.ok()) << imported.status();
  ASSERT_EQ(imported->status_code, 204) << imported->body;
  httpclient::Request flush;
  flush.url = *httpclient::Url::Parse(testing::VictoriaUrl() + "/internal/force_flush");
  absl::StatusOr<httpclient::Response> flushed = httpclient::Client().Do(flush);
  ASSERT_TRUE(flushed.ok()) << flushed.status();
}

nlohmann::json BodyJson(const Answer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

// A record without an id gives an empty string, which keeps positions aligned with the list; a
// record that is not an object makes value() throw.
std::vector<std::string> RecordIds(const nlohmann::json& list) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const nlohmann::json& record : list) ids.push_back(record.value("id", ""));
  return ids;
}

}  // namespace vornal::resttest
