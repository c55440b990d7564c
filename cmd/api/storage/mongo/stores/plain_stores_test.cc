// The stores that write only their own collection: users, invites, SSH keys, lambdas,
// pipelines, netboot profiles, subscriptions and templates.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/record_json.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/stores/invites_store.h"
#include "cmd/api/storage/mongo/stores/lambdas_store.h"
#include "cmd/api/storage/mongo/stores/netboot_profiles_store.h"
#include "cmd/api/storage/mongo/stores/pipelines_store.h"
#include "cmd/api/storage/mongo/stores/ssh_keys_store.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "cmd/api/storage/mongo/stores/subscriptions_store.h"
#include "cmd/api/storage/mongo/stores/templates_store.h"
#include "cmd/api/storage/mongo/stores/users_store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Holds the three stores that the uniqueness test needs together; tests of the other stores create
// their own. Creating these for each test also ensures the indexes that the duplicate checks rely
// on.
class PlainStoresTest : public StoreTest {
 protected:
  static model::User NewUser(const std::string& email, const std::string& username) {
    model::User user;
    user.email = email;
    user.username = username;
    return user;
  }
  static model::SshKey NewKey(const std::string& fingerprint, const std::string& public_key) {
    model::SshKey key;
    key.fingerprint = fingerprint;
    key.public_key = public_key;
    key.created_by_user_id = "u1";
    return key;
  }
  // The record is local, so only the status comes back. Tests that need the generated identifier
  // call the store themselves.
  absl::Status CreateUser(const std::string& email, const std::string& username) {
    model::User user = NewUser(email, username);
    return users_->Create(user);
  }
  absl::Status CreatePipeline(const std::string& name) {
    model::Pipeline pipeline;
    pipeline.name = name;
    return pipelines_->Create(pipeline);
  }
  // A failed creation is returned as it is, so a duplicate key error reaches the caller. The
  // deletion uses the identifier that Create has put into the key.
  absl::Status CreateKey(const std::string& fingerprint, const std::string& public_key,
                         bool then_delete) {
    model::SshKey key = NewKey(fingerprint, public_key);
    RETURN_IF_ERROR(ssh_keys_->Create(key));
    return then_delete ? ssh_keys_->DeleteSoftlyByID(key.id, "u1") : absl::OkStatus();
  }

  std::unique_ptr<MongoUsersDAO> users_ = NewUsersDAO(*db_);
  std::unique_ptr<MongoSshKeysDAO> ssh_keys_ = NewSshKeysDAO(*db_);
  std::unique_ptr<MongoPipelinesDAO> pipelines_ = NewPipelinesDAO(*db_);
};

