// API keys, SSH keys, teams, groups and invites: validation, access rules and operations,
// in process and over grpc++.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/ssh_keys_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using usergrpcserver::UserGrpcServer;

// The tests drive a UserGrpcServer mostly by direct member calls made as a given user, and in a
// few places through a client stub that sends an API key. Each test starts with three users,
// builds its records through the service, and then checks both the answers and what the stores
// hold, because a refused call must also leave no trace. Steps inside a test build on each other:
// a team handed over or a key deleted in one step is the starting point of the next. SSH key
// expectations come from the real ssh-keygen program, so the service's parsing and fingerprints
// are compared with an independent result.
struct KeygenKey {
  std::string line;         // "<type> <base64> <comment>"
  std::string fingerprint;  // ssh-keygen's MD5 fingerprint
};

// Returns only what the command wrote to standard output. The exit status isn't passed on, so a
// command that fails or can't start shows up as empty or short output.
std::string IdentityShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command to end, so the files ssh-keygen writes are complete when this
  // returns. Keygen relies on that when it opens the .pub file.
  pclose(pipe);
  return out;
}

// A fresh key pair made by ssh-keygen, with its fingerprint as ssh-keygen reports it.
KeygenKey Keygen(const std::string& type, const std::string& comment) {
  // Numbers the files key1, key2 and so on within the process, while the process id in the
  // directory name keeps test processes running side by side apart.
  static int count = 0;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / absl::StrCat("identity_test_", getpid());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / absl::StrCat("key", ++count)).string();
  // Nothing may prompt: -N '' gives an empty passphrase and standard input is /dev/null. The size
  // option is added for rsa only. The comment sits inside single quotes, so callers must pass one
  // without a single quote.
  IdentityShell(absl::StrCat("ssh-keygen -q -N '' -t ", type, type == "rsa" ? " -b 2048" : "",
                             " -C '", comment, "' -f ", file, " </dev/null"));
  std::ifstream in(file + ".pub");
  std::stringstream text;
  text << in.rdbuf();
  KeygenKey key;
  // The .pub file ends in a newline. Without it the line ends in the comment and can be joined
  // with other lines or split on blanks.
  key.line = std::string(absl::StripTrailingAsciiWhitespace(text.str()));
  // The output looks like "256 MD5:aa:bb:... me@laptop (ED25519)", so the second word holds the
  // fingerprint. Splitting empty output gives one empty word, and the fingerprint then stays
  // empty.
  const std::vector<std::string> words =
      absl::StrSplit(IdentityShell("ssh-keygen -E md5 -lf " + file + ".pub"), ' ');
  if (words.size() > 1) key.fingerprint = std::string(absl::StripPrefix(words[1], "MD5:"));
  // Removes the private key as well as the public one. The next call creates the directory again,
  // and the counter goes on from where it was.
  std::filesystem::remove_all(dir);
  return key;
}

// GoogleTest builds a new fixture object for each test, so the service, its stores and the three
// users start afresh and no test sees another's records.
class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() : a_(f_.NewUser("alice")), b_(f_.NewUser("bob")), c_(f_.NewUser("carol")) {}

  // Runs one service method in process as the given user. Both type parameters are deduced from
  // the method pointer, so the request passed must be exactly the type that method takes. The
  // caller is a user id such as a_.id, whereas the stub calls authenticate with a_.key.
  template <typename Response, typename Request>
  absl::StatusOr<Response> Call(
      absl::StatusOr<Response> (UserGrpcServer::*method)(grpc::CallContext&, const Request&),
      const std::string& caller, const Request& request) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return (f_.service().*method)(ctx, request);
  }

  // The request type can't be deduced from an id, so it has to be named at the call, as in
  // WithId<user::v1::FindTeamRequest>(id).
  template <typename Request>
  static Request WithId(const std::string& id) {
    Request request;
    request.set_id(id);
    return request;
  }

  // Creates a team with the caller as owner. A failure is recorded with EXPECT, since ASSERT can't
  // be used in a function that returns a value, and the test then goes on with a default Team
  // whose id is empty.
  user::v1::Team TeamOf(const std::string& caller, const std::string& name,
                        const std::vector<std::string>& members) {
    user::v1::CreateTeamRequest request;
    request.mutable_team()->set_name(name);
    for (const std::string& m : members) request.mutable_team()->add_member_user_ids(m);
    absl::StatusOr<user::v1::CreateTeamResponse> created =
        Call(&UserGrpcServer::CreateTeam, caller, request);
    EXPECT_TRUE(created.ok()) << created.status();
    return created.ok() ? created->team() : user::v1::Team();
  }

  user::v1::Group GroupOf(const std::string& caller, const std::string& name,
                          const std::string& parent = "") {
    user::v1::CreateGroupRequest request;
    request.mutable_group()->set_name(name);
    // Without a parent the field stays unset rather than being sent as an empty id.
    if (!parent.empty()) request.mutable_group()->set_parent_group_id(parent);
    absl::StatusOr<user::v1::CreateGroupResponse> created =
        Call(&UserGrpcServer::CreateGroup, caller, request);
    EXPECT_TRUE(created.ok()) << created.status();
    return created.ok() ? created->group() : user::v1::Group();
  }

  // Reads the team ids from the user record in the store. Membership is kept on both sides, in the
  // team's member list and here, so the tests use this to see that the service updated the second
  // side too. The user must exist, as the result is dereferenced unchecked.
  std::vector<std::string> UserTeams(const std::string& user) {
    const model::User record = *f_.stores().users_dao->FindByID(user);
    return std::vector<std::string>(record.team_ids.begin(), record.team_ids.end());
  }
  std::vector<std::string> UserGroups(const std::string& user) {
    const model::User record = *f_.stores().users_dao->FindByID(user);
    return std::vector<std::string>(record.group_ids.begin(), record.group_ids.end());
  }

  // Must stay declared ahead of the users: members are initialised in declaration order, and the
  // three below are made by calling NewUser on it.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult a_;
  const testing::UserServiceFixture::NewUserResult b_;
  const testing::UserServiceFixture::NewUserResult c_;
};

