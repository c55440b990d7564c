// The creator-owned records: file groups, images, netboot profiles and pipelines, one table of
// the rules they share, then what each kind adds.

#include <functional>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/pipeline.h"
#include "cmd/api/storage/model/service.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/util/status_macros.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What the table reads of an answered record, whatever its kind.
struct Summary {
  // Taken from the answer; the tests pass it to the later find, update and remove calls and look
  // for it in lists.
  std::string id;
  std::string name;
  std::string created_by;
  std::string updated_by;
  // Set from the presence of a deletion time; the time itself is not kept.
  bool deleted = false;
};

// Works for any message with these five accessors. The values fill Summary by position, and the
// first four are all strings, so a reordering on one side alone would compile and silently swap
// them.
template <typename M>
Summary Summarize(const M& m) {
  return {m.id(), m.name(), m.created_by_user_id(), m.updated_by_user_id(), m.has_deleted_at()};
}

// Keeps the order of the answer, so a test may compare the result with an exact sequence as well
// as search it.
template <typename M>
std::vector<std::string> ListIds(const google::protobuf::RepeatedPtrField<M>& messages) {
  std::vector<std::string> ids;
  for (const M& m : messages) ids.push_back(m.id());
  return ids;
}

// One row of the shared table: the texts that differ between kinds and the calls, with the request
// and response types hidden behind std::function. A test can then loop over the rows and run the
// same steps on each kind.
struct Kind {
  std::string name;
  // Matched against the log as msg="...", not against the status returned to the caller. It is
  // separate from the update text because file groups word the two differently.
  std::string read_refusal;
  std::string update_refusal;
  // The status message of a delete whose id is unknown. Find and update answer a plain "not found"
  // for each kind instead.
  std::string no_such;
  // Sends a name and nothing else, so a record made this way has no references to other records.
  std::function<absl::StatusOr<Summary>(grpc::CallContext&, const std::string& name)> create;
  // A create request without its record message.
  std::function<absl::Status(grpc::CallContext&)> create_empty;
  std::function<absl::StatusOr<Summary>(grpc::CallContext&, const std::string& id)> find;
  // Reduced to ids, which is enough to tell whether a record is listed.
  std::function<absl::StatusOr<std::vector<std::string>>(grpc::CallContext&)> list;
  // Renames, planting a creator and a deletion time that must change nothing.
  std::function<absl::StatusOr<Summary>(grpc::CallContext&, const std::string& id,
                                        const std::string& name)>
      update;
  // Drops the response and keeps the status, as the effect is checked through find and list.
  std::function<absl::Status(grpc::CallContext&, const std::string& id)> remove;
};

