// Linked accounts: validation, the creator-owned access rule, the own-account rule and the
// side-loaded linked user, in process and over grpc++.

#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/linked_account.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using usergrpcserver::UserGrpcServer;

// Two users, alice as a_ and bob as b_, are created for each test, and the helpers build a request
// and run a service handler in process as a chosen caller id. The tests then compare the returned
// status or message with what the stores hold, what the log captured and how many store calls were
// counted. Some records are written or removed straight through the stores, to reach states the
// handlers themselves refuse to produce. The last test sends the same requests through a client
// stub, where a key rather than an id names the caller.
class LinkedAccountsTest : public ::testing::Test {
 protected:
  LinkedAccountsTest() : a_(f_.NewUser("alice")), b_(f_.NewUser("bob")) {}

  // Response and Request are deduced from the handler's member pointer, so one helper serves every
  // operation used here. Each call gets a new context, kept in a local variable because handlers
  // take it by non-const reference.
  template <typename Response, typename Request>
  absl::StatusOr<Response> Call(
      absl::StatusOr<Response> (UserGrpcServer::*method)(grpc::CallContext&, const Request&),
      const std::string& caller, const Request& request) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return (f_.service().*method)(ctx, request);
  }

  static user::v1::LinkedAccount Link(const std::string& user, const std::string& idp = "github") {
    user::v1::LinkedAccount link;
    link.set_identity_provider(idp);
    link.set_user_id(user);
    link.mutable_identity()->set_email(user + "@github.test");
    link.mutable_identity()->set_user_id("gh-" + user);
    return link;
  }

  absl::StatusOr<user::v1::CreateLinkedAccountResponse> Create(const std::string& caller,
                                                               const user::v1::LinkedAccount& l) {
    user::v1::CreateLinkedAccountRequest request;
    *request.mutable_linked_account() = l;
    return Call(&UserGrpcServer::CreateLinkedAccount, caller, request);
  }

  absl::StatusOr<user::v1::UpdateLinkedAccountResponse> Update(const std::string& caller,
                                                               const user::v1::LinkedAccount& l) {
    user::v1::UpdateLinkedAccountRequest request;
    *request.mutable_linked_account() = l;
    return Call(&UserGrpcServer::UpdateLinkedAccount, caller, request);
  }

  absl::StatusOr<user::v1::DeleteLinkedAccountResponse> Delete(const std::string& caller,
                                                               const std::string& id) {
    user::v1::DeleteLinkedAccountRequest request;
    request.set_id(id);
    return Call(&UserGrpcServer::DeleteLinkedAccount, caller, request);
  }

  // Members are initialized in declaration order, so the fixture has to stay above the two users
  // it creates.
  testing::UserServiceFixture f_;
  testing::UserServiceFixture::NewUserResult a_, b_;
};

TEST_F(LinkedAccountsTest, ValidationAndStoreRefusals) {
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // An empty message breaks two rules at once; both complaints come back in one status, joined by
  // "; ", provider first.
  EXPECT_EQ(Create(a_.id, user::v1::LinkedAccount()).status(),
            absl::InvalidArgumentError(
                "An identity provider name is required; A reference to a user is required"));
  EXPECT_TRUE(log->Contains("level=debug msg=\"Linked account validation failed\""));

  // A caller whose account does not exist: the store's reference check.
  EXPECT_EQ(Create("ghost", Link("ghost")).status(), absl::InternalError("not found"));
  EXPECT_TRUE(log->Contains("level=error msg=\"Failed creating new linkedAccount\""));

  // This must succeed, or the second, identical create would have nothing to collide with.
  ASSERT_TRUE(Create(a_.id, Link(a_.id)).ok());
  const absl::StatusOr<user::v1::CreateLinkedAccountResponse> second = Create(a_.id, Link(a_.id));
  EXPECT_EQ(second.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(second.status().message()), HasSubstr("duplicate key"));
}