// Each row makes a first record and then a second one that shares a value with it. Whether the
// second is refused shows what the unique indexes cover.
TEST_F(PlainStoresTest, UniqueValuesStayTakenAlsoByDeletedRecords) {
  struct Case {
    const char* name;
    // Both steps are stored as functions so that nothing is written while the table is built; the
    // loop runs them in order.
    std::function<absl::Status()> first;
    std::function<absl::Status()> second;
    bool duplicate;
  };
  const absl::Time now = absl::Now();
  // The rows share one database, so each uses values of its own. E-mail and user name are both
  // unique, so a row repeats only the one it tests: "same e-mail" pairs "a@x" with the names "a"
  // and "b".
  const Case cases[] = {
      {"same e-mail", [this] { return CreateUser("a@x", "a"); },
       [this] { return CreateUser("a@x", "b"); }, true},
      {"same user name", [this] { return CreateUser("c@x", "c"); },
       [this] { return CreateUser("d@x", "c"); }, true},
      {"e-mail differing in case", [this] { return CreateUser("e@x", "e"); },
       [this] { return CreateUser("E@x", "E"); }, false},
      {"two empty e-mails", [this] { return CreateUser("", "f"); },
       [this] { return CreateUser("", "g"); }, true},
      {"e-mail of a user marked deleted",
       [this, now] {
         // Written past the store, because the store's own deletion of a user removes the document
         // and leaves no deletion mark to test with.
         return db_->GetCollection("users").InsertOne(Document{
             {"_id", "deleted1"}, {"email", "h@x"}, {"username", "h"}, {"deletedAt", now}});
       },
       [this] { return CreateUser("h@x", "h2"); }, true},
      {"user name of a user marked deleted",
       [this, now] {
         return db_->GetCollection("users").InsertOne(Document{
             {"_id", "deleted2"}, {"email", "i@x"}, {"username", "i"}, {"deletedAt", now}});
       },
       [this] { return CreateUser("i2@x", "i"); }, true},
      {"users without an e-mail, or a null one",
       [this] {
         // A user created through the store with no e-mail gets an empty string, which the row of
         // two empty e-mails shows to collide. Leaving the key out takes a raw insert.
         return db_->GetCollection("users").InsertOne(Document{{"_id", "n1"}, {"username", "n1"}});
       },
       [this] {
         // A plain unique index in MongoDB treats a missing key and a null as the same value and
         // would refuse this document. The e-mail index therefore has to leave such documents out.
         return db_->GetCollection("users").InsertOne(
             Document{{"_id", "n2"}, {"username", "n2"}, {"email", kNull}});
       },
       false},
      {"pipeline name of a deleted pipeline",
       [this] {
         // CreatePipeline would not do here, as the deletion needs the identifier that Create
         // fills in.
         model::Pipeline pipeline;
         pipeline.name = "p";
         RETURN_IF_ERROR(pipelines_->Create(pipeline));
         return pipelines_->DeleteSoftlyByID(pipeline.id, "u1");
       },
       [this] { return CreatePipeline("p"); }, true},
      {"fingerprint of a deleted key", [this] { return CreateKey("fp1", "k1", true); },
       [this] { return CreateKey("fp1", "k2", false); }, true},
      {"public key of a deleted key", [this] { return CreateKey("fp3", "k3", true); },
       [this] { return CreateKey("fp4", "k3", false); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.first().ok());
    const absl::Status second = c.second();
    EXPECT_EQ(IsDuplicateKeyError(second), c.duplicate) << second;
    // The check above also passes when the second write fails for some other reason, so rows
    // without a duplicate must succeed outright.
    if (!c.duplicate) {
      EXPECT_TRUE(second.ok()) << second;
    }
  }
}

// Follows one user from creation to removal: what Create sets by itself, how exact the lookups
// are, and where the password hash may appear.
TEST_F(PlainStoresTest, UsersAreFoundExactlyKeepTheirHashOutOfJsonAndGoForGood) {
  model::User user = NewUser("Ann@x", "ann");
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuu";
  user.password.assign(hash.begin(), hash.end());
  // A creation time given by the caller is replaced. Create sets both times to the same moment, as
  // the checks below show.
  user.created_at = model::Time::FromUnix(1);
  ASSERT_TRUE(users_->Create(user).ok());
  EXPECT_EQ(user.id.size(), 20u);
  EXPECT_EQ(user.created_at, user.updated_at);
  EXPECT_NE(user.created_at, model::Time::FromUnix(1));

  absl::StatusOr<model::User> by_email = users_->FindByEmail("Ann@x");
  ASSERT_TRUE(by_email.ok()) << by_email.status();
  EXPECT_EQ(by_email->id, user.id);
  EXPECT_EQ(std::string(by_email->password.begin(), by_email->password.end()), hash);
  absl::StatusOr<std::string> json = model::ToJson(*by_email);
  ASSERT_TRUE(json.ok()) << json.status();
  // Looks for the field name and for the start of the hash, so the value would also be noticed
  // under another key.
  EXPECT_THAT(*json, Not(HasSubstr("password")));
  EXPECT_THAT(*json, Not(HasSubstr("$2b$")));
  // Lookups are case-sensitive, in line with the unique index, which accepts "e@x" beside "E@x".
  EXPECT_EQ(users_->FindByEmail("ann@x").status(), dao::ErrNotFound());
  EXPECT_EQ(users_->FindByUsername("ann")->id, user.id);
  EXPECT_EQ(users_->FindByUsername("Ann").status(), dao::ErrNotFound());

  model::User stranger = NewUser("s@x", "s");
  // Has the 20 characters of a generated identifier but is not stored. Update must answer not
  // found and must not insert the user.
  stranger.id = "nosuchuser0000000000";
  EXPECT_EQ(users_->Update(stranger), dao::ErrNotFound());
  EXPECT_FALSE(Get("users", stranger.id).has_value());

  // Users are removed outright and not marked deleted, so a lookup by identifier and a second
  // deletion both find nothing.
  ASSERT_TRUE(users_->DeleteByID(user.id).ok());
  EXPECT_EQ(users_->FindByID(user.id).status(), dao::ErrNotFound());
  EXPECT_EQ(users_->DeleteByID(user.id), dao::ErrNotFound());
}

// SetEmailConfirmed returns true to the call that made the change and false when the address was
// confirmed before. An unknown user is an error and not false.
TEST_F(PlainStoresTest, ConfirmingAnAddressTakesEffectOnce) {
  model::User user;
  user.username = "confirming";
  user.email = "confirming@x";
  ASSERT_TRUE(users_->Create(user).ok());
  EXPECT_EQ(users_->SetEmailConfirmed(user.id).value(), true);
  const model::User confirmed = users_->FindByID(user.id).value();
  EXPECT_TRUE(confirmed.email_confirmed);
  // The user name is still there, so the confirmation did not replace the document with a partial
  // one.
  EXPECT_EQ(confirmed.username, "confirming");
  // Already confirmed: nothing is written.
  EXPECT_EQ(users_->SetEmailConfirmed(user.id).value(), false);
  EXPECT_EQ(users_->FindByID(user.id)->updated_at, confirmed.updated_at);
  EXPECT_EQ(users_->SetEmailConfirmed("c0000000000000000000").status(), dao::ErrNotFound());

  // Of concurrent confirmations exactly one takes effect.
  model::User racing;
  racing.username = "racing";
  racing.email = "racing@x";
  ASSERT_TRUE(users_->Create(racing).ok());
  // Atomic because eight threads may add to it at the same time.
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      absl::StatusOr<bool> won = users_->SetEmailConfirmed(racing.id);
      // A failed call counts as no win, just like one that returns false.
      if (won.ok() && *won) ++winners;
    });
  }
  // The threads refer to local variables, so they must have ended before the count is read and the
  // test returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(PlainStoresTest, ReferencesAreCheckedWhereTheRecordsHaveThem) {
  Put("teams", "t1");
  Put("fs.files", "file1");
  // A group that exists but is marked deleted, for the lambda row below.
  Put("groups", "g1", Document{{"deletedAt", absl::Now()}});
  auto invites = NewInvitesDAO(*db_);
  auto profiles = NewNetbootProfilesDAO(*db_);
  auto lambdas = NewLambdasDAO(*db_);
  auto templates = NewTemplatesDAO(*db_);
  struct Case {
    const char* name;
    std::function<absl::Status()> write;
    // Tells whether the write is expected to succeed, not whether the referenced record exists:
    // the template row names a missing service and still has true here.
    bool found;
  };
  const Case cases[] = {
      {"invite to an existing team",
       [&invites] {
         model::Invite invite;
         invite.team_id = "t1";
         return invites->Create(invite);
       },
       true},
      {"invite to a missing team",
       [&invites] {
         model::Invite invite;
         invite.team_id = "t2";
         return invites->Create(invite);
       },
       false},
      {"profile with a stored file",
       [&profiles] {
         model::NetbootProfile profile;
         profile.file_info_ids = {"file1"};
         return profiles->Create(profile);
       },
       true},
      {"profile with a missing file group",
       [&profiles] {
         model::NetbootProfile profile;
         profile.file_group_ids = {"fg1"};
         return profiles->Create(profile);
       },
       false},
      {"lambda of a deleted group",
       [&lambdas] {
         model::Lambda lambda;
         // The reference check asks only whether the group's document exists; its deletion mark
         // does not count.
         lambda.owner_group_id = "g1";
         return lambdas->Create(lambda);
       },
       true},
      {"template created for a missing service",
       [&templates] {
         model::Template tmpl;
         // No service is stored in this test. Creating a template does not look for one, whereas
         // updating does.
         tmpl.service_id = "s1";
         return templates->Create(tmpl);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = c.write();
    if (c.found) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // A missing reference is reported with the same error as a missing record, so callers cannot
      // tell them apart by the status.
      EXPECT_EQ(status, dao::ErrNotFound());
    }
  }
  // Quoted: a generated identifier can hold the letters t2.
  EXPECT_EQ(Snapshot({"invites"}).find("\"t2\""), std::string::npos);
}