// Fills the six operations of a Kind. Type goes into the message and method names, field into the
// accessors and plural into the list call; the list accessor is field with an s added, as image
// gives images(). Designated initializers must follow declaration order, so the macro comes after
// the four strings. Lambdas using ASSIGN_OR_RETURN need a written return type because they return
// both a status and a value. They capture this, so the macro works only inside a fixture member,
// and a Kind must not outlive its test.
#define VORNAL_KIND_OPS(Type, field, plural)                                                       \
  .create = [this](grpc::CallContext& ctx, const std::string& name) -> absl::StatusOr<Summary> {   \
    user::v1::Create##Type##Request r;                                                             \
    r.mutable_##field()->set_name(name);                                                           \
    ASSIGN_OR_RETURN(const user::v1::Create##Type##Response a, f_.service().Create##Type(ctx, r)); \
    return Summarize(a.field());                                                                   \
  },                                                                                               \
  .create_empty =                                                                                  \
      [this](grpc::CallContext& ctx) {                                                             \
        return f_.service().Create##Type(ctx, user::v1::Create##Type##Request()).status();         \
      },                                                                                           \
  .find = [this](grpc::CallContext& ctx, const std::string& id) -> absl::StatusOr<Summary> {       \
    user::v1::Find##Type##Request r;                                                               \
    r.set_id(id);                                                                                  \
    ASSIGN_OR_RETURN(const user::v1::Find##Type##Response a, f_.service().Find##Type(ctx, r));     \
    return Summarize(a.field());                                                                   \
  },                                                                                               \
  .list = [this](grpc::CallContext& ctx) -> absl::StatusOr<std::vector<std::string>> {             \
    ASSIGN_OR_RETURN(const user::v1::Find##plural##Response a,                                     \
                     f_.service().Find##plural(ctx, user::v1::Find##plural##Request()));           \
    return ListIds(a.field##s());                                                                  \
  },                                                                                               \
  .update = [this](grpc::CallContext& ctx, const std::string& id,                                  \
                   const std::string& name) -> absl::StatusOr<Summary> {                           \
    user::v1::Update##Type##Request r;                                                             \
    r.mutable_##field()->set_id(id);                                                               \
    r.mutable_##field()->set_name(name);                                                           \
    r.mutable_##field()->set_created_by_user_id("planted-creator");                                \
    r.mutable_##field()->mutable_deleted_at()->set_seconds(1000);                                  \
    ASSIGN_OR_RETURN(const user::v1::Update##Type##Response a, f_.service().Update##Type(ctx, r)); \
    return Summarize(a.field());                                                                   \
  },                                                                                               \
  .remove = [this](grpc::CallContext& ctx, const std::string& id) {                                \
    user::v1::Delete##Type##Request r;                                                             \
    r.set_id(id);                                                                                  \
    return f_.service().Delete##Type(ctx, r).status();                                             \
  }

// Holds the service for one test and builds the table of kinds against it. The table tests cover
// what the four kinds share; the later ones use the service and the DAOs directly for what
// differs.
class ProvisioningTest : public ::testing::Test {
 protected:
  // Builds a fresh table on each call, bound to this fixture. The refusal texts are compared word
  // for word with the log, so "fileGroup" and "a image" have to stay exactly as the service writes
  // them.
  std::vector<Kind> Kinds() {
    return {
        {.name = "file group",
         .read_refusal = "Unauthorized attempt to access a fileGroup",
         .update_refusal = "Unauthorized attempt to access a file group",
         .no_such = "No such file group",
         VORNAL_KIND_OPS(FileGroup, file_group, FileGroups)},
        {.name = "image",
         .read_refusal = "Unauthorized attempt to access a image",
         .update_refusal = "Unauthorized attempt to access a image",
         .no_such = "No such image",
         VORNAL_KIND_OPS(Image, image, Images)},
        {.name = "netboot profile",
         .read_refusal = "Unauthorized attempt to access a netboot profile",
         .update_refusal = "Unauthorized attempt to access a netboot profile",
         .no_such = "No such netboot profile",
         VORNAL_KIND_OPS(NetbootProfile, netboot_profile, NetbootProfiles)},
        {.name = "pipeline",
         .read_refusal = "Unauthorized attempt to access a pipeline",
         .update_refusal = "Unauthorized attempt to access a pipeline",
         .no_such = "No such pipeline",
         VORNAL_KIND_OPS(Pipeline, pipeline, Pipelines)},
    };
  }

  // Stores a file through the DAO with one uploader. The tests rely on that uploader to decide who
  // may read it: the owner's own file can be referenced, a stranger's cannot. The contents also
  // form the name, so "a" is stored as "a.bin". The returned copy carries the id that requests
  // then refer to.
  model::FileInfo PutFile(const std::string& contents, const std::string& uploader) {
    model::FileInfo file;
    file.filename = contents + ".bin";
    file.uploaded_by_user_ids = {uploader};
    const absl::Status status = f_.stores().files_dao->Create(file, contents);
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions returning void.
    EXPECT_TRUE(status.ok()) << status;
    return file;
  }

  // GoogleTest makes a new fixture for each test, so users and records do not carry over between
  // tests. They do pile up within a test, across the kinds of a loop.
  testing::UserServiceFixture f_;
};

#undef VORNAL_KIND_OPS

TEST_F(ProvisioningTest, OnlyTheCreatorReadsChangesAndDeletes) {
  const std::string owner = f_.NewUser("owner").id;
  const std::string other = f_.NewUser("other").id;
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    grpc::CallContext as_owner = f_.CallAs(owner);
    grpc::CallContext as_other = f_.CallAs(other);
    absl::StatusOr<Summary> created = kind.create(as_owner, "owned " + kind.name);
    ASSERT_TRUE(created.ok()) << created.status();

    // Capturing starts after the create and anew for each kind, so a line logged for an earlier
    // kind cannot satisfy these checks.
    std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    absl::Status status = kind.find(as_other, created->id).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_TRUE(log->Contains("msg=\"" + kind.read_refusal + "\"")) << log->Lines().back();
    // The log line names the user who was refused, not the owner of the record.
    EXPECT_TRUE(log->Contains("user=" + other));
    status = kind.update(as_other, created->id, "taken over").status();
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_TRUE(log->Contains("msg=\"" + kind.update_refusal + "\""));
    status = kind.remove(as_other, created->id);
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    // For a delete the refusal wording is checked in the status message, where find and update are
    // checked through the log.
    EXPECT_EQ(status.message(), "You are not authorized to delete this record");
    EXPECT_THAT(kind.list(as_other).value(), Not(Contains(created->id)));
    // The owner's list is the counterpart to the check above it: the record exists and is listed,
    // so its absence for the other user comes from ownership.
    EXPECT_THAT(kind.list(as_owner).value(), Contains(created->id));
    absl::StatusOr<Summary> found = kind.find(as_owner, created->id);
    ASSERT_TRUE(found.ok()) << found.status();
    // Still the original name, so the refused update to "taken over" wrote nothing and the refused
    // delete did not remove the record.
    EXPECT_EQ(found->name, "owned " + kind.name);
  }
}

TEST_F(ProvisioningTest, DeletedRecordsStayReadableAndDeletableButLeaveTheLists) {
  const std::string owner = f_.NewUser("owner").id;
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    grpc::CallContext ctx = f_.CallAs(owner);
    absl::StatusOr<Summary> created = kind.create(ctx, "doomed " + kind.name);
    ASSERT_TRUE(created.ok()) << created.status();
    EXPECT_TRUE(kind.remove(ctx, created->id).ok());
    // Deleting again succeeds, so a client may repeat the call without treating the second answer
    // as an error.
    EXPECT_TRUE(kind.remove(ctx, created->id).ok());
    // Lookup by id still answers the creator after deletion and shows the deletion mark; just the
    // list leaves the record out.
    absl::StatusOr<Summary> found = kind.find(ctx, created->id);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_TRUE(found->deleted);
    EXPECT_THAT(kind.list(ctx).value(), Not(Contains(created->id)));
  }
}

TEST_F(ProvisioningTest, UnknownIdentifiersAndMissingRecordMessages) {
  const std::string owner = f_.NewUser("owner").id;
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    grpc::CallContext ctx = f_.CallAs(owner);
    // This id has 20 characters, as the ids of created records do, but no record carries it.
    absl::Status status = kind.remove(ctx, "unknown-identifier00");
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    // Delete names the kind in its message, while find and update below give the bare "not found".
    EXPECT_EQ(status.message(), kind.no_such);
    status = kind.find(ctx, "unknown-identifier00").status();
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), "not found");
    status = kind.update(ctx, "unknown-identifier00", "named").status();
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), "not found");
    // Validation comes before the lookup.
    status = kind.update(ctx, "unknown-identifier00", "").status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "A name is required");
    // A request without its record is treated like a record without a name and gets the same
    // validation error.
    status = kind.create_empty(ctx);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "A name is required");
    // The owner is new in this test and made only refused calls, so an empty list shows that none
    // of them left a record behind.
    EXPECT_THAT(kind.list(ctx).value(), IsEmpty());
  }
}

