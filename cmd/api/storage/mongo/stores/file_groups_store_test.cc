/*
 * Checks how file groups depend on the files they name. Each test starts with two files in the
 * bucket and a decoy record elsewhere, then creates and updates groups that name them and reads
 * the results back. The tests show that a bad reference blocks the write completely, that a group
 * survives the deletion of its file, and that a deleted group leaves the lists but can still be
 * found by identifier.
 */
#include "cmd/api/storage/mongo/stores/file_groups_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

namespace vornal::mongo {
namespace {

class FileGroupsStoreTest : public StoreTest {
 protected:
  // GoogleTest builds a new fixture for each test, and the base class has set up db_ by the time
  // this body runs.
  FileGroupsStoreTest() {
    const absl::StatusOr<std::int64_t> written =
        db_->GetBucket().UploadFromBytes("f1", "kernel", nullptr, "contents");
    EXPECT_TRUE(written.ok()) << written.status();
    // Only the files document is written, with no upload behind it. That is enough for a reference
    // check, which asks whether the file is listed and not for its contents.
    Insert("fs.files", Document{{"_id", "f2"}, {"filename", "initrd"}, {"length", 0}});
    // A record of another kind under a file's identifier is no file.
    Insert("fileInfos", Document{{"_id", "f3"}});
  }

  // The identifier stays empty, so Create() has to assign one.
  static model::FileGroup Group(const std::string& user, std::vector<std::string> files) {
    model::FileGroup group;
    group.name = "boot";
    group.created_by_user_id = user;
    group.file_info_ids = model::List<std::string>(std::move(files));
    return group;
  }

  std::unique_ptr<MongoFileGroupsDAO> store_ = NewFileGroupsDAO(*db_);
};

TEST_F(FileGroupsStoreTest, EnsuresItsIndexes) {
  EXPECT_EQ(IndexNames("fileGroups"),
            (std::set<std::string>{"_id_", "createdBy_1", "deletedAt_1", "fileInfos_1"}));
}

TEST_F(FileGroupsStoreTest, WritesCheckTheFilesInTheBucket) {
  // Every case below updates this one group, so its file list carries over from case to case.
  model::FileGroup existing = Group("u1", {"f1"});
  ASSERT_TRUE(store_->Create(existing).ok());

  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool ok;
  };
  // One known file does not make up for an unknown one beside it. "f3" does exist as a document,
  // but in another collection, so it is refused only if the check looks in the right place.
  const Case cases[] = {
      {"stored files", {"f1", "f2"}, true},
      {"no files", {}, true},
      {"an unknown file", {"f1", "f9"}, false},
      {"an identifier of another collection", {"f3"}, false},
      {"an empty identifier", {""}, false},
  };
  // Each file list is tried twice, once in a new group and once as a change to the existing one,
  // because both writes must apply the same check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::FileGroup created = Group("u1", c.files);
    const std::int64_t before = Count("fileGroups");
    const absl::Status status = store_->Create(created);

    absl::StatusOr<model::FileGroup> changed = store_->FindByID(existing.id);
    ASSERT_TRUE(changed.ok());
    changed->file_info_ids = model::List<std::string>(c.files);
    const absl::Status updated = store_->Update(*changed);
    absl::StatusOr<model::FileGroup> after = store_->FindByID(existing.id);
    ASSERT_TRUE(after.ok());
    if (!c.ok) {
      EXPECT_THAT(status, IsNotFound());
      EXPECT_EQ(Count("fileGroups"), before);
      EXPECT_THAT(updated, IsNotFound());
      // The refused update must leave the old list. By the time the failing cases run, the second
      // case has emptied it, so the stored list is {} and differs from, say, {"f1", "f9"}.
      EXPECT_NE(std::vector<std::string>(after->file_info_ids), c.files);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_TRUE(updated.ok()) << updated;
    EXPECT_EQ(created.created_at, created.updated_at);
    EXPECT_EQ(std::vector<std::string>(after->file_info_ids), c.files);
    // An empty list leaves the field out of the document.
    EXPECT_EQ(Stored("fileGroups", created.id).Find("fileInfos").has_value(), !c.files.empty());
  }

  // With no files to check, NotFound can only come from the unknown group identifier.
  model::FileGroup unknown = Group("u1", {});
  unknown.id = "nope";
  EXPECT_THAT(store_->Update(unknown), IsNotFound());
  EXPECT_THAT(store_->FindByID("nope").status(), IsNotFound());
}

TEST_F(FileGroupsStoreTest, AGroupOutlivesItsFilesAndListsSkipDeletedGroups) {
  model::FileGroup mine = Group("u1", {"f1"});
  ASSERT_TRUE(store_->Create(mine).ok());
  model::FileGroup theirs = Group("u2", {"f2"});
  ASSERT_TRUE(store_->Create(theirs).ok());
  // Really removes the file while `mine` still names it; the list below must return the group with
  // "f1" in it.
  ASSERT_TRUE(db_->GetBucket().DeleteByID("f1").ok());

  absl::StatusOr<std::vector<model::FileGroup>> own =
      store_->FindAllWhere({.created_by_user_id = "u1"});
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(std::vector<std::string>(own->front().file_info_ids), std::vector<std::string>{"f1"});

  EXPECT_THAT(store_->DeleteSoftlyByID("nope", "u1"), IsNotFound());
  ASSERT_TRUE(store_->DeleteSoftlyByID(mine.id, "u1").ok());
  absl::StatusOr<std::vector<model::FileGroup>> all = store_->FindAllWhere({});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().id, theirs.id);
  // The list has dropped this group, yet a lookup by identifier returns it together with the user
  // who deleted it.
  absl::StatusOr<model::FileGroup> deleted = store_->FindByID(mine.id);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->deleted_by_user_id, "u1");
  EXPECT_EQ(Count("fs.files", Document{{"_id", "f2"}}), 1);
}

}  // namespace
}  // namespace vornal::mongo
