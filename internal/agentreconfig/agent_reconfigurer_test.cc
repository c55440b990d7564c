/*
 * Runs device reconfigurations against the fixture's stores and Redis client and checks the
 * returned result, the stored records and the published messages. The usual path is MakeDevice, an
 * Outbox on that device's agent, a call to the reconfigurer and then Take, so the Outbox has to
 * exist before the call whose message is expected. Snapshot and Count compare the collections
 * before and after a run to tell what was written. FailingConfigs and WrappedDevices forward to
 * the real stores and inject failures at chosen steps. The last two tests run two reconfigurations
 * at once, on one device and then on two.
 */
#include "internal/agentreconfig/agent_reconfigurer.h"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/redis/subscriber.h"
#include "cmd/api/storage/redis/subscription.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/stores_test_fixture.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::agentreconfig {
namespace {

using mongo::Document;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The messages published on one agent's tunnel outbox channel, seen through a real
// subscription of the process's subscriber.
class Outbox {
 public:
  // The handler appends under the mutex because messages can arrive while the test thread is
  // inside Take. It keeps a pointer to this object, so the object must stay where it was built. If
  // subscribing fails the object still exists, but a later Take finds no marker and fails its own
  // expectation after the timeout.
  Outbox(redis::Client& client, const std::string& agent_id)
      : client_(client), channel_("a:tunnelOutbox:" + agent_id) {
    absl::StatusOr<redis::Subscription> subscription =
        client.subscriber().Subscribe(channel_, [this](const redis::Message& message) {
          absl::MutexLock lock(&mu_);
          payloads_.push_back(message.payload);
        });
    EXPECT_TRUE(subscription.ok()) << subscription.status();
    if (subscription.ok()) subscription_ = *std::move(subscription);
  }
  // A copy would have a payload list of its own while the handler went on filling that of the
  // original.
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Every message published so far, taken away: a marker published after them arrives after
  // them, so waiting for it needs no sleep.
  std::vector<std::string> Take() {
    // The number makes each marker distinct, marker-1 for the first call and marker-2 for the
    // second, so a call waits for its own marker and cannot be satisfied by an earlier one.
    const std::string marker = "marker-" + std::to_string(++markers_);
    EXPECT_TRUE(client_.Publish(channel_, marker).ok());
    absl::MutexLock lock(&mu_);
    // The mutex evaluates this condition with the lock held, as the annotation tells the
    // thread-safety analysis. It refers to `marker` on this stack frame, which outlives the wait.
    const auto arrived = [this, &marker]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return std::find(payloads_.begin(), payloads_.end(), marker) != payloads_.end();
    };
    // The wait gives up the mutex while it sleeps, which lets the handler append. After ten
    // seconds without the marker the expectation fails and the call goes on with whatever has
    // arrived.
    EXPECT_TRUE(mu_.AwaitWithTimeout(absl::Condition(&arrived), absl::Seconds(10)));
    std::vector<std::string> taken;
    for (std::string& payload : payloads_) {
      // Only what came before the marker is answered: a list of one event and marker-1 gives just
      // the event.
      if (payload == marker) break;
      taken.push_back(std::move(payload));
    }
    // Drops the marker and the moved-from strings, so that the next call starts from an empty
    // list.
    payloads_.clear();
    return taken;
  }

 private:
  redis::Client& client_;
  const std::string channel_;
  int markers_ = 0;
  absl::Mutex mu_;
  std::vector<std::string> payloads_ ABSL_GUARDED_BY(mu_);
  // Declared last and therefore destroyed first, while the mutex and the payload list that its
  // handler uses still exist.
  redis::Subscription subscription_;
};

// Tests compare this text with the payload as a whole, so key names, nesting and the absence of
// spaces all count. For the identifier c1 it gives {"configChangedEvent":{"configId":"c1"}}. The
// identifier is inserted without JSON escaping.
std::string ChangedEvent(const std::string& config_id) {
  return R"({"configChangedEvent":{"configId":")" + config_id + R"("}})";
}

// Tests compare a result's status with this one for equality, which covers the message as well as
// the code. The injected failure therefore has to come back unwrapped.
absl::Status Unavailable() { return absl::UnavailableError("injected store failure"); }

// The real configuration store, with its reads by identifier or by hash failing on demand.
class FailingConfigs : public dao::ConfigsDAO {
 public:
  // The two faults are independent of each other, and writes go through to the real store in
  // either case, so a test can still count what was stored.
  FailingConfigs(dao::ConfigsDAO& real, bool fail_find_by_id, bool fail_find_by_hash)
      : real_(real), fail_find_by_id_(fail_find_by_id), fail_find_by_hash_(fail_find_by_hash) {}
  absl::Status Create(model::Config& config) override { return real_.Create(config); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return real_.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) override {
    // Answers before the real store is asked, so the failure does not depend on whether a record
    // with that hash exists.
    if (fail_find_by_hash_) return Unavailable();
    return real_.FindByHash(hash);
  }
  absl::StatusOr<model::Config> FindByID(const std::string& id) override {
    if (fail_find_by_id_) return Unavailable();
    return real_.FindByID(id);
  }
  absl::StatusOr<std::vector<model::Config>> FindAllByFileID(const std::string& file_id) override {
    return real_.FindAllByFileID(file_id);
  }
  absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(
      const std::string& file_id, const std::vector<std::string>& agent_ids) override {
    return real_.ExistsByFileIDAndAgentIDs(file_id, agent_ids);
  }