TEST_F(IdentityTest, ApiKeys) {
  // Capturing starts before the create, so the checks further down cover all that the create logs.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  user::v1::CreateApiKeyRequest create;
  // The request claims a secret and a creator of its own. Both must be replaced: the secret by a
  // generated one, the creator by the calling user.
  create.mutable_api_key()->set_private_key("PLANTEDKEYVALUE00000");
  create.mutable_api_key()->set_created_by_user_id(b_.id);
  create.mutable_api_key()->set_description("laptop");
  user::v1::CreateApiKeyResponse created;
  ASSERT_TRUE(f_.stub().CreateApiKey(f_.ClientContextFor(a_.key).get(), create, &created).ok());
  const user::v1::ApiKey key = created.api_key();
  // MatchesRegex has to match the whole string, so the key is exactly 20 characters from 0-9 and
  // a-v. The planted value also has 20 characters but is in upper case and can't match.
  EXPECT_THAT(key.private_key(), ::testing::MatchesRegex("[0-9a-v]{20}"));
  EXPECT_NE(key.private_key(), "PLANTEDKEYVALUE00000");
  EXPECT_EQ(key.created_by_user_id(), a_.id);
  EXPECT_TRUE(log->Contains("msg=\"CreateApiKey()\""));
  // The call itself is logged, but neither the secret the client sent nor the one generated may
  // appear in the log.
  EXPECT_FALSE(log->Contains("PLANTEDKEYVALUE00000"));
  EXPECT_FALSE(log->Contains(key.private_key()));

  // The new key authorizes, and is never answered again.
  user::v1::NoopResponse noop;
  EXPECT_TRUE(f_.stub().Noop(f_.ClientContextFor(key.private_key()).get(), {}, &noop).ok());
  absl::StatusOr<user::v1::FindApiKeyResponse> found =
      Call(&UserGrpcServer::FindApiKey, a_.id, WithId<user::v1::FindApiKeyRequest>(key.id()));
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->api_key().private_key(), "");
  EXPECT_EQ(found->api_key().description(), "laptop");

  // Bob has a key from NewUser, so the empty answer shows that the filter narrows the caller's own
  // keys and can't be used to reach someone else's.
  user::v1::FindApiKeysRequest of_b;
  of_b.mutable_filter()->set_created_by_user_id(b_.id);
  EXPECT_THAT(Call(&UserGrpcServer::FindApiKeys, a_.id, of_b)->api_keys(), IsEmpty());
  absl::StatusOr<user::v1::FindApiKeysResponse> all =
      Call(&UserGrpcServer::FindApiKeys, a_.id, user::v1::FindApiKeysRequest());
  ASSERT_TRUE(all.ok());
  // The size is asserted, not just expected, because the next line reads index 1. The new key
  // comes second, after the one the fixture made for alice.
  ASSERT_EQ(all->api_keys_size(), 2) << "the fixture's key and the new one";
  EXPECT_EQ(all->api_keys(1).id(), key.id());
  for (const user::v1::ApiKey& k : all->api_keys()) EXPECT_EQ(k.created_by_user_id(), a_.id);

  // One refused call on a key: remove picks DeleteApiKey over FindApiKey, and logged says whether
  // the refusal must leave an "Unauthorized attempt" line in the log.
  struct Case {
    std::string name;
    std::string caller;
    std::string id;
    bool remove;
    absl::StatusCode code;
    std::string text;
    bool logged;
  };
  // A find and a delete of another user's key are both refused, but with different texts, and only
  // the find is logged as an unauthorized attempt. Ids that look like query operators must be
  // taken as plain text, so they match no record.
  const Case cases[] = {
      {"another user's find", b_.id, key.id(), false, absl::StatusCode::kPermissionDenied,
       "Unauthorized attempt to access a API key", true},
      {"another user's delete", b_.id, key.id(), true, absl::StatusCode::kPermissionDenied,
       "You are not authorized to delete this record", false},
      {"find unknown", a_.id, "nosuchkeyid", false, absl::StatusCode::kNotFound, "not found",
       false},
      {"find operator text", a_.id, "{\"$ne\":null}", false, absl::StatusCode::kNotFound,
       "not found", false},
      {"delete unknown", a_.id, "$where", true, absl::StatusCode::kNotFound, "No such API key",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old capture is destroyed before the next one starts; plain assignment would create the
    // new one while the old one still existed. A fresh capture per case keeps a line logged by one
    // case from satisfying the next.
    log.reset();
    log = f_.CaptureLog();
    const absl::Status status = c.remove ? Call(&UserGrpcServer::DeleteApiKey, c.caller,
                                                WithId<user::v1::DeleteApiKeyRequest>(c.id))
                                               .status()
                                         : Call(&UserGrpcServer::FindApiKey, c.caller,
                                                WithId<user::v1::FindApiKeyRequest>(c.id))
                                               .status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.text);
    EXPECT_EQ(log->Contains("Unauthorized attempt"), c.logged);
    if (c.logged) {
      EXPECT_TRUE(log->Contains(absl::StrCat("user=", c.caller)));
    }
  }
  // Read from the store after all the refused deletes: the key must still be unmarked before the
  // real delete below.
  EXPECT_TRUE(f_.stores().api_keys_dao->FindByID(key.id())->deleted_at == std::nullopt);

  // A deleted key no longer authorizes, stays readable with its time, and is deleted again.
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteApiKey, a_.id, WithId<user::v1::DeleteApiKeyRequest>(key.id()))
          .ok());
  // The leading :: is needed because grpc inside this namespace means the project's own namespace,
  // the one holding CallContext.
  EXPECT_EQ(f_.stub().Noop(f_.ClientContextFor(key.private_key()).get(), {}, &noop).error_code(),
            ::grpc::StatusCode::UNAUTHENTICATED);
  found = Call(&UserGrpcServer::FindApiKey, a_.id, WithId<user::v1::FindApiKeyRequest>(key.id()));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->api_key().has_deleted_at());
  const auto first_deleted = found->api_key().deleted_at();
  // The list leaves deleted keys out, so of the two keys only the fixture's remains, although a
  // find by id still answers the deleted one.
  EXPECT_EQ(
      Call(&UserGrpcServer::FindApiKeys, a_.id, user::v1::FindApiKeysRequest())->api_keys_size(),
      1);
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteApiKey, a_.id, WithId<user::v1::DeleteApiKeyRequest>(key.id()))
          .ok());
  // Held as a copy, since the response it is read from is a temporary that is gone after this
  // statement.
  const auto second_deleted =
      Call(&UserGrpcServer::FindApiKey, a_.id, WithId<user::v1::FindApiKeyRequest>(key.id()))
          ->api_key()
          .deleted_at();
  // Compares seconds first and nanos only when the seconds are equal: 11 s 100 ns is later than 10
  // s 900 ns although its nanos are smaller. The second delete must write a strictly later time,
  // so keeping the first one would fail.
  EXPECT_TRUE(second_deleted.seconds() > first_deleted.seconds() ||
              (second_deleted.seconds() == first_deleted.seconds() &&
               second_deleted.nanos() > first_deleted.nanos()));
}

