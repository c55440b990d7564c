#ifndef VORNAL_CMD_API_USERGRPCSERVER_CREATOR_OWNED_H_
#define VORNAL_CMD_API_USERGRPCSERVER_CREATOR_OWNED_H_

// The steps shared by the records that belong to their creator alone (file groups, images,
// netboot profiles, pipelines): only the user in a record's `created_by_user_id` reads, changes
// or deletes it, and a list shows each caller its own records only. An operation reads as its
// kind's own steps around one of these:
//
//   ASSIGN_OR_RETURN(model::FileGroup stored,
//                    FileGroups().Create(caller, std::move(file_group), validation, links));
//
// Each kind passes its texts once (CreatorOwnedTexts). Every store failure but a missing record
// is logged with the error in "error" and answered Internal with the error's text.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/image.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/pipeline.h"
#include "cmd/api/usergrpcserver/device_access.h"
#include "cmd/api/usergrpcserver/handler_support.h"
#include "pkg/log/logger.h"
#include "pkg/util/status_macros.h"

namespace vornal::dao {
class FileGroupsDAO;
struct ImageFilter;
class ImagesDAO;
class NetbootProfilesDAO;
class PipelinesDAO;
}  // namespace vornal::dao

namespace vornal::usergrpcserver {

// The texts with which one kind logs and answers.
struct CreatorOwnedTexts {
  std::string_view validation_error;          // a validation that failed with an error
  std::string_view validation_failed_create;  // findings on create (debug)
  std::string_view validation_failed_update;  // findings on update (debug)
  std::string_view create_failed;
  std::string_view find_failed;  // read, update and delete lookups
  std::string_view list_failed;
  std::string_view update_failed;
  std::string_view delete_failed;
  std::string_view no_such;      // the NotFound text of a delete
  std::string_view read_kind;    // the refused read's kind, with its article ("a fileGroup")
  std::string_view update_kind;  // the refused update's kind ("a file group")
};

// The store calls that differ between the kinds: every live record of the kind that `creator`
// made (no other condition, no projection), and the soft delete (images record no deleter).
absl::StatusOr<std::vector<model::FileGroup>> FindAllLive(dao::FileGroupsDAO& store,
                                                          const std::string& creator);
absl::StatusOr<std::vector<model::Image>> FindAllLive(dao::ImagesDAO& store,
                                                      const std::string& creator);
// Images narrowed to those compatible with one of `filter`'s services, when it names any.
absl::StatusOr<std::vector<model::Image>> FindAllLive(dao::ImagesDAO& store,
                                                      const std::string& creator,
                                                      const dao::ImageFilter& filter);
absl::StatusOr<std::vector<model::NetbootProfile>> FindAllLive(dao::NetbootProfilesDAO& store,
                                                               const std::string& creator);
absl::StatusOr<std::vector<model::Pipeline>> FindAllLive(dao::PipelinesDAO& store,
                                                         const std::string& creator);
absl::Status DeleteSoftly(dao::FileGroupsDAO& store, const std::string& id,
                          const std::string& caller);
absl::Status DeleteSoftly(dao::ImagesDAO& store, const std::string& id, const std::string& caller);
absl::Status DeleteSoftly(dao::NetbootProfilesDAO& store, const std::string& id,
                          const std::string& caller);
absl::Status DeleteSoftly(dao::PipelinesDAO& store, const std::string& id,
                          const std::string& caller);

// One kind's five operations after the caller is known and the request converted. `Store` has
// Create, FindByID and Update of `Record`; FindAllLive and DeleteSoftly above take it.
//
// Thread-safety: holds references only; any number of calls at once. REQUIRES the logger,
// texts and store outlive it.
template <typename Record, typename Store>
class CreatorOwned {
 public:
  // The links a write newly makes, checked after validation (and on update after the lookup
  // and the creator check); `stored` is null on create. It answers its own refusal.
  using LinkCheck = std::function<absl::Status(const Record& record, const Record* stored)>;

  CreatorOwned(const log::Logger& logger, const CreatorOwnedTexts& texts, Store& store)
      : logger_(logger), texts_(texts), store_(store) {}

