/*
 * Backs a set of DAO fakes with one template table, so that a test can see which calls reach the
 * store and steer the answers. A forwarded call is counted, checked against `failure`, and then
 * carried out on the map; reads and updates also run a one-shot hook before they answer. Methods
 * with their own lookup either pick an id and hand it to the table's Answer, or repeat the count
 * and failure check themselves. Tests reach into the public `table` to seed records, set `failure`
 * or arm a hook before making the call under test.
 */
#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_TESTING_FAKE_STORES_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_TESTING_FAKE_STORES_H_

// In-memory stand-ins for the MongoDB stores under the record cache, for the cache's own
// tests: they keep records in a map, count the calls that reach them, and answer `failure`
// to every call while it is set. They keep no reference sets on other records.
//
// Thread-safety: none; one test thread.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/team.h"

namespace vornal::redis::testing {

// R needs `id`, `created_at` and `deleted_at` members; `deleted_by_user_id` is optional. A call is
// counted before `failure` is looked at, so refused calls show up in `calls` too.
template <typename R>
class FakeTable {
 public:
  // A record whose id is already in the map replaces the stored one; there is no duplicate error.
  // The `then` hook is not run here.
  absl::Status Create(R& record) {
    ++calls;
    if (!failure.ok()) return failure;
    // The generated id follows the size of the map: the first record in an empty table gets
    // "gen1", and with two records present the next gets "gen3". It is written to the caller's
    // record too, so the caller can look the record up afterwards.
    if (record.id.empty()) record.id = "gen" + std::to_string(records.size() + 1);
    // A fixed time keeps results repeatable. It is set before the copy below, so the caller's
    // record and the stored one agree.
    record.created_at = model::Time::FromUnix(1700000000);
    records[record.id] = record;
    return absl::OkStatus();
  }

  // A softly deleted record is still found, with its `deleted_at` set; only an id missing from the
  // map gives not-found.
  absl::StatusOr<R> FindByID(const std::string& id) {
    ++calls;
    ++finds;
    if (!failure.ok()) return failure;
    const auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound();
    // The copy is taken before the hook runs, so the answer is what the read saw even if the hook
    // changes or erases the record. If the name is "a" and the hook stores "b", the caller gets
    // "a" while the table holds "b", which is the stale read a cache must cope with.
    R found = it->second;
    Then();
    return found;
  }

  // Filter and projection are template parameters because they are ignored: callers may pass
  // whatever type they have, even a plain 0. The answer is the whole records that are not softly
  // deleted, in id order, since the map is sorted.
  template <typename Filter, typename Projection>
  absl::StatusOr<std::vector<R>> FindAllWhere(const Filter& /*filter*/,
                                              const Projection& /*projection*/) {
    ++calls;
    if (!failure.ok()) return failure;
    std::vector<R> out;
    for (const auto& [id, record] : records) {
      if (!record.deleted_at.has_value()) out.push_back(record);
    }
    // `out` already holds copies, so changes made by the hook do not reach this answer.
    Then();
    return out;
  }

  // Replaces the whole stored record with the caller's, including its deletion state, and leaves
  // `updated_at` as the caller set it.
  absl::Status Update(R& record) {
    ++calls;
    if (!failure.ok()) return failure;
    if (!records.contains(record.id)) return dao::ErrNotFound();
    records[record.id] = record;
    // The new record is in the map by now, so a write made by the hook lands after this one and is
    // what the table keeps.
    Then();
    return absl::OkStatus();
  }

  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) {
    ++calls;
    if (!failure.ok()) return failure;
    const auto it = records.find(id);
    if (it == records.end()) return dao::ErrNotFound();
    // The record stays in the map with a deletion time 100 seconds after the creation time used in
    // Create, so FindByID still answers it while FindAllWhere leaves it out.
    it->second.deleted_at = model::Time::FromUnix(1700000100);
    // The requires-expression lets the template compile for models without this field; for those,
    // `by` is dropped.
    if constexpr (requires { it->second.deleted_by_user_id; }) it->second.deleted_by_user_id = by;
    return absl::OkStatus();
  }

