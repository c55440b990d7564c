// The image validation and its five operations: an operating-system image that only its creator
// reads and changes; its public flag is stored and answered and grants nothing. The store checks
// the named services and lists the image with each of them.

#include "cmd/api/storage/dao/image_filter.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/model/image_pb.h"
#include "cmd/api/usergrpcserver/creator_owned.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

constexpr CreatorOwnedTexts kImageTexts{
    .validation_error = "Failure validating image",
    .validation_failed_create = "Image validation failed",
    .validation_failed_update = "Image validation failed",
    .create_failed = "Failed creating new image",
    .find_failed = "Failed finding image",
    .list_failed = "Failed finding images",
    .update_failed = "Failed updating image",
    .delete_failed = "Failed deleting image",
    .no_such = "No such image",
    .read_kind = "a image",
    .update_kind = "a image",
};

using ImageSteps = CreatorOwned<model::Image, dao::ImagesDAO>;

}  // namespace

ValidationResult UserGrpcServer::ValidateImage(const model::Image& image) const {
  std::vector<jsonapi::ErrorObject> errors;
  if (image.name.empty()) errors.push_back(ValidationError("A name is required"));
  return errors;
}

absl::StatusOr<user::v1::CreateImageResponse> UserGrpcServer::CreateImage(
    grpc::CallContext& ctx, const user::v1::CreateImageRequest& request) {
  LogEntry(logger_, "CreateImage", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Image image;
  model::FromPB(request.image(), image);
  const ValidationResult validation = ValidateImage(image);
  ASSIGN_OR_RETURN(
      const model::Image stored,
      ImageSteps(logger_, kImageTexts, c_.images_dao).Create(caller, std::move(image), validation));
  user::v1::CreateImageResponse response;
  *response.mutable_image() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::FindImageResponse> UserGrpcServer::FindImage(
    grpc::CallContext& ctx, const user::v1::FindImageRequest& request) {
  LogEntry(logger_, "FindImage", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::Image stored,
                   ImageSteps(logger_, kImageTexts, c_.images_dao).Find(caller, request.id()));
  user::v1::FindImageResponse response;
  *response.mutable_image() = model::ToPB(stored);
  return response;
}

// The caller's live images; a filter that names compatible services keeps those compatible
// with one of them. The distribution and creator conditions narrow nothing.
absl::StatusOr<user::v1::FindImagesResponse> UserGrpcServer::FindImages(
    grpc::CallContext& ctx, const user::v1::FindImagesRequest& request) {
  LogEntry(logger_, "FindImages", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  dao::ImageFilter filter;
  dao::FromPB(request.has_filter() ? &request.filter() : nullptr, filter);
  ASSIGN_OR_RETURN(const std::vector<model::Image> own,
                   ImageSteps(logger_, kImageTexts, c_.images_dao).List(caller, filter));
  user::v1::FindImagesResponse response;
  *response.mutable_images() = model::ImagesToPB(own);
  return response;
}

absl::StatusOr<user::v1::UpdateImageResponse> UserGrpcServer::UpdateImage(
    grpc::CallContext& ctx, const user::v1::UpdateImageRequest& request) {
  LogEntry(logger_, "UpdateImage", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  model::Image update;
  model::FromPB(request.image(), update);
  const ValidationResult validation = ValidateImage(update);
  ASSIGN_OR_RETURN(
      const model::Image stored,
      ImageSteps(logger_, kImageTexts, c_.images_dao).Update(caller, update, validation));
  user::v1::UpdateImageResponse response;
  *response.mutable_image() = model::ToPB(stored);
  return response;
}

absl::StatusOr<user::v1::DeleteImageResponse> UserGrpcServer::DeleteImage(
    grpc::CallContext& ctx, const user::v1::DeleteImageRequest& request) {
  LogEntry(logger_, "DeleteImage", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  RETURN_IF_ERROR(ImageSteps(logger_, kImageTexts, c_.images_dao).Delete(caller, request.id()));
  return user::v1::DeleteImageResponse();
}

}  // namespace vornal::usergrpcserver
