#ifndef VORNAL_CMD_API_STORAGE_DAO_DEVICES_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_DEVICES_DAO_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/projection.h"

namespace vornal::model {
struct Device;
}  // namespace vornal::model

namespace vornal::dao {

// The document keys of a device whose records the store also keeps on the other side of the
// relation (the chassis's and the owners' "devices", the HAT's "device"). UpdateFields refuses
// them: only Update keeps both sides right.
inline constexpr std::array<std::string_view, 5> kDeviceKeysKeptOnBothSides = {
    "chassis", "hat", "ownerGroup", "ownerTeam", "ownerUser"};

// The document keys that a user's write of a device sets: what Device::Assign copies except the
// agent identifier, the reserving service instance and the configuration (those belong to the
// agent gateway and the reservation logic), and the editor. UpdateUserFields writes them.
inline constexpr std::array<std::string_view, 27> kDeviceUserKeys = {"assetTag",
                                                                     "chassis",
                                                                     "compatiblePlans",
                                                                     "description",
                                                                     "deviceType",
                                                                     "fanProfile",
                                                                     "hat",
                                                                     "identScheme",
                                                                     "ipv4AddrByInterface",
                                                                     "ipv6AddrByInterface",
                                                                     "lastHostname",
                                                                     "lastIpAddr",
                                                                     "macAddrByInterface",
                                                                     "macAddrs",
                                                                     "manufacturer",
                                                                     "model",
                                                                     "name",
                                                                     "netbootProfile",
                                                                     "oem",
                                                                     "ownerGroup",
                                                                     "ownerTeam",
                                                                     "ownerUser",
                                                                     "serialNumber",
                                                                     "tags",
                                                                     "tainted",
                                                                     "uuid",
                                                                     "updatedBy"};

// The storage contract of devices (records of type model::Device). Callers hold only this
// interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class DevicesDAO {
 public:
  virtual ~DevicesDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `device`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Device& device) = 0;

  // Marks the record deleted now by `deleted_by_user_id`; FindByID() still finds it, listings
  // leave it out. ErrNotFound() when there is none.
  virtual absl::Status DeleteSoftlyByID(const std::string& id,
                                        const std::string& deleted_by_user_id) = 0;

  // The devices that the group owns, then the devices listed by each chassis the group owns,
  // with the fields of `projection` (empty: whole records). ErrNotFound() when a device that
  // such a chassis lists is not stored.
  virtual absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& group_id, const Projection& projection) = 0;

  // The records, not soft-deleted, that meet every condition of `filter` (all records for an
  // empty filter), with the fields that `projection` selects (whole records when it is empty).
  virtual absl::StatusOr<std::vector<model::Device>> FindAllWhere(const DeviceFilter& filter,
                                                                  const Projection& projection) = 0;

  // The device bound to that agent identifier, soft-deleted ones included; ErrNotFound() when
  // there is none.
  virtual absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Device> FindByID(const std::string& id) = 0;

  // One device, not deleted, whose MAC address list holds at least one of `mac_addrs` (any one
  // when several do); ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Device> FindByMacAddr(
      const std::vector<std::string>& mac_addrs) = 0;

  // In one atomic step, finds a device that is not deleted, not reserved, not tainted, not in or
  // below a tainted chassis and compatible with `plan_id`, and marks it reserved by `user_id`
  // now; answers the device as changed. ErrNotFound() when no device is free. Two concurrent
  // calls never reserve the same device.
  virtual absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                               const std::string& user_id) = 0;

  // The device with that serial number, soft-deleted ones included; ErrNotFound() when there is
  // none.
  virtual absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial_number) = 0;

  // Clears the device's reservation (user, service instance, time), sets its update time to now,
  // stores it and answers the changed device; ErrNotFound() when it does not exist.
  virtual absl::StatusOr<model::Device> Unreserve(const std::string& device_id) = 0;

  // Replaces the whole stored record that bears `device`'s identifier with it, setting the
  // update time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::Device& device) = 0;

  // Writes only the document keys `keys` of `device` (its stored names: "config", "lastIpAddr")
  // and stamps "updatedAt" with now, also into `device`; a key whose value the whole-record
  // write would leave out as empty is removed from the stored record. The record written is the
  // one with `device.id` while its deletion state is the one `device` shows: a live device for
  // a `device` without deletion time, a deleted one for a `device` that carries one;
  // ErrNotFound() when there is no such record. The records that written reference keys name
  // must exist (ErrNotFound() otherwise). InvalidArgument, and nothing written, for a key that
  // the record does not have, "_id", or one of kDeviceKeysKeptOnBothSides.
  virtual absl::Status UpdateFields(model::Device& device,
                                    const std::vector<std::string>& keys) = 0;

  // Points the device at the configuration `device.config_id` as UpdateFields(device,
  // {"config"}) does (same deletion-state rule, stamp and ErrNotFound()), except that the
  // configuration is not looked up: the caller has just found or stored it, and stored
  // configurations are never removed. Answers the write's status; after a successful write,
  // `stored` holds the record as stored afterwards, or the error of reading it. Stores that can
  // answer the written record with the write itself override this; the default writes, then
  // reads by identifier.
  virtual absl::Status UpdateConfigAndRead(model::Device& device,
                                           absl::StatusOr<model::Device>& stored);

  // A user's change of a device: writes the keys kDeviceUserKeys of `device` (setting them, or
  // removing a key whose value is empty) and stamps "updatedAt" with now, also into `device`,
  // with Update's reference checks, chassis-owner copy and upkeep of the chassis, HAT, group and
  // team on the other side. "agent", "config", the reservation and deletion keys keep the values
  // the database holds, so that a reservation or configuration written since `device` was read
  // survives. The deletion-state rule and ErrNotFound() are UpdateFields'.
  virtual absl::Status UpdateUserFields(model::Device& device) = 0;

  // Agent identity of devices registered without an agent.
  //
  // Gives the live device `id` the agent identifier `agent_id` in one conditional write, only
  // while it has none (stamping its update time), and answers the device as stored afterwards:
  // of two concurrent calls one writes and both answer the winner's identifier. ErrNotFound()
  // when no live (undeleted) device has that identifier.
  virtual absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                          const std::string& agent_id) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_DEVICES_DAO_H_