// Calls the validator directly, with no caller involved. It takes the key by reference and fills
// in name and fingerprint, so each case checks the findings as well as the changed key.
TEST_F(IdentityTest, ValidateSshKey) {
  const KeygenKey ed = Keygen("ed25519", "me@laptop");
  const std::vector<std::string> words = absl::StrSplit(ed.line, ' ');
  const std::string bare = words[0] + " " + words[1];
  // A key of another type, so that the case with two keys in one text shows which line was taken.
  const KeygenKey second = Keygen("ecdsa", "second");
  struct Case {
    std::string name;
    std::string public_key;
    std::string given_name;
    std::string given_fingerprint;
    std::string errors;  // joined details; empty when valid
    std::string want_name;
    // Left empty where no key can be parsed; the fingerprint is then not compared.
    std::string want_fingerprint;
  };
  // The name comes from the request if given, otherwise from the key's comment. The blanks inside
  // the quoted command option must not end the options field. With several lines, blank, comment
  // and unparsable ones are passed over and the first key that parses counts, which is second and
  // not ed. A parse failure doesn't hide the missing name: both findings are reported.
  const Case cases[] = {
      {"comment becomes the name", ed.line, "", "", "", "me@laptop", ed.fingerprint},
      {"no comment and no name", bare, "", "", "A name is required", "", ed.fingerprint},
      {"given name wins", ed.line, "work", "", "", "work", ed.fingerprint},
      {"options with a quoted blank", "command=\"echo a b\",no-pty " + ed.line, "", "", "",
       "me@laptop", ed.fingerprint},
      {"skipped lines, then two keys",
       "\n  \n# comment\nssh-ed25519 AAAAgarbage x\n" + second.line + "\n" + ed.line, "", "", "",
       "second", second.fingerprint},
      {"empty", "", "", "", "A public key is required; A name is required", "", ""},
      {"garbage", "certainly not a key", "", "",
       "Failed parsing provided public key; A name is required", "", ""},
      {"request fingerprint replaced", ed.line, "", "00:11", "", "me@laptop", ed.fingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::SshKey key;
    key.public_key = c.public_key;
    key.name = c.given_name;
    key.fingerprint = c.given_fingerprint;
    usergrpcserver::ValidationResult result = f_.service().ValidateSshKey(key);
    // An invalid key is still an ok result, with its faults in the list. A failed status would
    // mean that validation itself could not be carried out.
    ASSERT_TRUE(result.ok());
    std::vector<std::string> details;
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
    // Joining keeps the order of the findings, so the order is part of what is checked.
    EXPECT_EQ(absl::StrJoin(details, "; "), c.errors);
    EXPECT_EQ(key.name, c.want_name);
    if (!c.want_fingerprint.empty()) {
      EXPECT_EQ(key.fingerprint, c.want_fingerprint);
    }
    EXPECT_EQ(key.public_key, c.public_key) << "stored as received";
  }
  for (const std::string type : {"rsa", "ed25519", "ecdsa"}) {
    SCOPED_TRACE(type);
    const KeygenKey generated = Keygen(type, "k");
    model::SshKey key;
    key.public_key = generated.line;
    ASSERT_TRUE(f_.service().ValidateSshKey(key)->empty());
    // An MD5 digest has 16 bytes: 32 hex digits plus 15 colons between the pairs make 47
    // characters, so the "MD5:" prefix must not be included.
    EXPECT_EQ(key.fingerprint.size(), 47u);
    EXPECT_EQ(key.fingerprint, generated.fingerprint);
  }
}

// Follows one key from creation through refused access to deletion. The request has no name, so
// the name in the answer must come from the key's comment.
TEST_F(IdentityTest, SshKeys) {
  const KeygenKey ed = Keygen("ed25519", "me@laptop");
  user::v1::CreateSshKeyRequest create;
  create.mutable_ssh_key()->set_public_key(ed.line);
  user::v1::CreateSshKeyResponse created;
  ASSERT_TRUE(f_.stub().CreateSshKey(f_.ClientContextFor(a_.key).get(), create, &created).ok());
  EXPECT_EQ(created.ssh_key().name(), "me@laptop");
  EXPECT_EQ(created.ssh_key().fingerprint(), ed.fingerprint);
  EXPECT_EQ(created.ssh_key().created_by_user_id(), a_.id);
  const std::string id = created.ssh_key().id();

  // The same key again, under another comment or by another user: the store refuses it.
  const std::vector<std::string> words = absl::StrSplit(ed.line, ' ');
  user::v1::CreateSshKeyRequest again;
  // Same type and base64 part with another comment. The fingerprint is computed from the key data
  // alone, so it equals that of the stored key.
  again.mutable_ssh_key()->set_public_key(words[0] + " " + words[1] + " other");
  absl::StatusOr<user::v1::CreateSshKeyResponse> duplicate =
      Call(&UserGrpcServer::CreateSshKey, b_.id, again);
  EXPECT_EQ(duplicate.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(duplicate.status().message()), HasSubstr("duplicate key"));

  // Started after the refused create, so the line with bob's id can't come from that call.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  EXPECT_EQ(Call(&UserGrpcServer::FindSshKey, b_.id, WithId<user::v1::FindSshKeyRequest>(id))
                .status()
                .message(),
            "Unauthorized attempt to access a sshKey");
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", b_.id)));
  EXPECT_EQ(Call(&UserGrpcServer::DeleteSshKey, b_.id, WithId<user::v1::DeleteSshKeyRequest>(id))
                .status()
                .message(),
            "You are not authorized to delete this record");
  EXPECT_EQ(
      Call(&UserGrpcServer::DeleteSshKey, a_.id, WithId<user::v1::DeleteSshKeyRequest>("nosuch"))
          .status()
          .message(),
      "No such ssh Key");
  // The record is never set in this request. Create joins both findings with "; " into one status
  // message.
  user::v1::CreateSshKeyRequest empty;
  EXPECT_EQ(Call(&UserGrpcServer::CreateSshKey, a_.id, empty).status().message(),
            "A public key is required; A name is required");

  // Alice sees her key and bob sees none, which also shows that his refused duplicate was not
  // stored.
  EXPECT_EQ(
      Call(&UserGrpcServer::FindSshKeys, a_.id, user::v1::FindSshKeysRequest())->ssh_keys_size(),
      1);
  EXPECT_EQ(
      Call(&UserGrpcServer::FindSshKeys, b_.id, user::v1::FindSshKeysRequest())->ssh_keys_size(),
      0);
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteSshKey, a_.id, WithId<user::v1::DeleteSshKeyRequest>(id)).ok());
  // Deleting marks the record with a time instead of removing it: find still answers it, while the
  // list below leaves it out.
  EXPECT_TRUE(Call(&UserGrpcServer::FindSshKey, a_.id, WithId<user::v1::FindSshKeyRequest>(id))
                  ->ssh_key()
                  .has_deleted_at());
  EXPECT_EQ(
      Call(&UserGrpcServer::FindSshKeys, a_.id, user::v1::FindSshKeysRequest())->ssh_keys_size(),
      0);
  // A deleted key still holds its fingerprint.
  EXPECT_EQ(Call(&UserGrpcServer::CreateSshKey, a_.id, create).status().code(),
            absl::StatusCode::kInternal);
}