 private:
  dao::ConfigsDAO& real_;
  const bool fail_find_by_id_;
  const bool fail_find_by_hash_;
};

// The real device store, with its reads by identifier failing, or with the device deleted
// just before a targeted write reaches it (a deletion landing during a reconfiguration).
class WrappedDevices : public dao::DevicesDAO {
 public:
  // With kNone the wrapper changes no answer and serves only to count the lookups by agent.
  enum class Fault { kNone, kFindByIDFails, kDeletedBeforeUpdateFields };
  WrappedDevices(dao::DevicesDAO& real, Fault fault) : real_(real), fault_(fault) {}
  absl::Status Create(model::Device& d) override { return real_.Create(d); }
  absl::Status DeleteSoftlyByID(const std::string& id, const std::string& by) override {
    return real_.DeleteSoftlyByID(id, by);
  }
  absl::StatusOr<std::vector<model::Device>> FindAllForGroup(
      const std::string& group_id, const dao::Projection& projection) override {
    return real_.FindAllForGroup(group_id, projection);
  }
  absl::StatusOr<std::vector<model::Device>> FindAllWhere(
      const dao::DeviceFilter& filter, const dao::Projection& projection) override {
    return real_.FindAllWhere(filter, projection);
  }
  absl::StatusOr<model::Device> FindByAgentID(const std::string& agent_id) override {
    // A plain integer without a lock, so a wrapper whose count matters has to be used from one
    // thread at a time.
    ++find_by_agent_id_calls;
    return real_.FindByAgentID(agent_id);
  }
  absl::StatusOr<model::Device> FindByID(const std::string& id) override {
    if (fault_ == Fault::kFindByIDFails) return Unavailable();
    return real_.FindByID(id);
  }
  absl::StatusOr<model::Device> FindByMacAddr(const std::vector<std::string>& macs) override {
    return real_.FindByMacAddr(macs);
  }
  absl::StatusOr<model::Device> FindByPlanIDAndReserve(const std::string& plan,
                                                       const std::string& user) override {
    return real_.FindByPlanIDAndReserve(plan, user);
  }
  absl::StatusOr<model::Device> FindBySerialNumber(const std::string& serial) override {
    return real_.FindBySerialNumber(serial);
  }
  absl::StatusOr<model::Device> Unreserve(const std::string& id) override {
    return real_.Unreserve(id);
  }
  absl::Status Update(model::Device& d) override { return real_.Update(d); }
  absl::Status UpdateFields(model::Device& d, const std::vector<std::string>& keys) override {
    // The deletion goes to the real store and the write is then forwarded, so the refusal the
    // caller sees is the store's own answer to writing a device deleted in the meantime.
    if (fault_ == Fault::kDeletedBeforeUpdateFields) {
      EXPECT_TRUE(real_.DeleteSoftlyByID(d.id, "").ok());
    }
    return real_.UpdateFields(d, keys);
  }
  absl::Status UpdateUserFields(model::Device& d) override { return real_.UpdateUserFields(d); }
  absl::StatusOr<model::Device> SetAgentIDIfUnset(const std::string& id,
                                                  const std::string& agent_id) override {
    return real_.SetAgentIDIfUnset(id, agent_id);
  }

  int find_by_agent_id_calls = 0;

 private:
  dao::DevicesDAO& real_;
  const Fault fault_;
};

// Puts one record of each kind that a device can refer to. They take part in a generated
// configuration only when a test sets the matching identifier on its device, so a plain MakeDevice
// yields a configuration without hat, fan or service instance.
class AgentReconfigurerTest : public testing::GatewayStoresTest {
 protected:
  AgentReconfigurerTest() {
    Put("hatTypes", "hat-type-1", Document{{"name", "sense"}});
    Put("hats", "hat-1", Document{{"hatType", "hat-type-1"}});
    Put("fanProfiles", "fan-1",
        Document{{"name", "quiet"},
                 {"scheme", "THRESHOLDS"},
                 {"thresholds", mongo::Array{Document{{"speedPct", 30}, {"tempC", 40.5}},
                                             Document{{"speedPct", 100}, {"tempC", 70.0}}}}});
    Put("serviceInstances", "si-1",
        Document{{"service", "svc-1"},
                 {"plan", "plan-1"},
                 {"metadata", Document{{"hostname", "web-1"}}}});
  }

  // The struct holds references, not copies, so what it answers is valid only as long as the
  // fixture. A reference member cannot be pointed elsewhere later, which is why tests that swap
  // one store build a new struct and take over the others by name.
  AgentReconfigurer::Stores Stores() {
    return AgentReconfigurer::Stores{.configs = *configs_,
                                     .devices = *devices_,
                                     .fan_profiles = *fan_profiles_,
                                     .files = *files_,
                                     .hats = *hats_,
                                     .lambdas = *lambdas_,
                                     .service_instances = *service_instances_};
  }

  // The script is tied to a device only through runAtDevice. That identifier need not belong to a
  // stored device, which later tests use to keep a script away from the device at hand.
  void PutLambda(const std::string& id, const std::string& device_id, const std::string& script) {
    Put("lambdas", id,
        Document{{"name", id},
                 {"runAtDevice", device_id},
                 {"script", script},
                 {"scriptContentType", "text/x-lua"},
                 {"runAtControlPlane", false},
                 {"triggerType", "tt"}});
  }

