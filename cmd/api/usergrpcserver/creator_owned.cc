#include "cmd/api/usergrpcserver/creator_owned.h"

#include "cmd/api/storage/dao/file_group_filter.h"
#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/image_filter.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/dao/netboot_profile_filter.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/pipeline_filter.h"
#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/dao/projection.h"

namespace vornal::usergrpcserver {

absl::StatusOr<std::vector<model::FileGroup>> FindAllLive(dao::FileGroupsDAO& store,
                                                          const std::string& creator) {
  dao::FileGroupFilter filter;
  filter.created_by_user_id = creator;
  return store.FindAllWhere(filter);
}

absl::StatusOr<std::vector<model::Image>> FindAllLive(dao::ImagesDAO& store,
                                                      const std::string& creator) {
  dao::ImageFilter filter;
  filter.created_by_user_id = creator;
  return store.FindAllWhere(filter);
}

absl::StatusOr<std::vector<model::Image>> FindAllLive(dao::ImagesDAO& store,
                                                      const std::string& creator,
                                                      const dao::ImageFilter& filter) {
  dao::ImageFilter live;
  live.created_by_user_id = creator;
  live.compatible_service_ids = filter.compatible_service_ids;
  return store.FindAllWhere(live);
}

absl::StatusOr<std::vector<model::NetbootProfile>> FindAllLive(dao::NetbootProfilesDAO& store,
                                                               const std::string& creator) {
  dao::NetbootProfileFilter filter;
  filter.created_by_user_id = creator;
  return store.FindAllWhere(filter, dao::Projection());
}

absl::StatusOr<std::vector<model::Pipeline>> FindAllLive(dao::PipelinesDAO& store,
                                                         const std::string& creator) {
  dao::PipelineFilter filter;
  filter.created_by_user_id = creator;
  return store.FindAllWhere(filter, dao::Projection());
}

absl::Status DeleteSoftly(dao::FileGroupsDAO& store, const std::string& id,
                          const std::string& caller) {
  return store.DeleteSoftlyByID(id, caller);
}

absl::Status DeleteSoftly(dao::ImagesDAO& store, const std::string& id, const std::string&) {
  return store.DeleteSoftlyByID(id);
}

absl::Status DeleteSoftly(dao::NetbootProfilesDAO& store, const std::string& id,
                          const std::string& caller) {
  return store.DeleteSoftlyByID(id, caller);
}

absl::Status DeleteSoftly(dao::PipelinesDAO& store, const std::string& id,
                          const std::string& caller) {
  return store.DeleteSoftlyByID(id, caller);
}

}  // namespace vornal::usergrpcserver