TEST_F(IdentityTest, Teams) {
  // The caller owns the team and ends its member list, whatever the request says.
  user::v1::CreateTeamRequest create;
  create.mutable_team()->set_name("ops");
  create.mutable_team()->set_owner_user_id(b_.id);
  create.mutable_team()->add_member_user_ids(b_.id);
  absl::StatusOr<user::v1::CreateTeamResponse> created =
      Call(&UserGrpcServer::CreateTeam, a_.id, create);
  ASSERT_TRUE(created.ok()) << created.status();
  user::v1::Team team = created->team();
  EXPECT_EQ(team.owner_user_id(), a_.id);
  // Bob was asked for and comes first; the caller was missing from the list and is appended.
  EXPECT_THAT(Ids(team.member_user_ids()), ElementsAre(b_.id, a_.id));
  EXPECT_THAT(UserTeams(b_.id), ElementsAre(team.id()));

  struct Case {
    std::string name;
    user::v1::Team team;
    bool update;
    std::string caller;
    absl::StatusCode code;
    std::string text;
  };
  // The same unknown member twice must give two findings, one per entry of the list, along with
  // the missing name.
  user::v1::Team unnamed;
  unnamed.add_member_user_ids("ghost");
  unnamed.add_member_user_ids("ghost");
  // An empty owner breaks two rules at once: it isn't among the members and it names no valid
  // user.
  user::v1::Team ownerless = team;
  ownerless.clear_owner_user_id();
  // Bob is a member but not the owner. Sent by him, this update has both a validation fault and a
  // permission fault, and the answer shows which is checked first.
  user::v1::Team invalid_by_member = team;
  invalid_by_member.set_name("");
  const Case cases[] = {
      {"empty name, unknown member twice", unnamed, false, a_.id,
       absl::StatusCode::kInvalidArgument,
       "A name is required; References to member users must be valid; References to member "
       "users must be valid"},
      {"update without owner", ownerless, true, a_.id, absl::StatusCode::kInvalidArgument,
       "Team owner must also be a member; Reference to owner user must be valid"},
      {"update without a record", user::v1::Team(), true, a_.id, absl::StatusCode::kInvalidArgument,
       "A name is required; Team owner must also be a member; Reference to owner user must be "
       "valid"},
      {"member's invalid update: validation first", invalid_by_member, true, b_.id,
       absl::StatusCode::kInvalidArgument, "A name is required"},
      {"outsider's valid update", team, true, c_.id, absl::StatusCode::kPermissionDenied,
       "Unauthorized attempt to access a team"},
      {"update of an unknown team",
       [&] {
         // Only the id changes, so the record passes validation and the call gets as far as
         // looking the team up.
         user::v1::Team t = team;
         t.set_id("{\"$ne\":null}");
         return t;
       }(),
       true, a_.id, absl::StatusCode::kNotFound, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status;
    if (c.update) {
      user::v1::UpdateTeamRequest request;
      // A default Team serialises to zero bytes. Skipping the assignment then leaves the team
      // field unset, which is what the case without a record has to send.
      if (c.team.ByteSizeLong() > 0) *request.mutable_team() = c.team;
      status = Call(&UserGrpcServer::UpdateTeam, c.caller, request).status();
    } else {
      user::v1::CreateTeamRequest request;
      *request.mutable_team() = c.team;
      status = Call(&UserGrpcServer::CreateTeam, c.caller, request).status();
    }
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.text);
  }

  // Hand the team over to B and swap member... C in; A stays a member.
  user::v1::Team handover = team;
  // Alice may still send this because permission goes by the stored owner, not by the one named in
  // the request. Bob is also in the new member list, as an owner must be.
  handover.set_owner_user_id(b_.id);
  handover.clear_member_user_ids();
  handover.add_member_user_ids(b_.id);
  handover.add_member_user_ids(a_.id);
  handover.add_member_user_ids(c_.id);
  user::v1::UpdateTeamRequest update;
  *update.mutable_team() = handover;
  ASSERT_TRUE(Call(&UserGrpcServer::UpdateTeam, a_.id, update).ok());
  EXPECT_THAT(UserTeams(c_.id), ElementsAre(team.id()));
  // As a plain member alice can still read the team, though she can no longer change it.
  EXPECT_TRUE(
      Call(&UserGrpcServer::FindTeam, a_.id, WithId<user::v1::FindTeamRequest>(team.id())).ok());
  // The very same request succeeded a moment ago. It is refused now because the stored owner has
  // become bob.
  EXPECT_EQ(Call(&UserGrpcServer::UpdateTeam, a_.id, update).status().code(),
            absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(Call(&UserGrpcServer::DeleteTeam, a_.id, WithId<user::v1::DeleteTeamRequest>(team.id()))
                .status()
                .message(),
            "You are not authorized to delete this record");
  // B drops C again: C's user record loses the team.
  update.mutable_team()->clear_member_user_ids();
  update.mutable_team()->add_member_user_ids(b_.id);
  update.mutable_team()->add_member_user_ids(a_.id);
  ASSERT_TRUE(Call(&UserGrpcServer::UpdateTeam, b_.id, update).ok());
  EXPECT_THAT(UserTeams(c_.id), IsEmpty());

  // Lists hold the caller's teams only.
  const user::v1::Team own = TeamOf(c_.id, "c's own", {});
  EXPECT_THAT(IdsOf(Call(&UserGrpcServer::FindTeams, c_.id, user::v1::FindTeamsRequest())->teams()),
              ElementsAre(own.id()));
  // Alice no longer owns this team but is still a member, so the list goes by membership and not
  // by ownership.
  EXPECT_THAT(IdsOf(Call(&UserGrpcServer::FindTeams, a_.id, user::v1::FindTeamsRequest())->teams()),
              ElementsAre(team.id()));

  // The owner's delete hands the team's records to the owner as user; the deleted team is
  // still found by owner and member, and out of the lists.
  const model::Facility facility = PutFacility(f_, "site", "", "", "", team.id());
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteTeam, b_.id, WithId<user::v1::DeleteTeamRequest>(team.id()))
          .ok());
  EXPECT_EQ(f_.stores().facilities_dao->FindByID(facility.id)->owner_user_id, b_.id);
  for (const std::string& who : {b_.id, a_.id}) {
    absl::StatusOr<user::v1::FindTeamResponse> found =
        Call(&UserGrpcServer::FindTeam, who, WithId<user::v1::FindTeamRequest>(team.id()));
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_TRUE(found->team().has_deleted_at());
  }
  EXPECT_THAT(Call(&UserGrpcServer::FindTeams, a_.id, user::v1::FindTeamsRequest())->teams(),
              IsEmpty());
  EXPECT_EQ(Call(&UserGrpcServer::DeleteTeam, b_.id, WithId<user::v1::DeleteTeamRequest>("nosuch"))
                .status()
                .message(),
            "No such team");
}