TEST_F(ProvisioningTest, AnUpdateChangesTheEditableFieldsOnly) {
  const std::string owner = f_.NewUser("owner").id;
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    grpc::CallContext ctx = f_.CallAs(owner);
    absl::StatusOr<Summary> created = kind.create(ctx, "before " + kind.name);
    ASSERT_TRUE(created.ok()) << created.status();
    // Ids are given by the service and have a fixed length of 20 characters.
    EXPECT_EQ(created->id.size(), 20u);
    EXPECT_EQ(created->created_by, owner);
    // This call also sends "planted-creator" and a deletion time; the checks below would show
    // either one if it were taken over.
    absl::StatusOr<Summary> updated = kind.update(ctx, created->id, "after " + kind.name);
    ASSERT_TRUE(updated.ok()) << updated.status();
    // Looks at the answer and at a fresh read, since an answer alone could be right while the
    // stored record is not.
    for (const Summary& s : {*updated, kind.find(ctx, created->id).value()}) {
      EXPECT_EQ(s.name, "after " + kind.name);
      EXPECT_EQ(s.created_by, owner);
      EXPECT_EQ(s.updated_by, owner);
      // The planted deletion time must not delete the record: deletion goes through the delete
      // call.
      EXPECT_FALSE(s.deleted);
    }
  }
}

