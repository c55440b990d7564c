#ifndef VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A user's subscription to a catalogue service under one of its plans: the devices reserved
// for it, the SSH keys and image to install, the user's settings and the billing data.
struct ServiceInstance {
  std::string id;
  std::string user_id;  // the owner
  std::string service_id;
  std::string plan_id;
  // No message carries agents and nothing fills the list; it stays empty.
  List<std::string> agent_ids;
  // The user's settings ("hostname", ...).
  TextMap metadata;
  // The billing data: the payment provider's "stripeCustomer", "stripePrice" and
  // "stripeSubscription". Never in JSON; carried both ways by the message conversions.
  TextMap private_metadata;
  List<std::string> device_ids;
  List<std::string> ssh_key_ids;
  std::string image_id;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the agents, devices, image, both metadata maps, plan, service and SSH keys, and
  // the owner only when `other` names one (an update without an owner keeps the stored
  // one).
  void Assign(const ServiceInstance& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&ServiceInstance::id, "id", "_id"),
        Field(&ServiceInstance::user_id, "user", "user", "belongsTo=user"),
        Field(&ServiceInstance::service_id, "service", "service", "belongsTo=service"),
        Field(&ServiceInstance::plan_id, "plan", "plan", "belongsTo=plan"),
        Field(&ServiceInstance::agent_ids, "agents,omitempty", "agents,omitempty", "hasMany=agent"),
        Field(&ServiceInstance::metadata, "metadata", "metadata"),
        Field(&ServiceInstance::private_metadata, "-", "privateMetadata"),
        Field(&ServiceInstance::device_ids, "devices,omitempty", "devices,omitempty",
              "hasMany=device"),
        Field(&ServiceInstance::ssh_key_ids, "sshKeys,omitempty", "sshKeys,omitempty",
              "hasMany=sshKey"),
        Field(&ServiceInstance::image_id, "image,omitempty", "image,omitempty", "belongsTo=image"),
        Field(&ServiceInstance::created_at, "createdAt", "createdAt"),
        Field(&ServiceInstance::created_by_user_id, "createdBy", "createdBy"),
        Field(&ServiceInstance::deleted_at, "-", "deletedAt,omitempty"),
        Field(&ServiceInstance::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&ServiceInstance::updated_at, "updatedAt", "updatedAt"),
        Field(&ServiceInstance::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_SERVICE_INSTANCE_H_