TEST_F(IdentityTest, TeamValidationLooksEachMemberUpOnce) {
  model::Team team;
  team.name = "big";
  team.owner_user_id = a_.id;
  team.member_user_ids.push_back(a_.id);
  // Even positions hold bob and odd ones an unknown id, giving 1000 of each beside alice, or 2001
  // entries in all.
  for (int i = 0; i < 2000; ++i) team.member_user_ids.push_back(i % 2 == 0 ? b_.id : "ghost");
  // Creating the users has already reached the stores, so the counters are cleared right before
  // the measured call.
  f_.counting().ResetCounts();
  usergrpcserver::ValidationResult result = f_.service().ValidateTeam(team);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->size(), 1000u) << "one finding per unknown member";
  // 2001 member entries plus one lookup of the owner make 2002. Repeated ids are looked up again
  // for each entry, and the equal total below shows that no other store call is made.
  EXPECT_EQ(f_.counting().users->Count("FindByID"), 2002);
  EXPECT_EQ(f_.counting().Total(), 2002);
}

// Covers the limits on parent and child links, then how a delete treats the groups and users
// linked to the deleted group.
TEST_F(IdentityTest, Groups) {
  const user::v1::Group parent = GroupOf(a_.id, "parent");
  const user::v1::Group bs = GroupOf(b_.id, "b's");
  // These update requests start as copies of the stored group with one thing changed, so each
  // expected text can only come from that change.
  user::v1::Group self_child = parent;
  self_child.add_child_group_ids(parent.id());
  user::v1::Group self_parent = parent;
  self_parent.set_parent_group_id(parent.id());
  user::v1::Group ownerless = parent;
  ownerless.clear_owner_user_id();
  user::v1::Group unknown_parent;
  unknown_parent.set_name("x");
  unknown_parent.set_parent_group_id("nosuchgroup");
  // Bob's group does exist, so the reference is valid and what refuses the create is the caller's
  // lack of rights to that parent.
  user::v1::Group under_b;
  under_b.set_name("under b");
  under_b.set_parent_group_id(bs.id());
  struct Case {
    std::string name;
    user::v1::Group group;
    bool update;
    absl::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"own id among children", self_child, true, absl::StatusCode::kInvalidArgument,
       "A group may not contain itself"},
      {"own id as parent", self_parent, true, absl::StatusCode::kInvalidArgument,
       "A group may not contain itself"},
      {"unknown parent", unknown_parent, false, absl::StatusCode::kInvalidArgument,
       "A parent group, when referenced, must be valid"},
      {"update without owner", ownerless, true, absl::StatusCode::kInvalidArgument,
       "Group owner must also be a member"},
      {"another user's group as parent", under_b, false, absl::StatusCode::kPermissionDenied,
       "Unauthorized attempt to access a group"},
      {"create without a record", user::v1::Group(), false, absl::StatusCode::kInvalidArgument,
       "A name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status;
    if (c.update) {
      user::v1::UpdateGroupRequest request;
      *request.mutable_group() = c.group;
      status = Call(&UserGrpcServer::UpdateGroup, a_.id, request).status();
    } else {
      user::v1::CreateGroupRequest request;
      // A default Group serialises to zero bytes, so the case without a record leaves the field
      // unset instead of sending an empty group.
      if (c.group.ByteSizeLong() > 0) *request.mutable_group() = c.group;
      status = Call(&UserGrpcServer::CreateGroup, a_.id, request).status();
    }
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.text);
  }
  EXPECT_THAT(f_.stores().groups_dao->FindByID(bs.id())->child_group_ids, IsEmpty())
      << "the refused link wrote nothing";
  user::v1::FindGroupsRequest all;
  // Alice still has just the one group, so none of the refused creates stored anything for her.
  EXPECT_EQ(Call(&UserGrpcServer::FindGroups, a_.id, all)->groups_size(), 1);

  // Under an own parent: stored, and in the parent's children.
  const user::v1::Group child = GroupOf(a_.id, "child", parent.id());
  // The link is kept on both sides: the child names its parent, and the parent's stored list gains
  // the child.
  EXPECT_EQ(child.parent_group_id(), parent.id());
  EXPECT_THAT(f_.stores().groups_dao->FindByID(parent.id())->child_group_ids,
              ElementsAre(child.id()));
  user::v1::FindGroupsRequest roots;
  // The text {{nil}} asks for groups without a parent. Child has one, so only parent is answered.
  roots.mutable_filter()->set_parent_group_id("{{nil}}");
  EXPECT_THAT(IdsOf(Call(&UserGrpcServer::FindGroups, a_.id, roots)->groups()),
              ElementsAre(parent.id()));

  // B's group with B's parent, listed by A's group as a child: A's delete leaves it alone.
  const user::v1::Group b_child = GroupOf(b_.id, "b's child", bs.id());
  // This copy dates from before child existed and its child list is still empty, so child has to
  // be added again here for the update to keep it.
  user::v1::Group listing = parent;
  listing.add_child_group_ids(child.id());
  listing.add_child_group_ids(b_child.id());
  listing.add_member_user_ids(c_.id);
  user::v1::UpdateGroupRequest update;
  *update.mutable_group() = listing;
  ASSERT_TRUE(Call(&UserGrpcServer::UpdateGroup, a_.id, update).ok());
  EXPECT_THAT(UserGroups(c_.id), ElementsAre(parent.id()));
  // Carol has just become a member, and membership alone doesn't allow a delete.
  EXPECT_EQ(
      Call(&UserGrpcServer::DeleteGroup, c_.id, WithId<user::v1::DeleteGroupRequest>(parent.id()))
          .status()
          .message(),
      "You are not authorized to delete this record");
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteGroup, a_.id, WithId<user::v1::DeleteGroupRequest>(parent.id()))
          .ok());
  // Child pointed at the deleted group and loses its parent. Bob's child was in the deleted
  // group's list too, but its own parent link names bob's group, so it must stay as it was.
  EXPECT_EQ(f_.stores().groups_dao->FindByID(child.id())->parent_group_id, "");
  EXPECT_EQ(f_.stores().groups_dao->FindByID(b_child.id())->parent_group_id, bs.id());
  EXPECT_THAT(UserGroups(c_.id), IsEmpty());
  EXPECT_TRUE(
      Call(&UserGrpcServer::FindGroup, a_.id, WithId<user::v1::FindGroupRequest>(parent.id()))
          ->group()
          .has_deleted_at());
  EXPECT_EQ(
      Call(&UserGrpcServer::DeleteGroup, a_.id, WithId<user::v1::DeleteGroupRequest>("nosuch"))
          .status()
          .message(),
      "No such group");
}