TEST_F(ProvisioningTest, FileGroupValidationReportsEveryMissingFile) {
  const std::string owner = f_.NewUser("owner").id;
  grpc::CallContext ctx = f_.CallAs(owner);
  user::v1::CreateFileGroupRequest request;
  request.mutable_file_group()->add_file_info_ids("missing-file-0000000");
  // The same missing id twice, to show that validation neither stops at the first fault nor merges
  // equal ones. With the absent name this gives three messages, joined by "; " in the order name,
  // file, file.
  request.mutable_file_group()->add_file_info_ids("missing-file-0000000");
  const absl::Status status = f_.service().CreateFileGroup(ctx, request).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "A name is required; A child file, when referenced, must be valid; A child file, "
            "when referenced, must be valid");

  // Both files are uploaded by the caller, since a group may newly name only files its caller may
  // read.
  const model::FileInfo a = PutFile("a", owner);
  const model::FileInfo b = PutFile("b", owner);
  request.mutable_file_group()->set_name("boot");
  // The request is reused, so the two missing ids have to go first or the create would fail again.
  request.mutable_file_group()->clear_file_info_ids();
  request.mutable_file_group()->add_file_info_ids(a.id);
  request.mutable_file_group()->add_file_info_ids(b.id);
  absl::StatusOr<user::v1::CreateFileGroupResponse> created =
      f_.service().CreateFileGroup(ctx, request);
  ASSERT_TRUE(created.ok()) << created.status();
  // Refers into created and is read again further down, so created must stay alive and unchanged
  // until then.
  const user::v1::FileGroup& group = created->file_group();
  EXPECT_EQ(group.id().size(), 20u);
  EXPECT_EQ(group.created_by_user_id(), owner);
  EXPECT_EQ(group.updated_by_user_id(), owner);
  // Seconds and nanos both match, so a new record takes its two times from a single clock reading
  // and not from two.
  EXPECT_EQ(group.created_at().seconds(), group.updated_at().seconds());
  EXPECT_EQ(group.created_at().nanos(), group.updated_at().nanos());
  // ElementsAre also checks the order: files come back as they were listed in the request.
  EXPECT_THAT(Ids(group.file_info_ids()), ElementsAre(a.id, b.id));

  // An update without the list empties it.
  user::v1::UpdateFileGroupRequest update;
  update.mutable_file_group()->set_id(group.id());
  update.mutable_file_group()->set_name("renamed");
  absl::StatusOr<user::v1::UpdateFileGroupResponse> updated =
      f_.service().UpdateFileGroup(ctx, update);
  ASSERT_TRUE(updated.ok()) << updated.status();
  // The list is replaced as a whole, not merged, so a client that wants to keep its files has to
  // send them with each update. The stored record is checked next to the answer.
  EXPECT_THAT(updated->file_group().file_info_ids(), IsEmpty());
  EXPECT_THAT(f_.stores().file_groups_dao->FindByID(group.id())->file_info_ids, IsEmpty());

  // The request still names "boot" and two readable files and would pass, so the planted lookup
  // failure is the only reason for it to fail.
  f_.counting().files->FailCall("FindFileInfoByID", 1, absl::UnavailableError("planted"));
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const absl::Status failed = f_.service().CreateFileGroup(ctx, request).status();
  // A failing lookup is not reported as an invalid file. The caller gets kInternal with the
  // original message, and the planted kUnavailable code is not passed on.
  EXPECT_EQ(failed.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed.message(), "planted");
  // The failure is logged twice, once for the child file and once for the group that was being
  // validated.
  EXPECT_TRUE(log->Contains("msg=\"Failed validating child file\""));
  EXPECT_TRUE(log->Contains("msg=\"Failure validating file group\""));
}