TEST_F(PlainStoresTest, InvitesKeepOnlyACreationTimeAndListLiveOnes) {
  auto invites = NewInvitesDAO(*db_);
  std::vector<std::string> ids;
  // The first and third invite share an address, so that one can be deleted and the other must
  // stay in the listing.
  for (const char* email : {"a@x", "b@x", "a@x"}) {
    model::Invite invite;
    invite.recipient_email = email;
    invite.type = "JoinATeam";
    invite.created_by_user_id = "u1";
    ASSERT_TRUE(invites->Create(invite).ok());
    ids.push_back(invite.id);
  }
  EXPECT_TRUE(StoredTime("invites", ids[0], "createdAt").has_value());
  // The key is absent altogether, whereas subscriptions store a zero time under it.
  EXPECT_FALSE(Has("invites", ids[0], "updatedAt"));
  // Deleted by "u2" though created by "u1", so the check on "deletedBy" cannot pass with the
  // creator's identifier.
  ASSERT_TRUE(invites->DeleteSoftlyByID(ids[2], "u2").ok());
  EXPECT_EQ(Text("invites", ids[2], "deletedBy"), "u2");

  dao::InviteFilter filter;
  filter.recipient_email = "a@x";
  filter.type = "JoinATeam";
  // The filter fits ids[0] and ids[2]. The latter is deleted and ids[1] has another address, which
  // leaves one.
  EXPECT_THAT(IdsOf(*invites->FindAllWhere(filter)), ElementsAre(ids[0]));
  EXPECT_TRUE(invites->FindByID(ids[2])->deleted_at.has_value());
  EXPECT_EQ(invites->DeleteSoftlyByID("nosuchinvite", "u2"), dao::ErrNotFound());
}