// Alice owns the first team and is only a member of the second. That difference decides whether
// she may invite people to a team.
TEST_F(IdentityTest, Invites) {
  const user::v1::Team own = TeamOf(a_.id, "a's", {});
  const user::v1::Team others = TeamOf(b_.id, "b's", {a_.id});
  struct Case {
    std::string name;
    std::string team;
    absl::StatusCode code;
    std::string text;
  };
  // An invite needs no team. An unknown team is answered as kInternal here, not as the kNotFound
  // that an unknown id gets in the other tests.
  const Case cases[] = {
      {"own team", own.id(), absl::StatusCode::kOk, ""},
      {"no team", "", absl::StatusCode::kOk, ""},
      {"unknown team", "nosuchteam", absl::StatusCode::kInternal, "not found"},
      {"a team the caller only belongs to", others.id(), absl::StatusCode::kPermissionDenied,
       "Unauthorized attempt to access a team"},
  };
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::CreateInviteRequest request;
    request.mutable_invite()->set_recipient_email("dora@example.com");
    // Names bob as the creator, though alice is calling. The stored invite must name the caller.
    request.mutable_invite()->set_created_by_user_id(b_.id);
    if (!c.team.empty()) request.mutable_invite()->set_team_id(c.team);
    absl::StatusOr<user::v1::CreateInviteResponse> created =
        Call(&UserGrpcServer::CreateInvite, a_.id, request);
    EXPECT_EQ(created.status().code(), c.code);
    if (!created.ok()) {
      EXPECT_EQ(created.status().message(), c.text);
      continue;
    }
    EXPECT_EQ(created->invite().created_by_user_id(), a_.id);
    // The request never sets a type, so the service must have filled it in.
    EXPECT_EQ(created->invite().type(), user::v1::IT_JoinATeam);
    stored.push_back(created->invite().id());
  }
  EXPECT_EQ(f_.stores().invites_dao->FindAllWhere({})->size(), 2u) << "refusals stored nothing";
  // Creating the invite changes no membership: the team still has alice alone.
  EXPECT_THAT(f_.stores().teams_dao->FindByID(own.id())->member_user_ids, ElementsAre(a_.id));

  user::v1::FindInvitesRequest by_email;
  by_email.mutable_filter()->set_recipient_email("dora@example.com");
  // The address matches two stored invites, but both are alice's. The filter works within the
  // caller's own invites, as it does for API keys.
  EXPECT_THAT(Call(&UserGrpcServer::FindInvites, b_.id, by_email)->invites(), IsEmpty());
  EXPECT_THAT(IdsOf(Call(&UserGrpcServer::FindInvites, a_.id, by_email)->invites()),
              ::testing::ElementsAreArray(stored));
  user::v1::FindInvitesRequest by_type;
  by_type.mutable_filter()->set_type(user::v1::IT_JoinATeam);
  EXPECT_EQ(Call(&UserGrpcServer::FindInvites, a_.id, by_type)->invites_size(), 2);
  // The store keeps the type as text without the IT_ prefix, so the enum given in the filter above
  // has to be turned into this text to match.
  EXPECT_EQ(f_.stores().invites_dao->FindByID(stored[0])->type, "JoinATeam");

  EXPECT_EQ(Call(&UserGrpcServer::FindInvite, b_.id, WithId<user::v1::FindInviteRequest>(stored[0]))
                .status()
                .message(),
            "Unauthorized attempt to access a invite");
  EXPECT_EQ(
      Call(&UserGrpcServer::DeleteInvite, b_.id, WithId<user::v1::DeleteInviteRequest>(stored[0]))
          .status()
          .message(),
      "You are not authorized to delete this record");
  EXPECT_EQ(
      Call(&UserGrpcServer::DeleteInvite, a_.id, WithId<user::v1::DeleteInviteRequest>("nosuch"))
          .status()
          .message(),
      "No such invite");
  ASSERT_TRUE(
      Call(&UserGrpcServer::DeleteInvite, a_.id, WithId<user::v1::DeleteInviteRequest>(stored[0]))
          .ok());
  // Two invites had this address and one is now deleted. The list drops it, while a find by id
  // still answers it with its deletion time.
  EXPECT_EQ(Call(&UserGrpcServer::FindInvites, a_.id, by_email)->invites_size(), 1);
  EXPECT_TRUE(
      Call(&UserGrpcServer::FindInvite, a_.id, WithId<user::v1::FindInviteRequest>(stored[0]))
          ->invite()
          .has_deleted_at());
}

