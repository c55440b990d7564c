// Registration with its two e-mails, the confirmation token, the invite join, and the account
// read with its read rule, against a real mailer and a loopback SMTP server.

#include <openssl/sha.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/redis/client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/email/new_mailer.h"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/password/password.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using SmtpServer = email::testing::FakeSmtpServer;

// The two settings the messages read, through their environment variables.
void UseMailSettings(const std::string& email_domain, const std::string& console_url) {
  settings::Registry& registry = settings::Global();
  const std::vector<std::string> keys = registry.Keys();
  if (std::find(keys.begin(), keys.end(), "email-domain") == keys.end()) {
    for (const settings::OptionSpec& def : settings::AllOptions()) registry.Add(def);
  }
  setenv("EMAIL_DOMAIN", email_domain.c_str(), 1);
  setenv("CONSOLE_URL", console_url.c_str(), 1);
}

std::string AccountDigestHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// The LINKID of a confirmation message.
std::string LinkToken(const std::string& data) {
  const size_t start = data.find("/confirm-email/");
  if (start == std::string::npos) return "";
  const size_t from = start + std::string("/confirm-email/").size();
  return data.substr(from, data.find('"', from) - from);
}

struct AccountFields {
  std::string email;
  std::string username;
  std::string first = "Ada";
  std::string last = "Lovelace";
};

user::v1::CreateAccountRequest Registration(const AccountFields& fields,
                                            const std::string& password = "s3cret-pass") {
  user::v1::CreateAccountRequest request;
  request.mutable_account()->set_email(fields.email);
  request.mutable_account()->set_username(fields.username);
  request.mutable_account()->set_first(fields.first);
  request.mutable_account()->set_last(fields.last);
  request.set_password(password);
  return request;
}

class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() { UseMailSettings("example.org", "https://console.example.org"); }

  absl::StatusOr<user::v1::CreateAccountResponse> Register(
      const user::v1::CreateAccountRequest& request) {
    grpc::CallContext ctx = f_.NoIdentity();
    return f_.service().CreateAccount(ctx, request);
  }

  // A name unique to this test's database, for user names and addresses.
  std::string Unique(const std::string& name) {
    return absl::StrCat(name, "-", ::testing::UnitTest::GetInstance()->random_seed(), "-",
                        ++count_);
  }
  AccountFields Fields(const std::string& name) {
    const std::string unique = Unique(name);
    return {.email = unique + "@example.com", .username = unique};
  }

  absl::StatusOr<model::User> ByUsername(const std::string& username) {
    return f_.stores().users_dao->FindByUsername(username);
  }

  void Confirm(const std::string& id) {
    model::User user = *f_.stores().users_dao->FindByID(id);
    user.email_confirmed = true;
    ASSERT_TRUE(f_.stores().users_dao->Update(user).ok());
  }

  SmtpServer smtp_{SmtpServer::Config()};
  std::unique_ptr<email::Mailer> mailer_ = email::NewMailer(
      {.sendgrid_username = "",
       .sendgrid_password = "",
       .smtp_url = absl::StrCat("smtp://relay:relay-pass@127.0.0.1:", smtp_.port()),
       .email_domain = "example.org"});
  testing::UserServiceFixture f_{
      {.mailer = mailer_.get(), .stripe_service = nullptr, .make_stripe_service = {}}};
  int count_ = 0;
};

TEST(AccountsWithoutMailerTest, EveryRegistrationIsRefusedAndNothingStored) {
  testing::UserServiceFixture f;
  std::unique_ptr<log::CapturedLog> log = f.CaptureLog();
  const AccountFields fields{.email = "nomail@example.com", .username = "nomail-user"};
  for (const user::v1::CreateAccountRequest& request :
       {user::v1::CreateAccountRequest(), Registration(fields)}) {
    grpc::CallContext ctx = f.NoIdentity();
    const absl::StatusOr<user::v1::CreateAccountResponse> created =
        f.service().CreateAccount(ctx, request);
    EXPECT_EQ(
        created.status(),
        absl::UnavailableError("System is not configured to accept new account registrations"));
  }
  EXPECT_TRUE(dao::IsErrNotFound(f.stores().users_dao->FindByUsername("nomail-user").status()));
  EXPECT_TRUE(log->Contains(
      "level=error msg=\"No SMTP provider configured; unable to send welcome email; user is "
      "unable to register\""));
}