TEST_F(LinkedAccountsTest, OnlyTheCallersOwnAccountIsLinked) {
  // The caller is real and so is the linked user; the mismatch between them is the sole reason for
  // refusal.
  EXPECT_EQ(Create(a_.id, Link(b_.id)).status(),
            absl::PermissionDeniedError("A linked account may only link the caller's own account"));
  dao::LinkedAccountFilter filter;
  filter.user_id = b_.id;
  // Read from the store directly, to show that the refused create left no record behind for the
  // other user.
  EXPECT_THAT(*f_.stores().linked_accounts_dao->FindAllWhere(filter, dao::Projection()), IsEmpty());

  const absl::StatusOr<user::v1::CreateLinkedAccountResponse> own = Create(a_.id, Link(a_.id));
  ASSERT_TRUE(own.ok()) << own.status();
  // Starting from the returned record keeps its id and provider, so the update differs from the
  // stored state in the user alone.
  user::v1::LinkedAccount moved = own->linked_account();
  moved.set_user_id(b_.id);
  // Counting restarts after the create. A total of zero then shows that the own-account rule is
  // decided from the request and the caller, before the counted stores are asked.
  f_.counting().ResetCounts();
  EXPECT_EQ(Update(a_.id, moved).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(f_.counting().Total(), 0);
  EXPECT_EQ(f_.stores().linked_accounts_dao->FindByID(own->linked_account().id())->user_id, a_.id);

  // An older record of another user that its creator points at the caller: the store refuses
  // the change of user.
  model::LinkedAccount older;
  // Written through the store because the service would refuse this pairing: created by a_, linked
  // to b_.
  older.identity_provider = "gitlab";
  older.user_id = b_.id;
  older.created_by_user_id = a_.id;
  ASSERT_TRUE(f_.stores().linked_accounts_dao->Create(older).ok());
  // Naming the caller as user satisfies the own-account rule, and the caller is also the creator,
  // so the request gets as far as the store. That is why the answer is an internal error and not a
  // permission error.
  user::v1::LinkedAccount repoint = Link(a_.id, "gitlab");
  repoint.set_id(older.id);
  EXPECT_EQ(Update(a_.id, repoint).status(),
            absl::InternalError("Changing the user of a linked account is not supported"));
}

TEST_F(LinkedAccountsTest, CreateAndDeleteSideLoadTheLinkedUser) {
  const absl::StatusOr<user::v1::CreateLinkedAccountResponse> created = Create(a_.id, Link(a_.id));
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->linked_account().id();
  EXPECT_EQ(created->linked_account().created_by_user_id(), a_.id);
  EXPECT_EQ(created->linked_account().updated_by_user_id(), a_.id);
  // Checked first, since an absent message would read as an empty default and hide the missing
  // side-load.
  ASSERT_TRUE(created->has_changed_account());
  EXPECT_THAT(created->changed_account().linked_account_ids(), Contains(id));

  const absl::StatusOr<user::v1::DeleteLinkedAccountResponse> deleted = Delete(a_.id, id);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  ASSERT_TRUE(deleted->has_changed_account());
  // The user in the delete response already reflects the removal: the id that the create response
  // listed is gone.
  EXPECT_THAT(deleted->changed_account().linked_account_ids(), Not(Contains(id)));

  // A deleted record is still found, with its deletion.
  user::v1::FindLinkedAccountRequest find;
  find.set_id(id);
  const absl::StatusOr<user::v1::FindLinkedAccountResponse> found =
      Call(&UserGrpcServer::FindLinkedAccount, a_.id, find);
  ASSERT_TRUE(found.ok()) << found.status();
  // Deletion only marks the record, with the time and the deleting user, and its creator can still
  // read it by id.
  EXPECT_TRUE(found->linked_account().has_deleted_at());
  EXPECT_EQ(found->linked_account().deleted_by_user_id(), a_.id);
}

TEST_F(LinkedAccountsTest, OnlyTheCreatorReadsChangesAndDeletes) {
  const absl::StatusOr<user::v1::CreateLinkedAccountResponse> created = Create(a_.id, Link(a_.id));
  ASSERT_TRUE(created.ok());
  const std::string id = created->linked_account().id();
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();

  user::v1::FindLinkedAccountRequest find;
  find.set_id(id);
  EXPECT_EQ(Call(&UserGrpcServer::FindLinkedAccount, b_.id, find).status().code(),
            absl::StatusCode::kPermissionDenied);
  EXPECT_TRUE(log->Contains("level=error msg=\"Unauthorized attempt to access a linked account\""));
  // The log line names the caller who was refused, not the creator of the record.
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", b_.id)));
  // With b_ as the linked user the own-account rule holds, so the refusal can only come from the
  // record having another creator.
  user::v1::LinkedAccount theirs = Link(b_.id);
  theirs.set_id(id);
  EXPECT_EQ(Update(b_.id, theirs).status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(Delete(b_.id, id).status(),
            absl::PermissionDeniedError("You are not authorized to delete this record"));
  // For an unknown id, delete answers with its own wording, while find and update answer with a
  // plain "not found".
  EXPECT_EQ(Delete(a_.id, "no-such-id").status(), absl::NotFoundError("No such linked account"));
  find.set_id("no-such-id");
  EXPECT_EQ(Call(&UserGrpcServer::FindLinkedAccount, a_.id, find).status(),
            absl::NotFoundError("not found"));

  // An update without identifier passes validation and finds nothing.
  EXPECT_EQ(Update(a_.id, Link(a_.id)).status(), absl::NotFoundError("not found"));

  // The update copies the whole identity, the provider and the user; the rest stays.
  user::v1::LinkedAccount changed;
  changed.set_id(id);
  changed.set_identity_provider("github");
  changed.set_user_id(a_.id);
  // Only the user name is set in the new identity. The email that Link() stored is therefore gone
  // afterwards, which shows that the identity is replaced and not merged field by field.
  changed.mutable_identity()->set_user_name("ada");
  // A creator sent by the client is ignored: the response still names a_.
  changed.set_created_by_user_id(b_.id);
  const absl::StatusOr<user::v1::UpdateLinkedAccountResponse> updated = Update(a_.id, changed);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->linked_account().identity().user_name(), "ada");
  EXPECT_FALSE(updated->linked_account().identity().has_email());
  EXPECT_EQ(updated->linked_account().created_by_user_id(), a_.id);

  // Lists keep the caller's records only.
  user::v1::FindLinkedAccountsRequest list;
  EXPECT_THAT(IdsOf(Call(&UserGrpcServer::FindLinkedAccounts, a_.id, list)->linked_accounts()),
              ::testing::ElementsAre(id));
  // Filtering on another user's creator id does not widen the result; b_ gets an empty list, not
  // a_'s record.
  list.mutable_filter()->set_created_by_user_id(a_.id);
  EXPECT_THAT(Call(&UserGrpcServer::FindLinkedAccounts, b_.id, list)->linked_accounts(), IsEmpty());
}

TEST_F(LinkedAccountsTest, ADeleteWhoseUserIsGoneMarksTheRecordAndFails) {
  const absl::StatusOr<user::v1::CreateLinkedAccountResponse> created = Create(a_.id, Link(a_.id));
  ASSERT_TRUE(created.ok());
  const std::string id = created->linked_account().id();
  // Removed only now, because creating the link needs an existing user.
  ASSERT_TRUE(f_.stores().users_dao->DeleteByID(a_.id).ok());
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  EXPECT_EQ(Delete(a_.id, id).status(), absl::InternalError("Failed locating referencing user"));
  EXPECT_TRUE(log->Contains("level=error msg=\"Failed deleting linked account\""));
  // The record is marked before the user is looked up, and the failed lookup does not undo the
  // mark. A caller that sees this error must not assume the record is unchanged.
  EXPECT_TRUE(f_.stores().linked_accounts_dao->FindByID(id)->deleted_at.has_value());
}

TEST_F(LinkedAccountsTest, OverGrpc) {
  user::v1::CreateLinkedAccountRequest request;
  *request.mutable_linked_account() = Link(a_.id);
  user::v1::CreateLinkedAccountResponse created;
  // The temporary client context lives until the end of the full expression, which covers the
  // whole blocking call.
  const ::grpc::Status status =
      f_.stub().CreateLinkedAccount(f_.ClientContextFor(a_.key).get(), request, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(created.changed_account().linked_account_ids(),
              Contains(created.linked_account().id()));
  *request.mutable_linked_account() = Link(a_.id);
  // The body still links a_, but the key belongs to b_. The refusal shows that the caller's
  // identity comes from the key and not from the request.
  const ::grpc::Status again =
      f_.stub().CreateLinkedAccount(f_.ClientContextFor(b_.key).get(), request, &created);
  EXPECT_EQ(again.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