  // Validation's answer, the links, creator and editor := caller, Create. An identifier in
  // `record` is kept; the store makes one when it is empty.
  absl::StatusOr<Record> Create(const std::string& caller, Record record,
                                const ValidationResult& validation,
                                const LinkCheck& links = nullptr) const {
    RETURN_IF_ERROR(ValidationAnswerWithTexts(logger_, texts_.validation_error,
                                              texts_.validation_failed_create,
                                              WithTextCaps(record, validation)));
    if (links) RETURN_IF_ERROR(links(record, nullptr));
    DropAuditFields(record);
    record.created_by_user_id = caller;
    record.updated_by_user_id = caller;
    if (absl::Status status = store_.Create(record); !status.ok()) {
      return InternalAnswer(logger_, texts_.create_failed, status);
    }
    return record;
  }

  // The record, deleted or not, when the caller created it.
  absl::StatusOr<Record> Find(const std::string& caller, const std::string& id) const {
    absl::StatusOr<Record> stored = store_.FindByID(id);
    if (!stored.ok()) return LookupFailure(logger_, stored.status(), texts_.find_failed);
    RETURN_IF_ERROR(AccessAnswer(logger_, CreatedBy(stored->created_by_user_id, caller), caller,
                                 Refusal::kAccess, texts_.read_kind));
    return stored;
  }

  // The caller's live records in the store's order, narrowed by the kind's own `conditions`
  // where FindAllLive takes any. The store is asked for the caller's records only, so the
  // listing holds no one else's.
  template <typename... Conditions>
  absl::StatusOr<std::vector<Record>> List(const std::string& caller,
                                           const Conditions&... conditions) const {
    if (caller.empty()) return std::vector<Record>();
    absl::StatusOr<std::vector<Record>> all = FindAllLive(store_, caller, conditions...);
    if (!all.ok()) return InternalAnswer(logger_, texts_.list_failed, all.status());
    std::vector<Record> own;
    for (Record& record : *all) {
      if (CreatedBy(record.created_by_user_id, caller)) own.push_back(std::move(record));
    }
    return own;
  }

  // Validation's answer first (an invalid update of an unknown record is InvalidArgument), the
  // lookup by the update's identifier, the caps on the texts it changes, the creator check, the
  // links, then the editable fields (Assign, lists whole) and editor := caller onto the stored
  // record, Update.
  absl::StatusOr<Record> Update(const std::string& caller, const Record& update,
                                const ValidationResult& validation,
                                const LinkCheck& links = nullptr) const {
    RETURN_IF_ERROR(ValidationAnswerWithTexts(logger_, texts_.validation_error,
                                              texts_.validation_failed_update, validation));
    absl::StatusOr<Record> stored = store_.FindByID(update.id);
    if (!stored.ok()) return LookupFailure(logger_, stored.status(), texts_.find_failed);
    RETURN_IF_ERROR(ValidationAnswerWithTexts(logger_, texts_.validation_error,
                                              texts_.validation_failed_update,
                                              ChangedTextCaps(update, *stored)));
    RETURN_IF_ERROR(AccessAnswer(logger_, CreatedBy(stored->created_by_user_id, caller), caller,
                                 Refusal::kAccess, texts_.update_kind));
    if (links) RETURN_IF_ERROR(links(update, &*stored));
    stored->Assign(update);
    stored->updated_by_user_id = caller;
    if (absl::Status status = store_.Update(*stored); !status.ok()) {
      return InternalAnswer(logger_, texts_.update_failed, status);
    }
    return stored;
  }

  // A soft delete by the creator; a deleted record may be deleted again.
  absl::Status Delete(const std::string& caller, const std::string& id) const {
    absl::StatusOr<Record> stored = store_.FindByID(id);
    if (!stored.ok()) {
      return LookupFailure(logger_, stored.status(), texts_.find_failed, texts_.no_such);
    }
    RETURN_IF_ERROR(AccessAnswer(logger_, CreatedBy(stored->created_by_user_id, caller), caller,
                                 Refusal::kDelete, texts_.update_kind));
    if (absl::Status status = DeleteSoftly(store_, id, caller); !status.ok()) {
      return InternalAnswer(logger_, texts_.delete_failed, status);
    }
    return absl::OkStatus();
  }

 private:
  const log::Logger& logger_;
  const CreatorOwnedTexts& texts_;
  Store& store_;
};

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_CREATOR_OWNED_H_