TEST_F(AccountsTest, AnEmptyAccountAnswersTheFourDetailsInOrder) {
  const absl::StatusOr<user::v1::CreateAccountResponse> created =
      Register(user::v1::CreateAccountRequest());
  EXPECT_EQ(created.status(),
            absl::InvalidArgumentError("An email address is required; A username is required; "
                                       "A first name is required; A last name is required"));
  EXPECT_THAT(smtp_.Messages(), IsEmpty());
  EXPECT_TRUE(dao::IsErrNotFound(ByUsername("").status()));
}

TEST_F(AccountsTest, InvalidAddressesAreRefused) {
  struct Case {
    const char* name;
    std::string email;
  };
  const Case kCases[] = {
      {"line feed", "ada@example.com\nBcc: eve@evil.test"},
      {"carriage return", "ada@example.com\r"},
      {"two addresses", "ada@example.com, eve@evil.test"},
      {"no domain", "ada@"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AccountFields fields = Fields("invalid");
    fields.email = c.email;
    const absl::StatusOr<user::v1::CreateAccountResponse> created = Register(Registration(fields));
    EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StartsWith(created.status().message(),
                                 "A valid email address is required (malformed e-mail address: "))
        << created.status();
    EXPECT_TRUE(dao::IsErrNotFound(ByUsername(fields.username).status()));
  }
  // A display name with an address in angle brackets is an address.
  AccountFields named = Fields("named");
  named.email = absl::StrCat("Ada Lovelace <", named.email, ">");
  EXPECT_TRUE(Register(Registration(named)).ok());
}

TEST_F(AccountsTest, PasswordsAreHashedOrRefusedWhole) {
  struct Case {
    const char* name;
    std::string password;
    const char* refusal;  // null: accepted
  };
  const Case kCases[] = {
      {"72 bytes", std::string(72, 'p'), nullptr},
      {"empty", "", nullptr},
      {"73 bytes", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
      {"NUL byte", std::string("pass\0word", 9), "bcrypt: password contains a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    const AccountFields fields = Fields("password");
    const absl::StatusOr<user::v1::CreateAccountResponse> created =
        Register(Registration(fields, c.password));
    const absl::StatusOr<model::User> stored = ByUsername(fields.username);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(created.ok()) << created.status();
      ASSERT_TRUE(stored.ok());
      EXPECT_TRUE(password::PasswordMatchesHash(
          std::string(stored->password.begin(), stored->password.end()), c.password));
    } else {
      // The caller's to change, not a failure of the server.
      EXPECT_EQ(created.status(), absl::InvalidArgumentError(c.refusal));
      EXPECT_FALSE(log->Contains("level=error"));
      EXPECT_TRUE(dao::IsErrNotFound(stored.status()));
    }
  }
}

TEST_F(AccountsTest, OnlyAddressNamesAndRolesComeFromTheRequest) {
  const testing::UserServiceFixture::NewUserResult other = f_.NewUser("other");
  const std::string team = f_.NewTeam(other.id, {other.id});
  model::Role role;
  role.name = "operator";
  ASSERT_TRUE(f_.stores().roles_dao->Create(role).ok());
  const AccountFields fields = Fields("claims");
  user::v1::CreateAccountRequest request = Registration(fields);
  user::v1::Account& account = *request.mutable_account();
  account.set_id("chosen-identifier");
  account.set_email_confirmed(true);
  account.add_team_ids(team);
  account.add_group_ids("some-group");
  account.add_linked_account_ids("others-linked-account");
  account.add_payment_method_ids("others-card");
  account.add_service_instance_ids("others-instance");
  account.add_role_ids(role.id);
  const absl::StatusOr<user::v1::CreateAccountResponse> created = Register(request);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_NE(created->account().id(), "chosen-identifier");
  EXPECT_FALSE(created->account().email_confirmed());
  EXPECT_THAT(created->account().team_ids(), IsEmpty());
  EXPECT_THAT(created->account().linked_account_ids(), IsEmpty());
  EXPECT_THAT(created->account().payment_method_ids(), IsEmpty());
  EXPECT_THAT(created->account().service_instance_ids(), IsEmpty());
  EXPECT_THAT(created->account().role_ids(), ElementsAre(role.id));
  const model::User stored = *f_.stores().users_dao->FindByID(created->account().id());
  EXPECT_FALSE(stored.email_confirmed);
  EXPECT_THAT(stored.team_ids, IsEmpty());
  EXPECT_THAT(stored.group_ids, IsEmpty());
  EXPECT_THAT(stored.linked_account_ids, IsEmpty());
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().users_dao->FindByID("chosen-identifier").status()));
}