TEST_F(ProvisioningTest, AWriteMayNewlyNameOnlyFilesTheCallerMayRead) {
  const std::string owner = f_.NewUser("owner").id;
  const std::string stranger = f_.NewUser("stranger").id;
  grpc::CallContext ctx = f_.CallAs(owner);
  const model::FileInfo own = PutFile("own", owner);
  const model::FileInfo foreign = PutFile("foreign", stranger);

  user::v1::CreateFileGroupRequest group_request;
  group_request.mutable_file_group()->set_name("grab");
  group_request.mutable_file_group()->add_file_info_ids(own.id);
  // One readable and one unreadable file: the expected message appears once, so the caller's own
  // file passes and the stranger's alone is refused. The wording matches that for a missing file,
  // so it does not reveal that the file exists.
  group_request.mutable_file_group()->add_file_info_ids(foreign.id);
  absl::Status status = f_.service().CreateFileGroup(ctx, group_request).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "A child file, when referenced, must be valid");
  user::v1::CreateNetbootProfileRequest profile_request;
  profile_request.mutable_netboot_profile()->set_name("grab");
  profile_request.mutable_netboot_profile()->add_file_info_ids(foreign.id);
  status = f_.service().CreateNetbootProfile(ctx, profile_request).status();
  // A netboot profile applies the same rule but answers differently: kInternal with "not found",
  // where a file group gives kInvalidArgument.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "not found");
  grpc::CallContext as_owner = f_.CallAs(owner);
  // Neither refused create may leave a record behind, not even one without the offending file.
  EXPECT_THAT(f_.service().FindFileGroups(as_owner, {})->file_groups(), IsEmpty());
  EXPECT_THAT(f_.service().FindNetbootProfiles(as_owner, {})->netboot_profiles(), IsEmpty());

  // A record that already names a file keeps it through an update, even when the file is no
  // longer otherwise readable; newly naming another is refused and writes nothing.
  model::FileGroup stored;
  stored.name = "kept";
  stored.file_info_ids = {foreign.id};
  stored.created_by_user_id = owner;
  // Stored through the DAO because the service would refuse a new group naming a stranger's file,
  // as shown above.
  ASSERT_TRUE(f_.stores().file_groups_dao->Create(stored).ok());
  const model::FileInfo later = PutFile("later", stranger);
  user::v1::UpdateFileGroupRequest update;
  update.mutable_file_group()->set_id(stored.id);
  update.mutable_file_group()->set_name("kept and renamed");
  // This file is already on the record, so naming it again is not new and the rename goes through.
  update.mutable_file_group()->add_file_info_ids(foreign.id);
  ASSERT_TRUE(f_.service().UpdateFileGroup(ctx, update).ok());
  update.mutable_file_group()->set_name("grown");
  // The request now lists the old file and one more from the stranger. Just the added one is new
  // to the record, and it is enough to refuse the whole update.
  update.mutable_file_group()->add_file_info_ids(later.id);
  status = f_.service().UpdateFileGroup(ctx, update).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "A child file, when referenced, must be valid");
  // The name is from the accepted update and not "grown", so the refused one did not write its
  // other fields either.
  EXPECT_EQ(f_.stores().file_groups_dao->FindByID(stored.id)->name, "kept and renamed");

  model::NetbootProfile profile;
  profile.name = "kept";
  // The profile starts with a file its creator may read, so the refusal below can come only from
  // the file added by the update.
  profile.file_info_ids = {own.id};
  profile.created_by_user_id = owner;
  ASSERT_TRUE(f_.stores().netboot_profiles_dao->Create(profile).ok());
  user::v1::UpdateNetbootProfileRequest profile_update;
  profile_update.mutable_netboot_profile()->set_id(profile.id);
  profile_update.mutable_netboot_profile()->set_name("grown");
  profile_update.mutable_netboot_profile()->add_file_info_ids(own.id);
  profile_update.mutable_netboot_profile()->add_file_info_ids(later.id);
  status = f_.service().UpdateNetbootProfile(ctx, profile_update).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "not found");
  // As with the group, the name sent along with the refused file is not stored.
  EXPECT_EQ(f_.stores().netboot_profiles_dao->FindByID(profile.id)->name, "kept");
}