  // A failed count is reported and answered as -1, which no real count can equal. The default
  // filter is an empty document, which counts the whole collection.
  std::int64_t Count(std::string_view collection, const Document& filter = Document()) {
    absl::StatusOr<std::int64_t> count = db_->GetCollection(collection).CountDocuments(filter);
    EXPECT_TRUE(count.ok()) << count.status();
    return count.value_or(-1);
  }
  // Configurations, devices and stored files, to tell that nothing was written.
  std::string Snapshot() {
    std::string all;
    // Lambdas and the other input records are left out, so a test may add them without disturbing
    // a comparison. The documents are joined in the order the cursor gives them, and two snapshots
    // are equal only if that order is the same too.
    for (const char* collection : {"configs", "devices", "fs.files"}) {
      absl::StatusOr<mongo::Cursor> cursor = db_->GetCollection(collection).Find(Document());
      EXPECT_TRUE(cursor.ok());
      while (cursor.ok()) {
        absl::StatusOr<std::optional<mongo::DocumentView>> next = cursor->Next();
        // The empty optional at the end of the results is what leaves the loop, since nothing
        // inside it changes cursor.ok().
        if (!next.ok() || !next->has_value()) break;
        all += (*next)->ToJson() + "\n";
      }
    }
    return all;
  }

  // Has to stay above the reconfigurer: members are initialised in order of declaration, and the
  // reconfigurer is built with a reference to this locator and keeps it.
  std::unique_ptr<agentlocator::AgentLocator> locator_ =
      agentlocator::NewAgentLocator(*chasses_, *devices_, *facilities_, *groups_, *teams_);
  std::unique_ptr<AgentReconfigurer> reconfigurer_ =
      NewAgentReconfigurer(*locator_, Stores(), *redis_);
};

// Follows one device through two runs. The first must store a configuration, point the device at
// it and publish one event; the second, given the device as stored after the first, must write and
// publish nothing.
TEST_F(AgentReconfigurerTest, FirstReconfigurationStoresPointsAndTellsThenNothingChanges) {
  const model::Device device = MakeDevice();
  Outbox outbox(*redis_, device.agent_id);

  const ReconfigureResult first = reconfigurer_->ReconfigureDevice(device);
  ASSERT_TRUE(first.status.ok()) << first.status;
  EXPECT_TRUE(first.changed);
  ASSERT_TRUE(first.config.has_value());
  ASSERT_TRUE(first.device.has_value());
  const model::Config& config = *first.config;
  EXPECT_FALSE(config.id.empty());
  EXPECT_EQ(config.agent_id, device.agent_id);
  // Written out as a literal to pin the value itself; the table test below compares with
  // model::kDefaultSubscriptionID instead.
  EXPECT_THAT(config.subscription_ids, ElementsAre("c1l3s8en8s3p9tqkiotg"));
  EXPECT_EQ(config.chassis_id, "");
  EXPECT_EQ(config.hat_id, "");
  EXPECT_FALSE(config.fan.has_value());
  EXPECT_FALSE(config.chassis_fan.has_value());
  EXPECT_FALSE(config.indicator_led.has_value());
  EXPECT_THAT(config.lambdas, IsEmpty());
  EXPECT_THAT(config.file_ids, IsEmpty());
  EXPECT_THAT(config.service_instances, IsEmpty());
  // The hash is that of the record before the store gave it an identifier and a time.
  model::Config unstored = config;
  unstored.id.clear();
  unstored.created_at = model::Time();
  EXPECT_EQ(config.hash, unstored.ComputeHash().value());

  EXPECT_EQ(first.device->config_id, config.id);
  EXPECT_EQ(first.device->name, device.name);
  EXPECT_EQ(devices_->FindByID(device.id)->config_id, config.id);
  // Read back separately from the result, so that the check covers the stored record and not only
  // the copy handed to the caller.
  const absl::StatusOr<model::Config> stored = configs_->FindByID(config.id);
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(stored->hash, config.hash);
  EXPECT_THAT(outbox.Take(), ElementsAre(ChangedEvent(config.id)));

  log::CapturedLog captured;
  const log::Level level = log::GetLevel();
  // The message checked at the end is expected at debug level or above. The previous level is put
  // back right after the call, so the change does not reach the rest of the test or other tests.
  log::SetLevel(log::Level::kDebug);
  // `device` still carries no configuration identifier, as the first run worked on a copy. The
  // second run needs the stored record, which names the configuration just made.
  const model::Device before = devices_->FindByID(device.id).value();
  const std::string snapshot = Snapshot();
  const ReconfigureResult second = reconfigurer_->ReconfigureDevice(before);
  log::SetLevel(level);
  EXPECT_TRUE(second.status.ok()) << second.status;
  EXPECT_FALSE(second.changed);
  // An unchanged device answers no configuration, although it does name one; callers have to take
  // the identifier from the device in that case.
  EXPECT_FALSE(second.config.has_value());
  // A write of the same values would still show here, because writing a device stamps a new update
  // time.
  EXPECT_EQ(second.device->updated_at, before.updated_at);
  EXPECT_EQ(devices_->FindByID(device.id)->updated_at, before.updated_at);
  EXPECT_EQ(Snapshot(), snapshot);
  EXPECT_THAT(outbox.Take(), IsEmpty());
  EXPECT_TRUE(captured.Contains("msg=\"Agent does not need reconfig\""));
}