TEST_F(AccountsTest, UnconfirmedHoldersGiveWayConfirmedOnesStay) {
  const AccountFields first = Fields("holder");
  const absl::StatusOr<user::v1::CreateAccountResponse> old = Register(Registration(first));
  ASSERT_TRUE(old.ok()) << old.status();

  // The same user name with a new address replaces the unconfirmed account.
  AccountFields again = first;
  again.email = Unique("new") + "@example.com";
  const absl::StatusOr<user::v1::CreateAccountResponse> replaced = Register(Registration(again));
  ASSERT_TRUE(replaced.ok()) << replaced.status();
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().users_dao->FindByID(old->account().id()).status()));
  EXPECT_EQ(ByUsername(first.username)->id, replaced->account().id());

  // The same address with a new user name, likewise.
  AccountFields by_email = again;
  by_email.username = Unique("renamed");
  const absl::StatusOr<user::v1::CreateAccountResponse> renamed = Register(Registration(by_email));
  ASSERT_TRUE(renamed.ok()) << renamed.status();
  EXPECT_TRUE(
      dao::IsErrNotFound(f_.stores().users_dao->FindByID(replaced->account().id()).status()));

  // A confirmed holder stays; the store refuses the duplicate.
  Confirm(renamed->account().id());
  AccountFields taken = Fields("taken");
  taken.username = by_email.username;
  const absl::StatusOr<user::v1::CreateAccountResponse> refused = Register(Registration(taken));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("duplicate key"));
  EXPECT_TRUE(f_.stores().users_dao->FindByID(renamed->account().id())->email_confirmed);

  // User names differing only in case are different accounts.
  AccountFields upper = Fields("Case");
  AccountFields lower = upper;
  lower.username = absl::AsciiStrToLower(upper.username);
  lower.email = absl::AsciiStrToLower(upper.email);
  const absl::StatusOr<user::v1::CreateAccountResponse> a = Register(Registration(upper));
  const absl::StatusOr<user::v1::CreateAccountResponse> b = Register(Registration(lower));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(f_.stores().users_dao->FindByID(a->account().id()).ok());
  EXPECT_TRUE(f_.stores().users_dao->FindByID(b->account().id()).ok());
}

TEST_F(AccountsTest, ARefusedConfirmationLeavesTheAccountUnconfirmedUntilReplaced) {
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const AccountFields fields = Fields("refused");
  smtp_.RefuseDataOfSession(smtp_.Sessions() + 1);
  const absl::StatusOr<user::v1::CreateAccountResponse> created = Register(Registration(fields));
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(created.status().message()), HasSubstr("554"));
  EXPECT_TRUE(log->Contains(
      "level=error msg=\"Failed sending welcome email; user is unable to register\""));
  const absl::StatusOr<model::User> stored = ByUsername(fields.username);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->email_confirmed);
  EXPECT_THAT(smtp_.Messages(), IsEmpty());

  const absl::StatusOr<user::v1::CreateAccountResponse> again = Register(Registration(fields));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().users_dao->FindByID(stored->id).status()));
  EXPECT_EQ(smtp_.Messages().size(), 2u);
}