  // Answers a record found some other way, as the store's finders do.
  absl::StatusOr<R> Answer(const std::optional<std::string>& id) {
    // An empty optional means the finder matched nothing, yet the call still counts. `finds` is
    // left alone, so tests can tell lookups by id from other finders.
    ++calls;
    if (!failure.ok()) return failure;
    // The presence check must come before operator[], which would insert a default record under an
    // unknown id.
    if (!id.has_value() || !records.contains(*id)) return dao::ErrNotFound();
    R found = records[*id];
    Then();
    return found;
  }

  // Runs `then` once, if set, and clears it.
  void Then() {
    if (!then) return;
    // The hook is moved out and the member cleared before it runs, so a hook that itself calls the
    // table does not start again, and one that sets a new `then` keeps it armed for the next call.
    // The explicit null is needed because a moved-from std::function has an unspecified state.
    std::function<void()> run = std::move(then);
    then = nullptr;
    run();
  }

  // Keyed by record id and sorted, which fixes the order of listings and which match a scan meets
  // first.
  std::map<std::string, R> records;
  int calls = 0;  // every operation
  int finds = 0;  // FindByID alone
  // Default-constructed, this is an OK status, so calls succeed until a test assigns an error; it
  // then stays in force until assigned OK again.
  absl::Status failure;
  // Runs once, after the next read (FindByID, FindAllWhere, a finder's answer) or Update has
  // done its work in the table and before it answers: another writer coming in between.
  std::function<void()> then;
};

class FakeChassesDAO : public dao::ChassesDAO {
 public:
  absl::Status Create(model::Chassis& c) override { return table.Create(c); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Chassis>> FindAllWhere(
      const dao::ChassisFilter& filter, const dao::Projection& projection) override {
    return table.FindAllWhere(filter, projection);
  }
  absl::StatusOr<model::Chassis> FindByID(const std::string& id) override {
    return table.FindByID(id);
  }
  absl::Status Update(model::Chassis& c) override { return table.Update(c); }

  FakeTable<model::Chassis> table;
};

class FakeGroupsDAO : public dao::GroupsDAO {
 public:
  absl::Status Create(model::Group& g) override { return table.Create(g); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Group>> FindAllWhere(
      const dao::GroupFilter& filter, const dao::Projection& projection) override {
    return table.FindAllWhere(filter, projection);
  }
  absl::StatusOr<model::Group> FindByID(const std::string& id) override {
    return table.FindByID(id);
  }
  absl::Status Update(model::Group& g) override { return table.Update(g); }

  FakeTable<model::Group> table;
};

class FakeHatsDAO : public dao::HatsDAO {
 public:
  absl::Status Create(model::Hat& h) override { return table.Create(h); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Hat>> FindAllWhere(const dao::HatFilter& filter,
                                                       const dao::Projection& projection) override {
    return table.FindAllWhere(filter, projection);
  }
  absl::StatusOr<model::Hat> FindByID(const std::string& id) override { return table.FindByID(id); }
  absl::Status Update(model::Hat& h) override { return table.Update(h); }

  FakeTable<model::Hat> table;
};

class FakeTeamsDAO : public dao::TeamsDAO {
 public:
  absl::Status Create(model::Team& t) override { return table.Create(t); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Team>> FindAllWhere(const dao::TeamFilter& filter) override {
    // This interface has no projection, so 0 fills the parameter that the table ignores.
    return table.FindAllWhere(filter, 0);
  }
  absl::StatusOr<model::Team> FindByID(const std::string& id) override {
    return table.FindByID(id);
  }
  absl::Status Update(model::Team& t) override { return table.Update(t); }

  FakeTable<model::Team> table;
};

class FakeConfigsDAO : public dao::ConfigsDAO {
 public:
  absl::Status Create(model::Config& c) override { return table.Create(c); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  // The scan does not stop at a match, so among configs with equal hashes the one with the
  // greatest id is answered. Softly deleted configs take part.
  absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) override {
    std::optional<std::string> id;
    for (const auto& [key, config] : table.records) {
      if (config.hash == hash) id = key;
    }
    return table.Answer(id);
  }
  absl::StatusOr<model::Config> FindByID(const std::string& id) override {
    return table.FindByID(id);
  }
  // Works on the map directly, so it does its own counting and failure check, and leaves an armed
  // `then` for a later call.
  absl::StatusOr<std::vector<model::Config>> FindAllByFileID(const std::string& file_id) override {
    ++table.calls;
    if (!table.failure.ok()) return table.failure;
    std::vector<model::Config> out;
    for (const auto& [id, config] : table.records) {
      for (const std::string& file : config.file_ids) {
        if (file == file_id) {
          out.push_back(config);
          // Leaves the inner loop only: a config that lists the file twice is still returned once.
          break;
        }
      }
    }
    return out;
  }
  absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(
      const std::string& file_id, const std::vector<std::string>& agent_ids) override {
    ++table.calls;
    if (!table.failure.ok()) return table.failure;
    for (const auto& [id, config] : table.records) {
      // Configs of other agents are skipped before their files are looked at, so an empty
      // `agent_ids` gives false.
      if (std::find(agent_ids.begin(), agent_ids.end(), config.agent_id) == agent_ids.end()) {
        continue;
      }
      for (const std::string& file : config.file_ids) {
        if (file == file_id) return true;
      }
    }
    return false;
  }