// Each case changes a single field of a fresh device and checks the part of the configuration that
// follows from it. The callbacks are plain function pointers, so the lambdas in the table cannot
// capture anything and name their records by literal identifiers.
TEST_F(AgentReconfigurerTest, TheGeneratedRecordFollowsTheDeviceAndItsRecords) {
  struct Case {
    const char* name;
    void (*arrange)(model::Device&);
    void (*check)(const model::Config&);
  };
  // The last case is expected to succeed: a service instance that is not stored is just left out,
  // whereas a missing fan profile or hat makes the whole generation fail in a test further down.
  const Case cases[] = {
      {"fan profile", [](model::Device& d) { d.fan_profile_id = "fan-1"; },
       [](const model::Config& c) {
         ASSERT_TRUE(c.fan.has_value());
         EXPECT_EQ(c.fan->scheme, "THRESHOLDS");
         EXPECT_EQ(c.fan->source, "");
         ASSERT_EQ(c.fan->thresholds.size(), 2u);
         EXPECT_EQ(c.fan->thresholds[0].speed_pct, 30);
         EXPECT_FLOAT_EQ(c.fan->thresholds[0].temp_c, 40.5f);
         EXPECT_EQ(c.fan->thresholds[1].speed_pct, 100);
         EXPECT_FLOAT_EQ(c.fan->thresholds[1].temp_c, 70.0f);
       }},
      {"hat", [](model::Device& d) { d.hat_id = "hat-1"; },
       [](const model::Config& c) {
         EXPECT_EQ(c.hat_id, "hat-1");
         EXPECT_EQ(c.hat_type_id, "hat-type-1");
       }},
      {"indicator LED", [](model::Device& d) { d.ident_scheme = "Lit"; },
       [](const model::Config& c) { EXPECT_EQ(c.indicator_led, "Lit"); }},
      {"reserved by a stored service instance",
       [](model::Device& d) { d.reserved_by_service_instance_id = "si-1"; },
       [](const model::Config& c) {
         ASSERT_EQ(c.service_instances.size(), 1u);
         EXPECT_EQ(c.service_instances[0].service_id, "svc-1");
         EXPECT_EQ(c.service_instances[0].plan_id, "plan-1");
         EXPECT_EQ(c.service_instances[0].metadata.at("hostname"), "web-1");
       }},
      {"reserved by a service instance that is not stored",
       [](model::Device& d) { d.reserved_by_service_instance_id = "si-gone"; },
       [](const model::Config& c) { EXPECT_THAT(c.service_instances, IsEmpty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Device device = MakeDevice(c.arrange);
    const ReconfigureResult result = reconfigurer_->ReconfigureDevice(device);
    ASSERT_TRUE(result.status.ok()) << result.status;
    ASSERT_TRUE(result.config.has_value());
    EXPECT_EQ(result.config->agent_id, device.agent_id);
    EXPECT_THAT(result.config->subscription_ids, ElementsAre(model::kDefaultSubscriptionID));
    c.check(*result.config);
  }
  // Devices differing only in their agent identifier have records of their own.
  const ReconfigureResult one = reconfigurer_->ReconfigureDevice(MakeDevice());
  const ReconfigureResult two = reconfigurer_->ReconfigureDevice(MakeDevice());
  ASSERT_TRUE(one.config.has_value() && two.config.has_value());
  EXPECT_NE(one.config->id, two.config->id);
  // Five cases and the two plain devices give seven records. Two equal devices still get one each,
  // because the agent identifier is part of the record and so of its hash.
  EXPECT_EQ(Count("configs"), std::size(cases) + 2);
}

TEST_F(AgentReconfigurerTest, TheChassisAndItsTypeComeFromTheLocatedChassis) {
  Put("chassisTypes", "ct-1", Document{{"name", "rack"}});
  // The chassis carries both a chassisType and a type. The configuration must take ct-1 from the
  // former, not Rack from the latter.
  Put("chasses", "ch-1", Document{{"name", "rack 1"}, {"chassisType", "ct-1"}, {"type", "Rack"}});
  // The device names only the chassis, so the type in the result can have come only from the
  // chassis record.
  const model::Device device = MakeDevice([](model::Device& d) { d.chassis_id = "ch-1"; });
  const ReconfigureResult result = reconfigurer_->ReconfigureDevice(device);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(result.config->chassis_id, "ch-1");
  EXPECT_EQ(result.config->chassis_type_id, "ct-1");
}

TEST_F(AgentReconfigurerTest, LambdaScriptsAreStoredOnceAndNamedOnce) {
  const model::Device device = MakeDevice();
  PutLambda("lambda-a", device.id, "print('same')");
  PutLambda("lambda-b", device.id, "print('same')");
  // Tied to another device, so it must add neither a lambda to the configuration nor a file to the
  // store; the count of one file at the end covers the latter.
  PutLambda("elsewhere", "other-device", "print('other')");

  const ReconfigureResult first = reconfigurer_->ReconfigureDevice(device);
  ASSERT_TRUE(first.status.ok()) << first.status;
  const model::Config& config = *first.config;
  // The two lambdas stay separate entries, in the order lambda-a, lambda-b, even though their
  // scripts are the same.
  ASSERT_EQ(config.lambdas.size(), 2u);
  EXPECT_EQ(config.lambdas[0].id, "lambda-a");
  EXPECT_EQ(config.lambdas[1].id, "lambda-b");
  EXPECT_EQ(config.lambdas[0].script_content_type, "text/x-lua");
  EXPECT_FALSE(config.lambdas[0].script_file_id.empty());
  EXPECT_EQ(config.lambdas[1].script_file_id, config.lambdas[0].script_file_id);
  // The shared file is listed once, not once for each lambda that names it.
  EXPECT_THAT(config.file_ids, ElementsAre(config.lambdas[0].script_file_id));
  EXPECT_EQ(Count("fs.files", Document{{"filename", "lambda.lua"}}), 1);
  EXPECT_EQ(files_->FindContentsByID(config.lambdas[0].script_file_id).value(), "print('same')");

  // A later generation with the same script stores no new file.
  model::Device lit = *first.device;
  // Changing the indicator makes the new record differ from the first, which forces a second
  // generation while the scripts stay as they were. Starting from first.device keeps the reference
  // to the current configuration.
  lit.ident_scheme = "Lit";
  ASSERT_TRUE(devices_->Update(lit).ok());
  const ReconfigureResult second = reconfigurer_->ReconfigureDevice(lit);
  ASSERT_TRUE(second.status.ok()) << second.status;
  EXPECT_TRUE(second.changed);
  EXPECT_EQ(second.config->lambdas[0].script_file_id, config.lambdas[0].script_file_id);
  EXPECT_EQ(Count("fs.files"), 1);
}

TEST_F(AgentReconfigurerTest, WhatCannotBeGeneratedWritesAndPublishesNothing) {
  const model::Device stored = MakeDevice();
  // One byte over the cap, the smallest script that must be refused. It is tied to an identifier
  // no stored device has, so only the case that takes on this identifier meets it.
  PutLambda("too-big", "device-with-big-script", std::string(testing::kTestMaxFileBytes + 1, 'x'));
  struct Case {
    const char* name;
    void (*arrange)(model::Device&);
    bool not_found;
  };
  const Case cases[] = {
      {"fan profile not stored", [](model::Device& d) { d.fan_profile_id = "fan-gone"; }, true},
      {"hat not stored", [](model::Device& d) { d.hat_id = "hat-gone"; }, true},
      {"empty agent identifier", [](model::Device& d) { d.agent_id.clear(); }, true},
      {"script over the file store's cap",
       [](model::Device& d) { d.id = "device-with-big-script"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made only to this copy. The stored device stays valid and is the same for each
    // case, so any difference between the snapshots comes from the reconfiguration.
    model::Device device = stored;
    c.arrange(device);
    // Subscribed after the case has changed the device, so the channel is that of the agent as
    // passed in. For the cleared agent it is the bare prefix a:tunnelOutbox: with nothing after
    // it.
    Outbox outbox(*redis_, device.agent_id);
    log::CapturedLog captured;
    const std::string before = Snapshot();
    const ReconfigureResult result = reconfigurer_->ReconfigureDevice(device);
    EXPECT_FALSE(result.status.ok());
    // The first three cases lack a record or an agent and answer not found; the script over the
    // cap must give some other failure, so that callers can tell the two apart.
    EXPECT_EQ(dao::IsErrNotFound(result.status), c.not_found) << result.status;
    EXPECT_FALSE(result.changed);
    EXPECT_FALSE(result.config.has_value());
    // A failed run still answers the device it was given, and the ASSERT protects the dereference
    // that follows.
    ASSERT_TRUE(result.device.has_value());
    EXPECT_EQ(result.device->id, device.id);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_THAT(outbox.Take(), IsEmpty());
    EXPECT_TRUE(captured.Contains("msg=\"Failed generating new config for connected agent\""));
    if (!c.not_found) {
      EXPECT_TRUE(captured.Contains("msg=\"Failed storing generated file\""));
    }
  }
}

TEST_F(AgentReconfigurerTest, AFreshRecordEqualToAStoredOneIsReused) {
  const model::Device device = MakeDevice();
  const ReconfigureResult first = reconfigurer_->ReconfigureDevice(device);
  ASSERT_TRUE(first.status.ok()) << first.status;
  model::Device lit = *first.device;
  // The first change moves the device away from its first configuration. Undoing it below makes
  // the generated record equal to the first one again.
  lit.ident_scheme = "Lit";
  ASSERT_TRUE(devices_->Update(lit).ok());
  const ReconfigureResult second = reconfigurer_->ReconfigureDevice(lit);
  ASSERT_TRUE(second.status.ok()) << second.status;
  ASSERT_NE(second.config->id, first.config->id);

  // Taken from the second result, so the device names the second configuration when the third run
  // begins and a change is really needed.
  model::Device dark = *second.device;
  dark.ident_scheme.reset();
  ASSERT_TRUE(devices_->Update(dark).ok());
  // Created after the first two runs, so their events are not delivered to it and only that of the
  // third is seen.
  Outbox outbox(*redis_, device.agent_id);
  const ReconfigureResult third = reconfigurer_->ReconfigureDevice(dark);
  ASSERT_TRUE(third.status.ok()) << third.status;
  EXPECT_TRUE(third.changed);
  EXPECT_EQ(third.config->id, first.config->id);
  // An equal creation time shows that the stored record was answered as it was, not written anew
  // under the same identifier.
  EXPECT_EQ(third.config->created_at, first.config->created_at);
  EXPECT_EQ(third.device->config_id, first.config->id);
  // Three runs leave two records, one with the indicator lit and one without.
  EXPECT_EQ(Count("configs"), 2);
  EXPECT_THAT(outbox.Take(), ElementsAre(ChangedEvent(first.config->id)));
}

TEST_F(AgentReconfigurerTest, AConfigurationThatIsNotStoredCountsAsNone) {
  model::Device device = MakeDevice();
  // Set only on the copy passed in; the stored device names no configuration. A reference that
  // leads nowhere must be handled like having none, which the log message about an initial
  // configuration confirms.
  device.config_id = "config-never-stored";
  log::CapturedLog captured;
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  const ReconfigureResult result = reconfigurer_->ReconfigureDevice(device);
  log::SetLevel(level);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.device->config_id, result.config->id);
  EXPECT_TRUE(captured.Contains("msg=\"Agent needs initial config\""));
}

TEST_F(AgentReconfigurerTest, OnlyTheReferenceAndTheUpdateTimeAreWritten) {
  // This copy goes out of date on purpose: the stored device is renamed and loses its description
  // right after. Passing the old copy to the reconfigurer would bring both old values back if it
  // wrote the whole record.
  const model::Device stale = MakeDevice([](model::Device& d) { d.description = "first"; });
  model::Device renamed = stale;
  renamed.name = "renamed";
  renamed.description = "";
  ASSERT_TRUE(devices_->Update(renamed).ok());
  // The found document is a temporary that ends with this statement, so its bytes are copied
  // before they are compared later.
  const Document before = Document::CopyOf(
      db_->GetCollection("devices").FindOne(Document{{"_id", stale.id}}).value()->view());

  const ReconfigureResult result = reconfigurer_->ReconfigureDevice(stale);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(result.device->name, "renamed") << "the device as re-read";
  const Document after = Document::CopyOf(
      db_->GetCollection("devices").FindOne(Document{{"_id", stale.id}}).value()->view());
  EXPECT_EQ(after.Find("name")->AsString(), "renamed");
  // The description was emptied by the update above, and an empty one is expected to have no key
  // at all. Its absence here shows that the old text was not written back.
  EXPECT_FALSE(after.Find("description").has_value());
  EXPECT_EQ(after.Find("config")->AsString(), result.config->id);
  // Every key but the reference and the update time is as it was.
  for (const auto& [key, value] : before.view()) {
    if (key == "updatedAt" || key == "config") continue;
    SCOPED_TRACE(std::string(key));
    const std::optional<mongo::ValueView> now = after.Find(key);
    ASSERT_TRUE(now.has_value());
    // Wrapping each value in a document under the same key gives both sides a JSON text, so values
    // of any type can be compared in one way.
    const Document now_value{{"v", *now}};
    const Document old_value{{"v", value}};
    EXPECT_EQ(now_value.ToJson(), old_value.ToJson());
  }
  // The loop above cannot notice added keys, so this one goes the other way. Only the reference
  // may be new; the update time has to have been there before.
  for (const auto& [key, value] : after.view()) {
    if (key != "config") {
      EXPECT_TRUE(before.Find(key).has_value()) << key;
    }
  }
}

TEST_F(AgentReconfigurerTest, ADeletedDeviceIsLeftAlone) {
  const model::Device stored = MakeDevice();
  ASSERT_TRUE(devices_->DeleteSoftlyByID(stored.id, "").ok());
  // A softly deleted device can still be read by its identifier. That is how one can reach the
  // reconfigurer, which must then refuse it by its deletion time.
  const model::Device deleted = devices_->FindByID(stored.id).value();
  ASSERT_TRUE(deleted.deleted_at.has_value());
  Outbox outbox(*redis_, stored.agent_id);
  const std::string before = Snapshot();
  const ReconfigureResult result = reconfigurer_->ReconfigureDevice(deleted);
  // The refusal has the same status as a device that does not exist, although the record was
  // passed in complete.
  EXPECT_TRUE(dao::IsErrNotFound(result.status)) << result.status;
  EXPECT_FALSE(result.changed);
  EXPECT_FALSE(result.config.has_value());
  EXPECT_EQ(result.device->id, deleted.id);
  EXPECT_TRUE(result.device->config_id.empty());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(outbox.Take(), IsEmpty());
}

TEST_F(AgentReconfigurerTest, ReconfigureByIDReadsTheDeviceFirst) {
  log::CapturedLog captured;
  const ReconfigureResult missing = reconfigurer_->ReconfigureDeviceByID("no-such-device");
  EXPECT_TRUE(dao::IsErrNotFound(missing.status)) << missing.status;
  EXPECT_FALSE(missing.changed);
  EXPECT_FALSE(missing.config.has_value());
  // There is no copy to fall back on here, unlike in ReconfigureDevice, so callers must check this
  // field before using it.
  EXPECT_FALSE(missing.device.has_value());
  bool logged = false;
  for (const std::string& line : captured.Lines()) {
    // All four parts have to stand on the same line, so the lines are searched one by one; looking
    // for each part in the whole log could be satisfied by different lines.
    logged |= line.find("level=error msg=\"Failed looking up device\"") != std::string::npos &&
              line.find("component=AgentReconfig") != std::string::npos &&
              line.find("device=no-such-device") != std::string::npos &&
              line.find("error=") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  const model::Device device = MakeDevice();
  const ReconfigureResult found = reconfigurer_->ReconfigureDeviceByID(device.id);
  ASSERT_TRUE(found.status.ok()) << found.status;
  EXPECT_TRUE(found.changed);
  EXPECT_EQ(found.device->config_id, found.config->id);
}

TEST_F(AgentReconfigurerTest, ByIDTheDeviceReadStandsForItsLocationUnlessItHasNoAgent) {
  Put("chassisTypes", "ct-2", Document{{"name", "rack"}});
  Put("chasses", "ch-2", Document{{"name", "rack 2"}, {"chassisType", "ct-2"}, {"type", "Rack"}});
  WrappedDevices counted(*devices_, WrappedDevices::Fault::kNone);
  // The locator gets the counting store as well, since a lookup by agent would come from there.
  // With the fixture's own locator the count would stay at zero whatever happened.
  const agentlocator::AgentLocator locator(*chasses_, counted, *facilities_, *groups_, *teams_);
  const AgentReconfigurer::Stores all = Stores();
  const AgentReconfigurer::Stores stores{.configs = all.configs,
                                         .devices = counted,
                                         .fan_profiles = all.fan_profiles,
                                         .files = all.files,
                                         .hats = all.hats,
                                         .lambdas = all.lambdas,
                                         .service_instances = all.service_instances};
  AgentReconfigurer reconfigurer(locator, stores, *redis_);

  const model::Device placed = MakeDevice([](model::Device& d) { d.chassis_id = "ch-2"; });
  const ReconfigureResult located = reconfigurer.ReconfigureDeviceByID(placed.id);
  ASSERT_TRUE(located.status.ok()) << located.status;
  EXPECT_EQ(located.config->chassis_id, "ch-2");
  EXPECT_EQ(located.config->chassis_type_id, "ct-2");
  // The device was just read by its identifier, so it is located as it is and not read a second
  // time through its agent.
  EXPECT_EQ(counted.find_by_agent_id_calls, 0);

  // Without an agent it cannot be located, as when the device is handed in.
  const model::Device agentless = MakeDevice([](model::Device& d) { d.agent_id.clear(); });
  const std::string before = Snapshot();
  // Skipping the lookup by agent must not let such a device through: the result has to be the
  // not-found answer that ReconfigureDevice gives for an empty agent identifier.
  const ReconfigureResult refused = reconfigurer.ReconfigureDeviceByID(agentless.id);
  EXPECT_TRUE(dao::IsErrNotFound(refused.status)) << refused.status;
  EXPECT_FALSE(refused.changed);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AgentReconfigurerTest, StoreFailuresAnswerAsFarAsTheReconfigurationGot) {
  // The stored hash is just three bytes that no generated record is expected to match, so a device
  // naming this configuration needs a new one.
  Put("configs", "config-current", Document{{"agent", "x"}, {"hash", mongo::Binary{"old"}}});
  FailingConfigs current_unreadable(*configs_, /*fail_find_by_id=*/true, false);
  FailingConfigs hash_lookup_fails(*configs_, false, /*fail_find_by_hash=*/true);
  WrappedDevices reread_fails(*devices_, WrappedDevices::Fault::kFindByIDFails);
  WrappedDevices deleted_meanwhile(*devices_, WrappedDevices::Fault::kDeletedBeforeUpdateFields);
  struct Case {
    const char* name;
    dao::ConfigsDAO& configs;
    dao::DevicesDAO& devices;
    // These tell how far a run got: whether a change was found to be needed, whether the result
    // carries a configuration, and whether a new record was left in the store.
    bool changed, config, new_config_stored;
    std::string log;
    bool not_found = false;
  };
  // The faults strike at successive stages, though the last two cases are not in that order. The
  // first stops before a change is known, the second before the new record is stored, the fourth
  // between storing it and updating the device, and the third only after the device was updated
  // and its agent told.
  const Case cases[] = {
      {"the current configuration cannot be read", current_unreadable, *devices_, false, false,
       false, "Failed looking up current config"},
      {"looking for a stored configuration fails", hash_lookup_fails, *devices_, true, false, false,
       "Failed checking for existing config"},
      {"re-reading the device fails", *configs_, reread_fails, true, true, true,
       "Failed refreshing device"},
      {"updating the device fails: deleted meanwhile", *configs_, deleted_meanwhile, true, false,
       true, "Failed updating device with reference to new config", /*not_found=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentReconfigurer::Stores stores = Stores();
    // The fixture's locator reads the real stores, so the injected faults meet only the
    // reconfigurer's own calls.
    AgentReconfigurer reconfigurer(
        *locator_,
        AgentReconfigurer::Stores{.configs = c.configs,
                                  .devices = c.devices,
                                  .fan_profiles = stores.fan_profiles,
                                  .files = stores.files,
                                  .hats = stores.hats,
                                  .lambdas = stores.lambdas,
                                  .service_instances = stores.service_instances},
        *redis_);
    model::Device device = MakeDevice();
    device.config_id = "config-current";
    // Goes through the real store, not the wrapper of the case, so the fault that deletes the
    // device is not set off during the arrangement.
    ASSERT_TRUE(devices_->UpdateFields(device, {"config"}).ok());
    Outbox outbox(*redis_, device.agent_id);
    log::CapturedLog captured;
    // Counted anew for each case, since records stored by earlier cases stay in the collection.
    const std::int64_t configs_before = Count("configs");
    const ReconfigureResult result = reconfigurer.ReconfigureDevice(device);
    if (c.not_found) {
      EXPECT_TRUE(dao::IsErrNotFound(result.status)) << result.status;
    } else {
      EXPECT_EQ(result.status, Unavailable());
    }
    EXPECT_EQ(result.changed, c.changed);
    EXPECT_EQ(result.config.has_value(), c.config);
    ASSERT_TRUE(result.device.has_value());
    // Read through the real store, because the wrapper of one case refuses reads by identifier.
    const model::Device stored = devices_->FindByID(device.id).value();
    const std::string& stored_config = stored.config_id;
    if (c.config) {
      // The copy as written, with the time the write stamped into it.
      EXPECT_EQ(result.device->config_id, result.config->id);
      EXPECT_EQ(result.device->updated_at, stored.updated_at);
      EXPECT_EQ(stored_config, result.config->id);
      // The event goes out although the result carries an error: the device already names the new
      // configuration, and only reading it back failed.
      EXPECT_THAT(outbox.Take(), ElementsAre(ChangedEvent(result.config->id)));
    } else if (c.not_found) {
      // The new configuration stays stored (and is reused next time); the copy names it.
      EXPECT_NE(result.device->config_id, "config-current");
      EXPECT_EQ(stored_config, "config-current");
      EXPECT_THAT(outbox.Take(), IsEmpty());
    } else {
      EXPECT_EQ(result.device->updated_at, device.updated_at);
      EXPECT_EQ(result.device->config_id, "config-current");
      EXPECT_EQ(stored_config, "config-current");
      EXPECT_THAT(outbox.Take(), IsEmpty());
    }
    // Expected growth is 0, 0, 1 and 1 over the four cases in table order.
    EXPECT_EQ(Count("configs"), configs_before + (c.new_config_stored ? 1 : 0));
    EXPECT_TRUE(captured.Contains("level=error msg=\"" + c.log + "\""));
  }
}

TEST_F(AgentReconfigurerTest, ConcurrentReconfigurationsOfOneDeviceStoreOneRecord) {
  const model::Device device = MakeDevice();
  // The loser's refusal by the unique hash index is logged; keep it off the test output.
  log::CapturedLog captured;
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element, and the results are read only after both have been joined, so no lock is needed.
  std::vector<ReconfigureResult> results(2);
  std::vector<std::thread> threads;
  for (ReconfigureResult& result : results) {
    threads.emplace_back(
        [this, &device, &result]() { result = reconfigurer_->ReconfigureDevice(device); });
  }
  for (std::thread& thread : threads) thread.join();
  int succeeded = 0;
  for (const ReconfigureResult& result : results) {
    // Both runs start from the same copy, which names no configuration, so each one finds a change
    // to be needed whichever comes first.
    EXPECT_TRUE(result.changed);
    succeeded += result.status.ok() ? 1 : 0;
  }
  // Timing decides whether the slower run is refused by the index or finds the record already
  // stored, so only one success can be relied on.
  EXPECT_GE(succeeded, 1);
  ASSERT_EQ(Count("configs"), 1);
  const model::Device stored = devices_->FindByID(device.id).value();
  EXPECT_FALSE(stored.config_id.empty());
  // The device must name the one record that exists; an identifier from a refused write would
  // count zero here.
  EXPECT_EQ(Count("configs", Document{{"_id", stored.config_id}}), 1);
}

TEST_F(AgentReconfigurerTest, EveryLineOfAReconfigurationCarriesItsAgentAndDevice) {
  const model::Device one = MakeDevice();
  const model::Device two = MakeDevice();
  PutLambda("lambda-1", one.id, "print(1)");
  PutLambda("lambda-2", two.id, "print(2)");
  log::CapturedLog captured;
  const log::Level level = log::GetLevel();
  // Set before the second thread starts and put back after it has been joined, so both runs log at
  // the same level throughout.
  log::SetLevel(log::Level::kTrace);
  // Running the two devices at the same time mixes their lines, which would expose an agent or
  // device field shared between runs.
  std::thread other([this, &two]() { reconfigurer_->ReconfigureDevice(two); });
  reconfigurer_->ReconfigureDevice(one);
  other.join();
  log::SetLevel(level);

  const std::map<std::string, std::string> device_of_agent = {{one.agent_id, one.id},
                                                              {two.agent_id, two.id}};
  std::map<std::string, int> messages;
  for (const std::string& line : captured.Lines()) {
    // Skips lines of other packages, such as the trace lines of the locator, which carry no
    // component and do not name both identifiers.
    if (line.find("component=AgentReconfig") == std::string::npos) continue;
    SCOPED_TRACE(line);
    int pairs = 0;
    for (const auto& [agent, device] : device_of_agent) {
      const bool has_agent = line.find(" agent=" + agent) != std::string::npos;
      const bool has_device = line.find(" device=" + device) != std::string::npos;
      // A line with the agent of one device and the identifier of the other fails here, as does a
      // line with only half of a pair.
      EXPECT_EQ(has_agent, has_device);
      pairs += has_agent && has_device ? 1 : 0;
    }
    // Zero would be a line without its fields, two a line that mixes both devices.
    EXPECT_EQ(pairs, 1);
    const size_t msg = line.find("msg=");
    // The key and its opening quote take five characters, so the search for the closing quote
    // starts after them. The length includes that quote, which makes the map key
    // msg="Reconfigure()" in full, as spelled in the list below.
    messages[line.substr(msg, line.find('"', msg + 5) - msg + 1)]++;
  }
  for (const char* message :
       {"msg=\"Reconfigure()\"", "msg=\"generateConfig()\"", "msg=\"generateFileFromContents()\"",
        "msg=\"Agent needs initial config\""}) {
    // One for each device. Each has a single script, so the file message also comes once per run,
    // and a message never logged counts as zero.
    EXPECT_EQ(messages[message], 2) << message;
  }
}

}  // namespace
}  // namespace vornal::agentreconfig