// Runs the calls with a context that carries no identity. Each must be refused before it reaches a
// store, whatever its request holds.
TEST_F(IdentityTest, NoIdentityWritesNothing) {
  const user::v1::Team team = TeamOf(a_.id, "t", {});
  const user::v1::Group group = GroupOf(a_.id, "g");
  // The methods differ in request and response types. Reducing each call to a function from
  // context to status lets one loop run them all.
  std::vector<std::pair<std::string, std::function<absl::Status(grpc::CallContext&)>>> calls;
  UserGrpcServer& s = f_.service();
  // The team and group requests are filled in with a name or a stored record, so a refusal can't
  // be put down to a missing name.
  user::v1::CreateTeamRequest create_team;
  create_team.mutable_team()->set_name("n");
  user::v1::UpdateTeamRequest update_team;
  *update_team.mutable_team() = team;
  user::v1::CreateGroupRequest create_group;
  create_group.mutable_group()->set_name("n");
  user::v1::UpdateGroupRequest update_group;
  *update_group.mutable_group() = group;
// #Name turns the method name into the text used in the failure trace. The request expression is
// evaluated when the lambda runs, and everything is captured by reference, so the named requests
// must live until the loop is done.
#define VORNAL_NO_IDENTITY_CALL(Name, request) \
  calls.push_back({#Name, [&](grpc::CallContext& ctx) { return s.Name(ctx, request).status(); }})
  VORNAL_NO_IDENTITY_CALL(CreateApiKey, user::v1::CreateApiKeyRequest());
  VORNAL_NO_IDENTITY_CALL(FindApiKey, WithId<user::v1::FindApiKeyRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(FindApiKeys, user::v1::FindApiKeysRequest());
  VORNAL_NO_IDENTITY_CALL(DeleteApiKey, WithId<user::v1::DeleteApiKeyRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(CreateSshKey, user::v1::CreateSshKeyRequest());
  VORNAL_NO_IDENTITY_CALL(FindSshKey, WithId<user::v1::FindSshKeyRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(FindSshKeys, user::v1::FindSshKeysRequest());
  VORNAL_NO_IDENTITY_CALL(DeleteSshKey, WithId<user::v1::DeleteSshKeyRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(CreateTeam, create_team);
  VORNAL_NO_IDENTITY_CALL(FindTeam, WithId<user::v1::FindTeamRequest>(team.id()));
  VORNAL_NO_IDENTITY_CALL(FindTeams, user::v1::FindTeamsRequest());
  VORNAL_NO_IDENTITY_CALL(UpdateTeam, update_team);
  VORNAL_NO_IDENTITY_CALL(DeleteTeam, WithId<user::v1::DeleteTeamRequest>(team.id()));
  VORNAL_NO_IDENTITY_CALL(CreateGroup, create_group);
  VORNAL_NO_IDENTITY_CALL(FindGroup, WithId<user::v1::FindGroupRequest>(group.id()));
  VORNAL_NO_IDENTITY_CALL(FindGroups, user::v1::FindGroupsRequest());
  VORNAL_NO_IDENTITY_CALL(UpdateGroup, update_group);
  VORNAL_NO_IDENTITY_CALL(DeleteGroup, WithId<user::v1::DeleteGroupRequest>(group.id()));
  VORNAL_NO_IDENTITY_CALL(CreateInvite, user::v1::CreateInviteRequest());
  VORNAL_NO_IDENTITY_CALL(DeleteInvite, WithId<user::v1::DeleteInviteRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(FindInvite, WithId<user::v1::FindInviteRequest>("x"));
  VORNAL_NO_IDENTITY_CALL(FindInvites, user::v1::FindInvitesRequest());
#undef VORNAL_NO_IDENTITY_CALL
  // Making the users, the team and the group used the stores, so counting starts again just before
  // the calls.
  f_.counting().ResetCounts();
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    grpc::CallContext ctx = f_.NoIdentity();
    const absl::Status status = call(ctx);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
    EXPECT_EQ(status.message(), "Authentication required");
  }
  // Zero store calls shows that identity is checked before anything is looked up or written. The
  // total is read ahead of the direct store reads below, so those can't add to it.
  EXPECT_EQ(f_.counting().Total(), 0);
  // One key for each of the three users made by the fixture. The single team and group are
  // likewise those from the setup, not the ones named "n".
  EXPECT_EQ(f_.stores().api_keys_dao->FindAllWhere({}, {})->size(), 3u);
  EXPECT_EQ(f_.stores().teams_dao->FindAllWhere({})->size(), 1u);
  EXPECT_EQ(f_.stores().groups_dao->FindAllWhere({}, {})->size(), 1u);
  // The delete calls named this team and its owner's group by their real ids, so an unset time
  // shows that the refusal came before the marking.
  EXPECT_FALSE(f_.stores().teams_dao->FindByID(team.id())->deleted_at.has_value());
  EXPECT_FALSE(f_.stores().groups_dao->FindByID(group.id())->deleted_at.has_value());
  EXPECT_THAT(*f_.stores().invites_dao->FindAllWhere({}), IsEmpty());
  EXPECT_THAT(*f_.stores().ssh_keys_dao->FindAllWhere({}), IsEmpty());
}

}  // namespace
}  // namespace vornal::usergrpcservertest