// A deleted key still holds its fingerprint, and the lookup returns it. Callers have to look at
// deleted_at before they treat a found key as usable.
TEST_F(PlainStoresTest, SshKeysAreFoundByFingerprintEvenWhenDeleted) {
  model::SshKey key = NewKey("aa:bb", "ssh-ed25519 AAAA");
  ASSERT_TRUE(ssh_keys_->Create(key).ok());
  ASSERT_TRUE(ssh_keys_->DeleteSoftlyByID(key.id, "u1").ok());
  absl::StatusOr<model::SshKey> found = ssh_keys_->FindByFingerprint("aa:bb");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->id, key.id);
  EXPECT_TRUE(found->deleted_at.has_value());
  EXPECT_EQ(ssh_keys_->FindByFingerprint("aa:bc").status(), dao::ErrNotFound());
  dao::SshKeyFilter mine;
  mine.created_by_user_id = "u1";
  EXPECT_THAT(*ssh_keys_->FindAllWhere(mine), IsEmpty());
}

// The filter value "{{nil}}" asks for lambdas without the reference. For the trigger it finds only
// documents that lack the key, while an empty string finds those stored with an empty value. For
// the device and the owning user, "{{nil}}" also finds lambdas created through the store with the
// field left empty.
TEST_F(PlainStoresTest, LambdaListingsTellAbsentKeysFromEmptyOnes) {
  auto lambdas = NewLambdasDAO(*db_);
  struct Stored {
    const char* name;
    const char* device;
    const char* trigger;
    bool deleted;
  };
  const Stored stored[] = {
      {"on-device", "d1", "t1", false},
      {"anywhere", "", "t1", false},
      {"no-trigger", "", "", false},
      {"deleted", "", "t1", true},
  };
  for (const Stored& s : stored) {
    model::Lambda lambda;
    // Create keeps an identifier that is already set, so the expected lists below can use the
    // names as identifiers.
    lambda.id = s.name;
    lambda.name = s.name;
    lambda.run_at_device_id = s.device;
    lambda.trigger_type_id = s.trigger;
    lambda.script = "return 1";
    ASSERT_TRUE(lambdas->Create(lambda).ok());
    if (s.deleted) {
      ASSERT_TRUE(lambdas->DeleteSoftlyByID(s.name, "u1").ok());
    }
  }
  Put("lambdas", "written-without-trigger", Document{{"name", "old"}});

  struct Case {
    const char* name;
    // Three states matter here: unset is no condition, "{{nil}}" asks for absence, and other text
    // has to match as it stands.
    std::optional<std::string> device;
    std::optional<std::string> trigger;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no conditions", {}, {}, {"on-device", "anywhere", "no-trigger", "written-without-trigger"}},
      {"bound to no device", "{{nil}}", {}, {"anywhere", "no-trigger", "written-without-trigger"}},
      {"bound to d1", "d1", {}, {"on-device"}},
      {"without a trigger key", {}, "{{nil}}", {"written-without-trigger"}},
      {"with the empty trigger", {}, "", {"no-trigger"}},
      {"trigger t1 and no device", "{{nil}}", "t1", {"anywhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::LambdaFilter filter;
    filter.run_at_device_id = c.device;
    filter.trigger_type_id = c.trigger;
    absl::StatusOr<std::vector<model::Lambda>> found = lambdas->FindAllWhere(filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    // Compared in any order, since the test makes no claim about sorting. The lambda "deleted" is
    // in none of the expected lists.
    EXPECT_THAT(IdsOf(*found), ::testing::UnorderedElementsAreArray(c.want));
  }

  // The name and the owners are conditions too, each absence-aware.
  Put("lambdas", "owned", Document{{"name", "owned"}, {"ownerUser", "u9"}, {"ownerTeam", "t9"}});
  // The document "owned" is put only after the first table has run. It has neither a device nor a
  // trigger, so several rows there would have listed it too.
  struct OwnerCase {
    const char* name;
    void (*set)(dao::LambdaFilter&);
    std::vector<std::string> want;
  };
  const OwnerCase owner_cases[] = {
      {"by name", [](dao::LambdaFilter& f) { f.name = "anywhere"; }, {"anywhere"}},
      {"by owning user", [](dao::LambdaFilter& f) { f.owner_user_id = "u9"; }, {"owned"}},
      {"by owning team", [](dao::LambdaFilter& f) { f.owner_team_id = "t9"; }, {"owned"}},
      {"by owning group", [](dao::LambdaFilter& f) { f.owner_group_id = "g9"; }, {}},
      {"without an owning user",
       [](dao::LambdaFilter& f) { f.owner_user_id = "{{nil}}"; },
       {"on-device", "anywhere", "no-trigger", "written-without-trigger"}},
      {"owner and name together",
       [](dao::LambdaFilter& f) {
         // Conditions add up: "u9" owns only "owned", and the name fits only "anywhere", so no
         // document meets both.
         f.owner_user_id = "u9";
         f.name = "anywhere";
       },
       {}},
  };
  for (const OwnerCase& c : owner_cases) {
    SCOPED_TRACE(c.name);
    dao::LambdaFilter filter;
    c.set(filter);
    absl::StatusOr<std::vector<model::Lambda>> found = lambdas->FindAllWhere(filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_THAT(IdsOf(*found), ::testing::UnorderedElementsAreArray(c.want));
  }

  dao::LambdaFilter on_d1;
  on_d1.run_at_device_id = "d1";
  absl::StatusOr<std::vector<model::Lambda>> names = lambdas->FindAllWhere(on_d1, {{"name", 1}});
  ASSERT_TRUE(names.ok()) << names.status();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "on-device");
  // The stored script is "return 1". It comes back empty because the projection asks for the name
  // alone, so a projected record must not be taken for the whole one.
  EXPECT_EQ((*names)[0].script, "");
}

// Subscriptions have no soft deletion: the listings pay no heed to a deletion mark, and deleting
// removes the document.
TEST_F(PlainStoresTest, SubscriptionsListEverythingAndDeleteForGood) {
  auto subscriptions = NewSubscriptionsDAO(*db_);
  std::vector<std::string> ids;
  for (const char* creator : {"admin", "u1", "admin"}) {
    model::Subscription subscription;
    subscription.created_by_user_id = creator;
    subscription.metric_family_regex = "^node_";
    ASSERT_TRUE(subscriptions->Create(subscription).ok());
    EXPECT_TRUE(subscription.updated_at.IsZero());
    ids.push_back(subscription.id);
  }
  // Creation leaves the update time zero in the record, and the zero time is written out as a
  // value of its own.
  EXPECT_EQ(*StoredTime("subscriptions", ids[0], "updatedAt"),
            absl::FromUnixSeconds(model::Time::kZeroUnixSeconds));
  // Written past the store, whose deletion leaves no mark. With the three created above it makes
  // the four that the listings must return.
  Put("subscriptions", "marked", Document{{"createdBy", "admin"}, {"deletedAt", absl::Now()}});

  model::Subscription example;
  example.created_by_user_id = "admin";
  EXPECT_THAT(IdsOf(*subscriptions->FindAllWhere(&example)),
              UnorderedElementsAre(ids[0], ids[2], "marked"));
  EXPECT_EQ(subscriptions->FindAllWhere(nullptr)->size(), 4u);
  // An empty field in the example is no condition, so the example now matches all four, just as a
  // null pointer does.
  example.created_by_user_id.clear();
  EXPECT_EQ(subscriptions->FindAllWhere(&example)->size(), 4u);
  EXPECT_EQ(subscriptions->FindAll()->size(), 4u);

  ASSERT_TRUE(subscriptions->DeleteByID(ids[1]).ok());
  EXPECT_FALSE(Get("subscriptions", ids[1]).has_value());
  // The document is gone, so deleting it again gives not found.
  EXPECT_EQ(subscriptions->DeleteByID(ids[1]), dao::ErrNotFound());
}

TEST_F(PlainStoresTest, TemplatesCheckTheirServiceOnlyOnUpdateAndKeepTheGivenTime) {
  auto templates = NewTemplatesDAO(*db_);
  Put("services", "s1");
  model::Template tmpl;
  tmpl.name = "cloud-init";
  tmpl.service_id = "s2";  // not stored: creation does not look
  ASSERT_TRUE(templates->Create(tmpl).ok());
  // The same record that Create accepted is refused here, because "s2" is not stored and Update
  // does check the service.
  EXPECT_EQ(templates->Update(tmpl), dao::ErrNotFound());

  tmpl.service_id = "s1";
  // Unlike the linked account store, which sets its own update time, this one writes the time the
  // caller gives.
  tmpl.updated_at = model::Time::FromUnix(1000);
  ASSERT_TRUE(templates->Update(tmpl).ok());
  EXPECT_EQ(*StoredTime("templates", tmpl.id, "updatedAt"), absl::FromUnixSeconds(1000));

  model::Template other;
  // An update must not insert an unknown template; the raw read below confirms that nothing was
  // written.
  other.id = "nosuchtemplate";
  EXPECT_EQ(templates->Update(other), dao::ErrNotFound());
  EXPECT_FALSE(Get("templates", "nosuchtemplate").has_value());

  model::Template second;
  // The name repeats that of the first template, and Create accepts it: template names need not be
  // unique.
  second.name = "cloud-init";
  second.service_id = "s3";
  ASSERT_TRUE(templates->Create(second).ok());
  model::Template example;
  example.name = "cloud-init";
  EXPECT_EQ(templates->FindAllWhere(&example)->size(), 2u);
  // The fields set in the example all have to match. The name alone finds two templates, and with
  // "s1" only the one that the update moved there.
  example.service_id = "s1";
  EXPECT_THAT(IdsOf(*templates->FindAllWhere(&example)), ElementsAre(tmpl.id));
  EXPECT_EQ(templates->FindAll()->size(), 2u);
}

TEST_F(PlainStoresTest, NetbootProfilesAndPipelinesReplaceOnlyStoredRecords) {
  auto profiles = NewNetbootProfilesDAO(*db_);
  model::NetbootProfile profile;
  profile.id = "nosuchprofile";
  EXPECT_EQ(profiles->Update(profile), dao::ErrNotFound());
  model::Pipeline pipeline;
  pipeline.id = "nosuchpipeline";
  EXPECT_EQ(pipelines_->Update(pipeline), dao::ErrNotFound());
  // Both collections show up as a bare name and colon, so neither refused update inserted
  // anything.
  EXPECT_EQ(Snapshot({"netbootProfiles", "pipelines"}), "netbootProfiles:pipelines:");

  ASSERT_TRUE(CreatePipeline("a").ok());
  ASSERT_TRUE(CreatePipeline("b").ok());
  absl::StatusOr<std::vector<model::Pipeline>> all = pipelines_->FindAllWhere({}, {});
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 2u);
  // This relies on "b" being second in the listing. Giving "a" its own name again would not
  // collide with anything.
  model::Pipeline renamed = (*all)[1];
  renamed.name = "a";
  EXPECT_TRUE(IsDuplicateKeyError(pipelines_->Update(renamed)));
}

}  // namespace
}  // namespace vornal::mongo