  FakeTable<model::Config> table;
};

class FakeDevicesDAO : public dao::DevicesDAO {
 public:
  absl::Status Create(model::Device& d) override { return table.Create(d); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return table.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& /*group_id*/, const dao::Projection& projection) override {
    // The group is not looked at: the answer is the live devices of the whole table, and tests
    // must seed it accordingly.
    return table.FindAllWhere(0, projection);
  }
  absl::StatusOr<std::vector<model::Device>> FindAllWhere(
      const dao::DeviceFilter& filter, const dao::Projection& projection) override {
    return table.FindAllWhere(filter, projection);
  }
  absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) override {
    return table.Answer(
        Where([&agent_id](const model::Device& d) { return d.agent_id == agent_id; }));
  }
  absl::StatusOr<model::Device> FindByID(const std::string& id) override {
    return table.FindByID(id);
  }
  // Addresses are compared as exact strings. The device with the smallest id that shares one of
  // them wins, whatever the order of `macs`; an empty list matches nothing.
  absl::StatusOr<model::Device> FindByMacAddr(const std::vector<std::string>& macs) override {
    return table.Answer(Where([&macs](const model::Device& d) {
      for (const std::string& mac : macs) {
        for (const std::string& own : d.mac_addrs) {
          if (mac == own) return true;
        }
      }
      return false;
    }));
  }
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan_id,
                                                       const std::string& user_id) override {
    const std::optional<std::string> id = Where([&plan_id](const model::Device& d) {
      // Reserved devices are passed over, so repeating the call for one plan hands out the next
      // compatible device, and not-found once they run out.
      if (!d.reserved_by_user_id.empty()) return false;
      for (const std::string& plan : d.compatible_plan_ids) {
        if (plan == plan_id) return true;
      }
      return false;
    });
    // The reservation is written before Answer copies the record, so the returned device already
    // carries the user and the time.
    if (id.has_value()) {
      table.records[*id].reserved_by_user_id = user_id;
      table.records[*id].reserved_at = model::Time::FromUnix(1700000200);
    }
    return table.Answer(id);
  }
  absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial) override {
    return table.Answer(
        Where([&serial](const model::Device& d) { return d.serial_number == serial; }));
  }
  absl::StatusOr<model::Device> Unreserve(const std::string& device_id) override {
    // Runs ahead of the lookup, so a change made by the hook, such as a new reservation, is what
    // gets cleared and returned.
    RunOnce(before_unreserve);
    if (table.records.contains(device_id)) {
      model::Device& d = table.records[device_id];
      d.reserved_by_user_id.clear();
      d.reserved_by_service_instance_id.clear();
      d.reserved_at.reset();
    }
    return table.Answer(device_id);
  }
  absl::Status Update(model::Device& d) override { return table.Update(d); }
  // Copies the named fields into the stored record; the same refusals and deletion-state rule
  // as the real stores, no reference check.
  absl::Status UpdateFields(model::Device& d, const std::vector<std::string>& keys) override {
    ++table.calls;
    if (!table.failure.ok()) return table.failure;
    // The whole key list is checked before the record is touched, so one refused key means nothing
    // is copied.
    for (const std::string& key : keys) {
      bool known = false;
      model::ForEachField<model::Device>([&key, &known](const auto& field) {
        if (field.bson.present() && field.bson.name == key) known = true;
      });
      const auto& kept = dao::kDeviceKeysKeptOnBothSides;
      if (!known || key == "_id" || std::find(kept.begin(), kept.end(), key) != kept.end()) {
        return absl::InvalidArgumentError("device key \"" + key + "\" cannot be written alone");
      }
    }
    const auto it = table.records.find(d.id);
    // Both sides must agree on being deleted or live. A caller holding a live copy of a device
    // that has since been deleted compares true with false and gets not-found.
    if (it == table.records.end() ||
        it->second.deleted_at.has_value() != d.deleted_at.has_value()) {
      return dao::ErrNotFound();
    }
    // Keys are the stored BSON names, not the C++ member names: {"config"} copies `config_id` and
    // leaves a stored rename intact, even if the caller's `name` is stale.
    model::ForEachField<model::Device>([&d, &keys, &stored = it->second](const auto& field) {
      if (std::find(keys.begin(), keys.end(), field.bson.name) != keys.end()) {
        stored.*field.member = d.*field.member;
      }
    });
    // The caller's device and the stored one get the same time, so a test can compare `updated_at`
    // on both.
    d.updated_at = model::Time::FromUnix(1700000300);
    it->second.updated_at = d.updated_at;
    RunOnce(after_update_fields);
    return absl::OkStatus();
  }
  // The user keys copied into the stored record under the deletion-state rule; no reference
  // check and no other side.
  absl::Status UpdateUserFields(model::Device& d) override {
    ++table.calls;
    if (!table.failure.ok()) return table.failure;
    const auto it = table.records.find(d.id);
    if (it == table.records.end() ||
        it->second.deleted_at.has_value() != d.deleted_at.has_value()) {
      return dao::ErrNotFound();
    }
    // The key list is fixed, so there are no caller-supplied keys to check as in UpdateFields.
    const auto& keys = dao::kDeviceUserKeys;
    model::ForEachField<model::Device>([&d, &keys, &stored = it->second](const auto& field) {
      if (std::find(keys.begin(), keys.end(), field.bson.name) != keys.end()) {
        stored.*field.member = d.*field.member;
      }
    });
    d.updated_at = model::Time::FromUnix(1700000300);
    it->second.updated_at = d.updated_at;
    return absl::OkStatus();
  }
  // Agent identity of devices registered without an agent.
  absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                  const std::string& agent_id) override {
    // An agent id already set is kept: with "a1" stored, a call with "a2" changes nothing and
    // answers the device with "a1", which shows the caller who holds it.
    const auto it = table.records.find(id);
    if (it != table.records.end() && !it->second.deleted_at.has_value() &&
        it->second.agent_id.empty()) {
      it->second.agent_id = agent_id;
    }
    // A deleted device is turned into an empty optional, because Answer by itself would return it.
    const bool live = it != table.records.end() && !it->second.deleted_at.has_value();
    return table.Answer(live ? std::optional<std::string>(id) : std::nullopt);
  }

  FakeTable<model::Device> table;
  // Each runs once, if set, and is cleared: before Unreserve changes the table, and after
  // UpdateFields changed it (another writer coming in at that point).
  std::function<void()> before_unreserve;
  std::function<void()> after_update_fields;

 private:
  // Same move-then-clear order as FakeTable's Then, for the hooks that belong to this class.
  static void RunOnce(std::function<void()>& hook) {
    if (!hook) return;
    std::function<void()> run = std::move(hook);
    hook = nullptr;
    run();
  }
  // Gives the smallest matching id. Softly deleted devices are offered to the predicate as well,
  // so a predicate that must skip them has to test for it.
  template <typename Pred>
  std::optional<std::string> Where(Pred pred) const {
    for (const auto& [id, device] : table.records) {
      if (pred(device)) return id;
    }
    return std::nullopt;
  }
};

}  // namespace vornal::redis::testing

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_TESTING_FAKE_STORES_H_
