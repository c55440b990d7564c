// The service-instance validator that creation, update and the REST endpoint share: the plan
// and its service, the host name, and the owner's quotas of the plan and of its service.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instance_filter.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/redis/lock.h"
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

struct Quota {
  const char* member;
  bool by_plan;
  const char* suffix;
};
constexpr Quota kQuotas[] = {{"maxPlanInstances", true, " instances of the current plan"},
                             {"maxServiceInstances", false, " instances"}};

// The quota lock is held from the second count to the store write, lambda hooks and the Stripe
// subscription included; its lifetime bounds how long a holder that vanished blocks the owner.
constexpr char kQuotaLockPrefix[] = "lock:serviceInstanceQuota:";
constexpr absl::Duration kQuotaLockLifetime = absl::Seconds(60);
constexpr absl::Duration kQuotaLockRetry = absl::Milliseconds(20);
constexpr absl::Duration kQuotaLockGiveUp = absl::Seconds(30);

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
  absl::StatusOr<std::vector<jsonapi::ErrorObject>> quotas = QuotaFindings(*result.plan, caller);
  if (!quotas.ok()) return quotas.status();
  for (jsonapi::ErrorObject& finding : *quotas) result.errors.push_back(std::move(finding));
  return result;
}

absl::StatusOr<std::vector<jsonapi::ErrorObject>> UserGrpcServer::QuotaFindings(
    const model::Plan& plan, const std::string& caller) const {
  // Quotas count the owner's live instances, whoever created them.
  std::vector<jsonapi::ErrorObject> findings;
  for (const Quota& quota : kQuotas) {
    const std::optional<double> limit = QuotaOf(plan, quota.member);
    if (!limit) continue;
    dao::ServiceInstanceFilter filter;
    if (quota.by_plan) {
      filter.plan_id = plan.id;
    } else {
      filter.service_id = plan.service_id;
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
      findings.push_back(
          ValidationError(absl::StrCat("This particular service only allows provisioning up to ",
                                       util::FormatFloat(*limit, 'g'), quota.suffix)));
    }
  }
  return findings;
}

absl::StatusOr<std::unique_ptr<redis::RedisLock>> UserGrpcServer::LockQuotas(
    const model::Plan& plan, const std::string& caller) const {
  bool limited = false;
  for (const Quota& quota : kQuotas) limited |= QuotaOf(plan, quota.member).has_value();
  if (!limited) return nullptr;
  // One key per owner and service covers both quotas: the service's count spans its plans.
  absl::StatusOr<redis::RedisLock> lock = redis::RedisLock::Acquire(
      c_.redis_client, absl::StrCat(kQuotaLockPrefix, caller, ":", plan.service_id),
      kQuotaLockLifetime, kQuotaLockRetry, kQuotaLockGiveUp);
  if (!lock.ok()) {
    logger_.Error("Failed obtaining a distributed lock", {{"error", lock.status()}});
    return absl::UnavailableError(
        absl::StrCat("Failed checking the service instance quotas: ", lock.status().message()));
  }
  return std::make_unique<redis::RedisLock>(*std::move(lock));
}

}  // namespace vornal::usergrpcserver
