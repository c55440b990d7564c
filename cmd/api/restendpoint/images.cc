// Images are read-only here: they come from the catalogue import.

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/image.h"
#include "cmd/api/storage/model/image_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// Distribution and creator stay unset.
user::v1::ImageFilter parseImageFilter(const http::QueryValues& query) {
  user::v1::ImageFilter filter;
  // Every value counts, in query order, repeats and empty values included.
  if (auto services = query.find("filter[compatibleServices]"); services != query.end()) {
    // With the values a, b and a in the query, three ids are added: a, b, a. The loop splits
    // nothing, so a value "a,b" is added as one id.
    for (const std::string& id : services->second) filter.add_compatible_service_ids(id);
  }
  // Without the key in the query the filter is returned empty, and getImages still attaches it to
  // its request.
  return filter;
}

}  // namespace

// GET is the sole method registered on either path; a write would need its own route and handler.
void RestEndpoint::registerImageRoutes(http::Router& v1) {
  v1.Handle("/images", bind(&RestEndpoint::getImages)).Methods({"GET"});
  v1.Handle("/images/{id}", bind(&RestEndpoint::getImage)).Methods({"GET"});
}

void RestEndpoint::getImages(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getImages()", {{"query", QueryText(request)}});
  user::v1::FindImagesRequest find;
  *find.mutable_filter() = parseImageFilter(request.Query());
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindImagesResponse> found =
      user_grpc_server_.FindImages(ctx.get(), find);
  // The response may be read only when the status is ok, so the error has to leave the handler
  // before the list is built.
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("images", model::ImagesFromPB(found->images()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Looks the image up by the id from the path. The message is converted to a model::Image first,
// since the envelope takes model types and not protobuf messages.
void RestEndpoint::getImage(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getImage()", {{"id", id}});
  user::v1::FindImageRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindImageResponse> found = user_grpc_server_.FindImage(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::Image image;
  model::FromPB(found->image(), image);
  Envelope answer;
  answer.Record("image", image);
  // Passes 0 in place of a status, as getImages does.
  SendEnvelope(logger_, writer, 0, answer);
}

}  // namespace vornal::restendpoint