TEST_F(AccountsTest, MessagesAreExactAndTheLinkCarriesASingleUseToken) {
  struct Case {
    const char* name;
    std::string domain;
    std::string console;
    std::string first;
    std::string first_in_header;  // without CR and LF
  };
  const Case kCases[] = {
      {"plain", "example.org", "https://console.example.org", "Ada", "Ada"},
      {"trailing slash, empty domain", "", "https://console.test/", "Ada", "Ada"},
      {"empty console", "example.org", "", "Ada", "Ada"},
      {"first name with line feed", "example.org", "https://c.example.org",
       "Ada\nBcc: eve@evil.test", "AdaBcc: eve@evil.test"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UseMailSettings(c.domain, c.console);
    const size_t before = smtp_.Messages().size();
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    AccountFields fields = Fields("mail");
    fields.first = c.first;
    const absl::StatusOr<user::v1::CreateAccountResponse> created = Register(Registration(fields));
    ASSERT_TRUE(created.ok()) << created.status();
    const std::string& id = created->account().id();
    // Both have arrived when the call returns (no notification without a domain: "concierge@"
    // is no address to send to).
    const std::vector<SmtpServer::Message> messages = smtp_.Messages();
    ASSERT_EQ(messages.size(), before + (c.domain.empty() ? 1 : 2));
    const SmtpServer::Message& confirmation = messages[before];
    const std::string token = LinkToken(confirmation.data);
    const std::string concierge = "concierge@" + c.domain;
    EXPECT_EQ(
        confirmation.data,
        absl::StrCat("From: Vornal concierge <", concierge, ">\r\n", "To: \"", c.first_in_header,
                     " Lovelace\" <", fields.email, ">\r\n",
                     "Subject: Confirm your email address for ", c.domain, "\r\n",
                     "Content-Type: text/html\r\n", "\r\n", "<html><body>Please click <a href=\"",
                     c.console, "/confirm-email/", token,
                     "\">here</a> to confirm your email address.</body></html>\r\n.\r\n"));
    EXPECT_THAT(confirmation.recipients, ElementsAre(fields.email));
    EXPECT_EQ(confirmation.sender, "concierge@example.org");  // the mailer's own setting
    if (!c.domain.empty()) {
      const SmtpServer::Message& notification = messages[before + 1];
      EXPECT_EQ(
          notification.data,
          absl::StrCat("From: Vornal Concierge <", concierge, ">\r\n", "To: Vornal Concierge <",
                       concierge, ">\r\n", "Subject: New user: \"", c.first_in_header,
                       " Lovelace\" <", fields.email, ">\r\n", "Content-Type: text/plain\r\n",
                       "\r\n", "A new user has registered.\r\n.\r\n"));
      EXPECT_THAT(notification.recipients, ElementsAre(concierge));
    } else {
      EXPECT_TRUE(
          log->Contains("level=error msg=\"Failed sending concierge a notification of new user\""));
    }

    // The token: 32 hexadecimal characters, not the identifier, recorded by digest for a week
    // and consumed once; never in a log line.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_NE(token, id);
    const std::string key = "m:emailconfirmtoken:" + AccountDigestHex(token);
    EXPECT_EQ(f_.redis().Get(key).value(), id);
    const int64_t ttl = f_.redis().Do({"TTL", key})->integer();
    EXPECT_GT(ttl, 7 * 24 * 3600 - 60);
    EXPECT_LE(ttl, 7 * 24 * 3600);
    for (const std::string& line : log->Lines())
      EXPECT_THAT(line, ::testing::Not(HasSubstr(token)));
    EXPECT_TRUE(log->Contains("level=info msg=\"Welcome email sent\""));
    EXPECT_TRUE(log->Contains(absl::StrCat("user=", id)));
    EXPECT_EQ(f_.stores().email_confirmation_tokens_dao->Consume(token).value(), id);
    EXPECT_TRUE(
        dao::IsErrNotFound(f_.stores().email_confirmation_tokens_dao->Consume(token).status()));
  }
  UseMailSettings("example.org", "https://console.example.org");
}

TEST_F(AccountsTest, RegistrationJoinsTheTeamsOfTheCallersInvites) {
  const testing::UserServiceFixture::NewUserResult owner = f_.NewUser("owner");
  const testing::UserServiceFixture::NewUserResult stranger = f_.NewUser("stranger");
  const std::string team = f_.NewTeam(owner.id, {owner.id});
  const AccountFields fields = Fields("invited");
  auto invite = [&](const std::string& creator, const std::string& team_id) {
    model::Invite record;
    record.recipient_email = fields.email;
    record.team_id = team_id;
    record.created_by_user_id = creator;
    EXPECT_TRUE(f_.stores().invites_dao->Create(record).ok());
    return record.id;
  };
  const std::string first = invite(owner.id, team);
  // The second finds the team already listing the new account: no update, still deleted.
  const std::string second = invite(owner.id, team);
  const std::string teamless = invite(owner.id, "");
  const std::string others = invite(stranger.id, team);

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  f_.counting().ResetCounts();
  user::v1::CreateAccountResponse created;
  const ::grpc::Status status =
      f_.stub().CreateAccount(f_.ClientContextFor(owner.key).get(), Registration(fields), &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const std::string& id = created.account().id();
  EXPECT_THAT(created.account().team_ids(), ElementsAre(team));
  EXPECT_THAT(f_.stores().teams_dao->FindByID(team)->member_user_ids, ElementsAre(owner.id, id));
  EXPECT_EQ(f_.counting().teams->Count("Update"), 1);
  EXPECT_TRUE(f_.stores().invites_dao->FindByID(first)->deleted_at.has_value());
  EXPECT_TRUE(f_.stores().invites_dao->FindByID(second)->deleted_at.has_value());
  EXPECT_FALSE(f_.stores().invites_dao->FindByID(teamless)->deleted_at.has_value());
  EXPECT_FALSE(f_.stores().invites_dao->FindByID(others)->deleted_at.has_value());
  EXPECT_TRUE(log->Contains("level=info msg=\"Joined user to team\""));
  EXPECT_TRUE(log->Contains(absl::StrCat("invite=", first)));
}

TEST_F(AccountsTest, ASignUpWithoutIdentityJoinsNoTeam) {
  const testing::UserServiceFixture::NewUserResult owner = f_.NewUser("owner");
  const std::string team = f_.NewTeam(owner.id, {owner.id});
  const AccountFields fields = Fields("signup");
  model::Invite record;
  record.recipient_email = fields.email;
  record.team_id = team;
  record.created_by_user_id = owner.id;
  ASSERT_TRUE(f_.stores().invites_dao->Create(record).ok());
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const absl::StatusOr<user::v1::CreateAccountResponse> created = Register(Registration(fields));
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_THAT(created->account().team_ids(), IsEmpty());
  EXPECT_TRUE(log->Contains("level=error msg=\"Failed looking up pending invites\""));
  EXPECT_FALSE(f_.stores().invites_dao->FindByID(record.id)->deleted_at.has_value());
}

class FindAccountTest : public ::testing::Test {
 protected:
  FindAccountTest() : a_(f_.NewUser("alice")), b_(f_.NewUser("bob")), c_(f_.NewUser("carol")) {
    for (const std::string& id : {a_.id, b_.id, c_.id}) Confirm(id);
  }

  void Confirm(const std::string& id) {
    model::User user = *f_.stores().users_dao->FindByID(id);
    user.email_confirmed = true;
    ASSERT_TRUE(f_.stores().users_dao->Update(user).ok());
  }

  absl::StatusOr<user::v1::FindAccountResponse> Find(const std::string& caller,
                                                     const std::string& id) {
    grpc::CallContext ctx = f_.CallAs(caller);
    user::v1::FindAccountRequest request;
    request.set_id(id);
    return f_.service().FindAccount(ctx, request);
  }

  testing::UserServiceFixture f_;
  testing::UserServiceFixture::NewUserResult a_, b_, c_;
};

TEST_F(FindAccountTest, MeIsTheCallerAndUnconfirmedAccountsAreHidden) {
  EXPECT_EQ(Find(a_.id, "me")->account().id(), a_.id);
  EXPECT_EQ(Find(a_.id, "Me").status(), absl::NotFoundError("not found"));
  const testing::UserServiceFixture::NewUserResult pending = f_.NewUser("pending");
  EXPECT_EQ(Find(pending.id, "me").status(), absl::NotFoundError("No such account"));
  EXPECT_EQ(Find(a_.id, pending.id).status(), absl::NotFoundError("No such account"));
  grpc::CallContext none = f_.NoIdentity();
  EXPECT_EQ(f_.service().FindAccount(none, user::v1::FindAccountRequest()).status().code(),
            absl::StatusCode::kUnauthenticated);
}

TEST_F(FindAccountTest, SharingATeamOrAGroupGrantsTheRead) {
  f_.NewGroup(a_.id, {a_.id, b_.id});
  f_.NewTeam(c_.id, {c_.id, b_.id});
  EXPECT_TRUE(Find(a_.id, b_.id).ok());
  EXPECT_TRUE(Find(b_.id, a_.id).ok());
  EXPECT_TRUE(Find(c_.id, b_.id).ok());
  // Another's account is its public profile; the account itself reads everything.
  const user::v1::Account profile = Find(a_.id, b_.id)->account();
  EXPECT_EQ(profile.id(), b_.id);
  EXPECT_FALSE(profile.username().empty());
  EXPECT_EQ(profile.first(), "bob");
  EXPECT_FALSE(profile.has_email());
  EXPECT_FALSE(profile.email_confirmed());
  const user::v1::Account own = Find(b_.id, b_.id)->account();
  EXPECT_TRUE(own.has_email());
  EXPECT_TRUE(own.email_confirmed());
  EXPECT_EQ(profile.team_ids_size(), own.team_ids_size());
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  EXPECT_EQ(Find(a_.id, c_.id).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_TRUE(log->Contains("level=error msg=\"Unauthorized attempt to access an account\""));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", a_.id)));
  // A caller without a stored record cannot be checked.
  EXPECT_EQ(Find("ghost", a_.id).status().code(), absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