TEST_F(ProvisioningTest, ReferencedRecordsMustExist) {
  const std::string owner = f_.NewUser("owner").id;
  grpc::CallContext ctx = f_.CallAs(owner);
  user::v1::CreateNetbootProfileRequest profile;
  profile.mutable_netboot_profile()->set_name("pxe");
  // Just the group id is wrong here; the name is set, so validation passes and the failure comes
  // from looking up the reference.
  profile.mutable_netboot_profile()->add_file_group_ids("missing-group-000000");
  absl::Status status = f_.service().CreateNetbootProfile(ctx, profile).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "not found");
  // The reference must be resolved before the profile counts as created: the failed call leaves
  // nothing in the list.
  EXPECT_THAT(f_.service().FindNetbootProfiles(ctx, {})->netboot_profiles(), IsEmpty());

  // With stored references; an update without the lists empties both.
  const model::FileInfo file = PutFile("kernel", owner);
  model::FileGroup group;
  group.name = "initrd";
  group.created_by_user_id = owner;
  ASSERT_TRUE(f_.stores().file_groups_dao->Create(group).ok());
  // The name stays in the reused request, while the missing group id has to be removed before the
  // real one is added.
  profile.mutable_netboot_profile()->clear_file_group_ids();
  profile.mutable_netboot_profile()->add_file_group_ids(group.id);
  profile.mutable_netboot_profile()->add_file_info_ids(file.id);
  absl::StatusOr<user::v1::CreateNetbootProfileResponse> pxe =
      f_.service().CreateNetbootProfile(ctx, profile);
  ASSERT_TRUE(pxe.ok()) << pxe.status();
  user::v1::UpdateNetbootProfileRequest emptied;
  emptied.mutable_netboot_profile()->set_id(pxe->netboot_profile().id());
  emptied.mutable_netboot_profile()->set_name("pxe");
  ASSERT_TRUE(f_.service().UpdateNetbootProfile(ctx, emptied).ok());
  // Read from storage, because the update's answer was checked for success alone.
  absl::StatusOr<model::NetbootProfile> stored_profile =
      f_.stores().netboot_profiles_dao->FindByID(pxe->netboot_profile().id());
  ASSERT_TRUE(stored_profile.ok());
  EXPECT_THAT(stored_profile->file_group_ids, IsEmpty());
  EXPECT_THAT(stored_profile->file_info_ids, IsEmpty());

  user::v1::CreateImageRequest image;
  image.mutable_image()->set_name("debian");
  image.mutable_image()->add_compatible_service_ids("missing-service-0000");
  status = f_.service().CreateImage(ctx, image).status();
  // An unknown service gives the same kInternal and "not found" as an unknown file group did for
  // the profile.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "not found");
  EXPECT_THAT(f_.service().FindImages(ctx, {})->images(), IsEmpty());

  model::Service service;
  service.name = "k3s";
  service.display_name = "K3s";
  // The service record goes in through the DAO, and its id is taken from the object afterwards for
  // the image request.
  ASSERT_TRUE(f_.stores().services_dao->Create(service).ok());
  image.mutable_image()->clear_compatible_service_ids();
  image.mutable_image()->add_compatible_service_ids(service.id);
  absl::StatusOr<user::v1::CreateImageResponse> created = f_.service().CreateImage(ctx, image);
  ASSERT_TRUE(created.ok()) << created.status();
  // The link is checked from the other side: the request named the service on the image, and the
  // stored service now lists that image.
  EXPECT_THAT(f_.stores().services_dao->FindByID(service.id)->compatible_image_ids,
              ElementsAre(created->image().id()));

  // An update without the list empties it.
  user::v1::UpdateImageRequest update;
  update.mutable_image()->set_id(created->image().id());
  update.mutable_image()->set_name("debian 12");
  absl::StatusOr<user::v1::UpdateImageResponse> updated = f_.service().UpdateImage(ctx, update);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_THAT(updated->image().compatible_service_ids(), IsEmpty());
}

TEST_F(ProvisioningTest, ImagesPublicFlagAndFilterGrantAndNarrowNothing) {
  const std::string owner = f_.NewUser("owner").id;
  const std::string other = f_.NewUser("other").id;
  grpc::CallContext ctx = f_.CallAs(owner);
  std::vector<std::string> ids;
  // Two public images of one owner that differ in name and distribution, so a filter on "debian"
  // would drop one of them if it were applied.
  for (const char* distribution : {"debian", "alpine"}) {
    user::v1::CreateImageRequest image;
    image.mutable_image()->set_name(distribution);
    image.mutable_image()->set_distribution(distribution);
    image.mutable_image()->set_public_(true);
    absl::StatusOr<user::v1::CreateImageResponse> created = f_.service().CreateImage(ctx, image);
    ASSERT_TRUE(created.ok()) << created.status();
    // The flag is stored and answered as sent, so the refusal below is not due to the flag being
    // lost.
    EXPECT_TRUE(created->image().public_());
    // Collected in creation order, which the final comparison depends on.
    ids.push_back(created->image().id());
  }
  grpc::CallContext as_other = f_.CallAs(other);
  user::v1::FindImageRequest find;
  find.set_id(ids[0]);
  // Being public does not open an image to other users; finding it stays with the creator.
  EXPECT_EQ(f_.service().FindImage(as_other, find).status().code(),
            absl::StatusCode::kPermissionDenied);
  user::v1::FindImagesRequest filtered;
  filtered.mutable_filter()->set_distribution("debian");
  // The filter is accepted but does not narrow: both images come back, "alpine" included, in the
  // order they were created.
  EXPECT_EQ(ListIds(f_.service().FindImages(ctx, filtered)->images()), ids);
}

