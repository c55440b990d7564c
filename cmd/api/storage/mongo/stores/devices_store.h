#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/device_reservation.h"

namespace vornal::mongo {

// Devices in "devices". The store keeps the device in its chassis's "devices", its HAT's
// "device" and the "devices" lists of its owning group and team; a device created in or moved
// into a chassis takes that chassis's three owner fields. A HAT that leaves its device (an
// update that drops or replaces it, the device's deletion) is deleted for good. The soft delete
// keeps the MAC addresses and serial number aside ("_originalMacAddrs",
// "_originalSerialNumber") and frees them for other devices; the unique "macAddrs_1" index
// (over documents whose "macAddrs" is an array) keeps two devices from holding one address.
//
// Writes are single-document operations without a transaction: a failure part-way through the
// reference upkeep leaves the steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoDevicesDAO : public dao::DevicesDAO {
 public:
  // Takes the collection handles only; NewDevicesDAO also ensures the indexes.
  explicit MongoDevicesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Device& device) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& group_id, const dao::Projection& projection) override;
  absl::StatusOr<std::vector<model::Device>> FindAllWhere(
      const dao::DeviceFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) override;
  absl::StatusOr<model::Device> FindByID(const std::string& id) override;
  absl::StatusOr<model::Device> FindByMacAddr(const std::vector<std::string>& mac_addrs) override;
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                       const std::string& user_id) override;
  absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial_number) override;
  absl::StatusOr<model::Device> Unreserve(const std::string& device_id) override;
  absl::Status Update(model::Device& device) override;
  // One update-one on the record's document: the references of the written keys are checked
  // first, the other sides of relations are never touched (those keys are refused).
  absl::Status UpdateFields(model::Device& device, const std::vector<std::string>& keys) override;
  // One find-and-modify that answers the document as written.
  absl::Status UpdateConfigAndRead(model::Device& device,
                                   absl::StatusOr<model::Device>& stored) override;
  // One update-one of the user keys after Update's reference checks and chassis-owner copy,
  // then Update's upkeep of the other sides.
  absl::Status UpdateUserFields(model::Device& device) override;

  // Agent identity of devices registered without an agent.
  absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                  const std::string& agent_id) override;

 private:
  // Copies the three owner fields of the chassis `chassis_id` into `device`, empty ones too.
  absl::Status TakeChassisOwner(model::Device& device) const;
  // Deletes the HAT that left a device; a HAT already gone is logged and is no error.
  absl::Status CascadeDeleteHat(const std::string& hat_id) const;
  absl::StatusOr<model::Device> FindOneWhere(const Document& filter) const;
  // The records that the written keys of `device` refer to must exist.
  absl::Status CheckReferencesOfKeys(const model::Device& device,
                                     const std::vector<std::string>& keys) const;
  // The update of `keys` and "updatedAt" under the deletion-state rule, and the time stamped.
  struct KeysWrite {
    Document filter;
    Document update;
    model::Time now;
  };
  absl::StatusOr<KeysWrite> PrepareKeysWrite(const model::Device& device,
                                             const std::vector<std::string>& keys) const;
  // One update-one of PrepareKeysWrite; answers the time stamped (also into `device`).
  absl::StatusOr<model::Time> WriteKeys(model::Device& device,
                                        const std::vector<std::string>& keys) const;
  // The chassis, HAT, group and team sides of a change from `stored` to `device`.
  absl::Status KeepReferencesOfUpdate(const model::Device& stored, const model::Device& device,
                                      model::Time now) const;

  const Database& db_;
  const Collection coll_;
  const Collection chasses_coll_;
  const Collection groups_coll_;
  const Collection hats_coll_;
  const Collection teams_coll_;
  const DeviceReservation reservation_;
};

// Ends the process ("Failed ensuring device indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoDevicesDAO> NewDevicesDAO(const Database& db);

// The start-up probe of the database (see DatabaseProbe): builds a device store, which ensures
// the device indexes, and looks up a fresh identifier. ErrNotFound() means the database works.
absl::Status ProbeWithDevicesStore(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICES_STORE_H_
