// The service-instance validator that creation, update and the REST endpoint share: the plan
// and its service, the host name, and the owner's quotas of the plan and of its service.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instance_filter.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/util/format_float.h"

namespace vornal::usergrpcserver {
namespace {

// One label of a host name: letters and digits, with hyphens inside but not at either end.
bool IsHostNameLabel(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Labels joined by single dots, no length limit. A scan rather than a regular expression:
// std::regex recurses per character and a long client-chosen text would exhaust the stack.
bool IsHostName(std::string_view text) {
  while (true) {
    const size_t dot = text.find('.');
    if (!IsHostNameLabel(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// The limit a plan's metadata member sets: any JSON number (a double from JSON, or an
// integer a stored document holds); texts, booleans, null and objects set none.
std::optional<double> QuotaOf(const model::Plan& plan, const std::string& member) {
  const auto it = plan.metadata.find(member);
  if (it == plan.metadata.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

}  // namespace

absl::StatusOr<ServiceInstanceValidation> UserGrpcServer::ValidateServiceInstance(
    model::ServiceInstance& instance, bool existing, const std::string& caller) const {
  ServiceInstanceValidation result;
  if (instance.plan_id.empty()) {
    result.errors.push_back(ValidationError("A reference to a service plan is required"));
  } else {
    absl::StatusOr<model::Plan> plan = c_.plans_dao.FindByID(instance.plan_id);
    if (plan.ok()) {
      result.plan = *std::move(plan);
    } else if (dao::IsErrNotFound(plan.status())) {
      result.errors.push_back(ValidationError("A service plan must be valid"));
    } else {
      logger_.Error("Failed loading service plan", {{"error", plan.status()}});
      return plan.status();
    }
  }

  if (result.plan) {
    if (instance.service_id.empty()) instance.service_id = result.plan->service_id;
    absl::StatusOr<model::Service> service = c_.services_dao.FindByID(instance.service_id);
    if (service.ok()) {
      if (service->id != result.plan->service_id) {
        result.errors.push_back(
            ValidationError("A service reference, when provided, must be match the service plan"));
      }
      result.service = *std::move(service);
    } else if (dao::IsErrNotFound(service.status())) {
      result.errors.push_back(ValidationError("A service must be valid"));
    } else {
      logger_.Error("Failed loading service", {{"error", service.status()}});
      return service.status();
    }
  }

  if (const auto hostname = instance.metadata.find("hostname");
      hostname != instance.metadata.end() && !IsHostName(hostname->second)) {
    result.errors.push_back(ValidationError(
        "A hostname, when provided, must consist of a valid combo of alpha, dashes, and periods"));
  }

  if (existing || !result.plan) return result;
  // Quotas count the owner's live instances, whoever created them; the count and the later
  // store write are not atomic.
  struct Quota {
    const char* member;
    bool by_plan;
    const char* suffix;
  };
  for (const Quota& quota : {Quota{"maxPlanInstances", true, " instances of the current plan"},
                             Quota{"maxServiceInstances", false, " instances"}}) {
    const std::optional<double> limit = QuotaOf(*result.plan, quota.member);
    if (!limit) continue;
    dao::ServiceInstanceFilter filter;
    if (quota.by_plan) {
      filter.plan_id = result.plan->id;
    } else {
      filter.service_id = result.plan->service_id;
    }
    filter.user_id = caller;
    absl::StatusOr<std::vector<model::ServiceInstance>> held =
        c_.service_instances_dao.FindAllWhere(filter);
    if (!held.ok()) {
      logger_.Error("Failed looking up existing service instances", {{"error", held.status()}});
      return held.status();
    }
    // Compared in floating point so that no limit overflows a count.
    if (static_cast<double>(held->size()) >= std::trunc(*limit)) {
      result.errors.push_back(
          ValidationError(absl::StrCat("This particular service only allows provisioning up to ",
                                       util::FormatFloat(*limit, 'g'), quota.suffix)));
    }
  }
  return result;
}

}  // namespace vornal::usergrpcserver