TEST_F(ProvisioningTest, PipelineNamesAreUniqueOverAllUsersAndDeletedOnes) {
  const std::string alice = f_.NewUser("alice").id;
  const std::string bob = f_.NewUser("bob").id;
  grpc::CallContext as_alice = f_.CallAs(alice);
  grpc::CallContext as_bob = f_.CallAs(bob);
  user::v1::CreatePipelineRequest create;
  create.mutable_pipeline()->set_name("nightly");
  create.mutable_pipeline()->set_description("every night");
  create.mutable_pipeline()->set_paused(true);
  absl::StatusOr<user::v1::CreatePipelineResponse> nightly =
      f_.service().CreatePipeline(as_alice, create);
  ASSERT_TRUE(nightly.ok()) << nightly.status();
  EXPECT_TRUE(nightly->pipeline().paused());

  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Bob sends Alice's request unchanged. He owns no pipeline, so the clash on "nightly" shows that
  // names are unique across users and not per creator.
  absl::Status status = f_.service().CreatePipeline(as_bob, create).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  // The clash is reported as kInternal and carries the storage layer's text, so the check looks
  // for a fragment and not the whole message.
  EXPECT_THAT(std::string(status.message()), HasSubstr("duplicate key"));
  EXPECT_TRUE(log->Contains("msg=\"Failed creating new pipeline\""));

  // The description and paused true are still in the reused request, so the new pipeline starts
  // with both set. The clearing check at the end needs that.
  create.mutable_pipeline()->set_name("weekly");
  absl::StatusOr<user::v1::CreatePipelineResponse> weekly =
      f_.service().CreatePipeline(as_alice, create);
  ASSERT_TRUE(weekly.ok()) << weekly.status();
  user::v1::DeletePipelineRequest remove;
  remove.set_id(nightly->pipeline().id());
  // The deletion has to come before the rename: it shows that a deleted pipeline keeps its name
  // reserved, even against its own creator.
  ASSERT_TRUE(f_.service().DeletePipeline(as_alice, remove).ok());
  user::v1::UpdatePipelineRequest rename;
  rename.mutable_pipeline()->set_id(weekly->pipeline().id());
  rename.mutable_pipeline()->set_name("nightly");
  status = f_.service().UpdatePipeline(as_alice, rename).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()), HasSubstr("duplicate key"));

  // paused false and an absent description clear them.
  rename.mutable_pipeline()->set_name("weekly");
  // The request now carries the pipeline's current name, so keeping one's own name is not a
  // duplicate.
  absl::StatusOr<user::v1::UpdatePipelineResponse> updated =
      f_.service().UpdatePipeline(as_alice, rename);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_FALSE(updated->pipeline().paused());
  // The answer leaves the description out, while the stored record below holds an empty string: an
  // empty description is answered as absent.
  EXPECT_FALSE(updated->pipeline().has_description());
  absl::StatusOr<model::Pipeline> stored =
      f_.stores().pipelines_dao->FindByID(weekly->pipeline().id());
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->paused);
  EXPECT_EQ(stored->description, "");

  user::v1::FindPipelinesRequest with_filter;
  // Marks the filter as present without setting anything in it; the result must equal that of a
  // request with no filter.
  with_filter.mutable_filter();
  EXPECT_EQ(ListIds(f_.service().FindPipelines(as_alice, with_filter)->pipelines()),
            ListIds(f_.service().FindPipelines(as_alice, {})->pipelines()));
  // Fixes what both lists contain, since two equal empty lists would also have matched. The
  // deleted "nightly" is left out.
  EXPECT_THAT(ListIds(f_.service().FindPipelines(as_alice, {})->pipelines()),
              ElementsAre(weekly->pipeline().id()));
}

}  // namespace
}  // namespace vornal::usergrpcservertest
