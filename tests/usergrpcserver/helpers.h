/*
 * Writes chassis and facilities straight through the DAOs, so a test can start from records that
 * no service call produced, turns protobuf id lists into vectors that matchers can compare, and
 * records Redis messages. A ChannelRecorder has to exist before the action whose messages it
 * should see; after that, WaitFor blocks until enough have arrived and Payloads gives them in
 * order of arrival.
 */
#ifndef VORNAL_TESTS_USERGRPCSERVER_HELPERS_H_
#define VORNAL_TESTS_USERGRPCSERVER_HELPERS_H_

// Records set up behind the service's back, shared by the user-service tests.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/subscription.h"
#include "gtest/gtest.h"
#include "tests/fixtures/user_service_fixture.h"

namespace vornal::usergrpcservertest {

// A test sets just the fields it needs; the rest stay empty, which leaves that owner, parent or
// facility unset.
struct ChassisFields {
  std::string name = "";
  std::string owner_user = "";
  std::string parent = "";
  std::string facility = "";
  std::string owner_group = "";
  std::string owner_team = "";
  std::vector<std::string> devices = {};
};

inline model::Chassis PutChassis(testing::UserServiceFixture& f, const ChassisFields& fields) {
  model::Chassis chassis;
  chassis.name = fields.name;
  chassis.type = "Rack";
  chassis.owner_user_id = fields.owner_user;
  chassis.owner_group_id = fields.owner_group;
  chassis.owner_team_id = fields.owner_team;
  chassis.parent_chassis_id = fields.parent;
  chassis.facility_id = fields.facility;
  chassis.device_ids.assign(fields.devices.begin(), fields.devices.end());
  // The creator follows the owning user, so a chassis given only a group or team has an empty
  // creator.
  chassis.created_by_user_id = fields.owner_user;
  const absl::Status status = f.stores().chasses_dao->Create(chassis);
  EXPECT_TRUE(status.ok()) << status;
  return chassis;
}

// The trailing arguments are all strings, so a swapped parent, group or team still compiles. As
// with PutChassis, a failed Create is recorded but the record is returned anyway.
inline model::Facility PutFacility(testing::UserServiceFixture& f, const std::string& name,
                                   const std::string& owner_user, const std::string& parent = "",
                                   const std::string& owner_group = "",
                                   const std::string& owner_team = "") {
  model::Facility facility;
  facility.name = name;
  facility.owner_user_id = owner_user;
  facility.owner_group_id = owner_group;
  facility.owner_team_id = owner_team;
  facility.parent_facility_id = parent;
  facility.created_by_user_id = owner_user;
  const absl::Status status = f.stores().facilities_dao->Create(facility);
  EXPECT_TRUE(status.ok()) << status;
  return facility;
}

inline std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Works for messages with an id(). The ids are copied, so the result outlives a temporary response
// passed in.
template <typename M>
std::vector<std::string> IdsOf(const google::protobuf::RepeatedPtrField<M>& messages) {
  std::vector<std::string> ids;
  for (const M& m : messages) ids.push_back(m.id());
  return ids;
}

// Messages published on one Redis channel while it lives (subscribed once the constructor
// returns).
class ChannelRecorder {
 public:
  // The callback holds this and may run before the constructor returns, which works because the
  // mutex and the list are already built by then.
  ChannelRecorder(redis::Client& redis, const std::string& channel) {
    absl::StatusOr<redis::Subscription> subscription =
        redis.subscriber().Subscribe(channel, [this](const redis::Message& message) {
          absl::MutexLock lock(&mu_);
          payloads_.push_back(message.payload);
        });
    EXPECT_TRUE(subscription.ok()) << subscription.status();
    if (subscription.ok()) subscription_ = *std::move(subscription);
  }
  std::vector<std::string> Payloads() {
    absl::MutexLock lock(&mu_);
    return payloads_;
  }
  // Waits up to `timeout` for `n` messages.
  bool WaitFor(size_t n, absl::Duration timeout) {
    absl::MutexLock lock(&mu_);
    // The mutex evaluates this condition itself when another holder releases it, so the callback
    // needs no signal. It must outlive the wait, as Condition keeps only a pointer to it.
    auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return payloads_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), timeout);
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> payloads_ ABSL_GUARDED_BY(mu_);
  // Declared last so that it is destroyed first, while the mutex and list its callback uses still
  // exist.
  redis::Subscription subscription_;
};

}  // namespace vornal::usergrpcservertest

#endif  // VORNAL_TESTS_USERGRPCSERVER_HELPERS_H_
