// Configuration and file delivery in process: GetConfig and the conversion, the configuration
// stream's sends, polls and ends, and who is served which files.

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/stream_doubles.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ConfigStreamDouble;
using testing::ServiceFixture;

// Calls the service in process for two users, alice and mallory, so that a test can ask both as
// the owner of a device and as a stranger. Configurations are stored directly when a test needs
// exact contents, and made by the reconfigurer when it needs what a device would really get.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    // The conversion reads each listed subscription from the store, so a configuration that names
    // the default one can be served only if it exists.
    f_.SeedDefaultSubscription();
    user_ = f_.NewUser("alice");
    other_ = f_.NewUser("mallory");
  }

  // A stored configuration of `agent_id`; `edit` fills in the rest before the hash is made.
  model::Config StoreConfig(const std::string& agent_id,
                            const std::function<void(model::Config&)>& edit = {}) {
    model::Config config;
    config.agent_id = agent_id;
    if (edit) edit(config);
    // Computed after the edit, so that it covers what the edit filled in. The dereference requires
    // that hashing succeeds.
    config.hash = *config.ComputeHash();
    const absl::Status status = f_.configs->Create(config);
    EXPECT_TRUE(status.ok()) << status;
    return config;
  }

  // An empty user stands for alice, the usual caller.
  absl::StatusOr<agent::v1::Config> GetConfig(const std::string& id, const std::string& user = "") {
    grpc::CallContext ctx = ServiceFixture::ContextOf(user.empty() ? user_ : user);
    agent::v1::GetConfigRequest request;
    request.set_id(id);
    return f_.service->GetConfig(ctx, request);
  }

  // Runs GetConfigStream for `agent_id` on a thread of its own.
  struct OpenStream {
    std::unique_ptr<ConfigStreamDouble> stream;
    std::thread thread;
    // Written by the stream's thread when the call returns, so it may be read only after Join.
    absl::Status status;
    void Join() {
      // Tolerates an entry whose thread was never started. A started one has to be joined before
      // it is destroyed, since destroying a joinable std::thread ends the process.
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<OpenStream> Open(const std::string& agent_id, const std::string& user = "") {
    auto open = std::make_unique<OpenStream>();
    open->stream = std::make_unique<ConfigStreamDouble>(
        ServiceFixture::ContextOf(user.empty() ? user_ : user));
    agent::v1::CheckRequest request;
    request.set_agent_id(agent_id);
    // The thread keeps the address of the heap object, which stays the same when the returned
    // unique_ptr is moved, for instance into a vector.
    OpenStream* raw = open.get();
    raw->thread = std::thread(
        [this, raw, request] { raw->status = f_.service->GetConfigStream(request, *raw->stream); });
    return open;
  }

  ServiceFixture f_;
  std::string user_;
  std::string other_;
};

// An empty id and an unknown one get the same answer. A configuration whose agent has no device
// has no owner to protect, so even mallory is served it.
TEST_F(DeliveryTest, GetConfigAnswersNotFoundForUnknownAndServesOrphans) {
  for (const char* id : {"", "nosuchconfig00000000"}) {
    SCOPED_TRACE(id);
    const absl::StatusOr<agent::v1::Config> missing = GetConfig(id);
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(missing.status().message(), "not found");
  }
  const model::Config orphan = StoreConfig("nobodysagent00000001");
  const absl::StatusOr<agent::v1::Config> served = GetConfig(orphan.id, other_);
  ASSERT_TRUE(served.ok()) << served.status();
  EXPECT_EQ(served->agent_id(), "nobodysagent00000001");
}

// Each case edits a fresh configuration, stores it, fetches it through GetConfig and checks the
// parts it is about. That way the conversion is tested together with what storing and loading do
// to the values.
TEST_F(DeliveryTest, ConfigurationsConvertFieldByField) {
  struct Case {
    const char* name;
    std::function<void(model::Config&)> edit;
    std::function<void(const agent::v1::Config&)> check;
  };
  const Case cases[] = {
      {"thresholds scheme",
       [](model::Config& c) {
         // The source is set on purpose: for this fan it must not reach the agent, unlike the
         // chassis fan's below. 45.5 has an exact binary form, so storing it as a float loses
         // nothing.
         c.fan = model::ConfigFan{
             .scheme = "THRESHOLDS",
             .source = "ignored",
             .thresholds = {{.speed_pct = 40, .temp_c = 45.5f}, {.speed_pct = 100, .temp_c = 70}}};
       },
       [](const agent::v1::Config& c) {
         EXPECT_EQ(c.fan().scheme(), agent::v1::FAN_THRESHOLDS);
         ASSERT_EQ(c.fan().thresholds_size(), 2);
         EXPECT_EQ(c.fan().thresholds(0).speed_pct(), 40u);
         EXPECT_FLOAT_EQ(c.fan().thresholds(0).temp_c(), 45.5f);
         EXPECT_EQ(c.fan().source_promql(), "");
         EXPECT_FALSE(c.has_chassis_fan());
       }},
      {"unknown scheme",
       [](model::Config& c) {
         // A scheme the enum does not know still yields a fan in the message, switched to FAN_OFF,
         // rather than no fan at all.
         c.fan = model::ConfigFan{.scheme = "WHIRL", .source = "", .thresholds = {}};
       },
       [](const agent::v1::Config& c) {
         EXPECT_TRUE(c.has_fan());
         EXPECT_EQ(c.fan().scheme(), agent::v1::FAN_OFF);
       }},
      {"chassis fan keeps its source",
       [](model::Config& c) {
         c.chassis_fan = model::ConfigFan{.scheme = "ON", .source = "up", .thresholds = {}};
       },
       [](const agent::v1::Config& c) {
         EXPECT_EQ(c.chassis_fan().scheme(), agent::v1::FAN_ON);
         EXPECT_EQ(c.chassis_fan().source_promql(), "up");
       }},
      {"lit LED", [](model::Config& c) { c.indicator_led = "Lit"; },
       [](const agent::v1::Config& c) {
         ASSERT_TRUE(c.has_indicator_led());
         EXPECT_EQ(c.indicator_led(), redfish::v1::ILED_Lit);
       }},
      {"unknown LED", [](model::Config& c) { c.indicator_led = "Strobe"; },
       [](const agent::v1::Config& c) {
         // Presence is checked before the value: an unknown name counts as a lit indicator that
         // blinks, whereas the next case, with no name at all, leaves the field unset.
         ASSERT_TRUE(c.has_indicator_led());
         EXPECT_EQ(c.indicator_led(), redfish::v1::ILED_Blinking);
       }},
      {"no LED", [](model::Config&) {},
       [](const agent::v1::Config& c) {
         EXPECT_FALSE(c.has_indicator_led());
         EXPECT_FALSE(c.has_fan());
         EXPECT_EQ(c.tags_size(), 0);
       }},
      {"default subscription",
       [](model::Config& c) { c.subscription_ids = {std::string(model::kDefaultSubscriptionID)}; },
       [](const agent::v1::Config& c) {
         ASSERT_EQ(c.subscriptions_size(), 1);
         EXPECT_EQ(c.subscriptions(0).id(), model::kDefaultSubscriptionID);
         EXPECT_EQ(c.subscriptions(0).metric_family_regex(), "^node_|^process_");
         EXPECT_EQ(c.subscriptions(0).capture_interval_ms(), 10000u);
       }},
      {"the rest",
       [](model::Config& c) {
         c.chassis_id = "ch1";
         c.chassis_type_id = "ct1";
         c.hat_id = "h1";
         c.hat_type_id = "ht1";
         // Not in alphabetical order, so that a conversion which sorted the ids would be noticed.
         c.file_ids = {"f2", "f1"};
         c.service_instances = {{.service_id = "s1", .plan_id = "p1", .metadata = {{"k", "v"}}}};
         model::ConfigBundle bundle;
         bundle.name = "b1";
         bundle.package_dependencies = {"curl"};
         // The mode is octal, 0644 being 420 in decimal; it has to come through as the same
         // number, not as its digits.
         bundle.file_deploys["f1"] = {.dest_path = "/opt/x",
                                      .exclude_dirs = {"tmp"},
                                      .size = 7,
                                      .unarchive = true,
                                      .unix_file_mode = 0644};
         c.bundles = {bundle};
         c.systemd_services = {{.name = "x.service", .service_file_id = "f2", .started = true}};
         c.lambdas = {{.id = "l1", .script_file_id = "f3", .script_content_type = "text/x-lua"}};
       },
       [](const agent::v1::Config& c) {
         EXPECT_EQ(c.chassis_id(), "ch1");
         EXPECT_EQ(c.chassis_type_id(), "ct1");
         EXPECT_EQ(c.hat_id(), "h1");
         EXPECT_EQ(c.hat_type_id(), "ht1");
         EXPECT_THAT(c.file_ids(), ::testing::ElementsAre("f2", "f1"));
         ASSERT_EQ(c.service_instances_size(), 1);
         EXPECT_EQ(c.service_instances(0).plan_id(), "p1");
         EXPECT_EQ(c.service_instances(0).metadata().at("k"), "v");
         ASSERT_EQ(c.bundles_size(), 1);
         const agent::v1::FileDeploy& deploy = c.bundles(0).file_deploys().at("f1");
         EXPECT_EQ(deploy.dest_path(), "/opt/x");
         EXPECT_EQ(deploy.unix_file_mode(), 0644u);
         EXPECT_TRUE(deploy.unarchive());
         EXPECT_EQ(deploy.size(), 7u);
         EXPECT_THAT(deploy.exclude_dirs(), ::testing::ElementsAre("tmp"));
         EXPECT_THAT(c.bundles(0).package_dependencies(), ::testing::ElementsAre("curl"));
         ASSERT_EQ(c.systemd_services_size(), 1);
         EXPECT_TRUE(c.systemd_services(0).started());
         ASSERT_EQ(c.lambdas_size(), 1);
         EXPECT_EQ(c.lambdas(0).script_file_id(), "f3");
         EXPECT_EQ(c.lambdas(0).script_content_type(), "text/x-lua");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Config stored =
        StoreConfig("convertagent" + std::to_string(10000000 + n++), c.edit);
    const absl::StatusOr<agent::v1::Config> converted = GetConfig(stored.id);
    ASSERT_TRUE(converted.ok()) << converted.status();
    EXPECT_EQ(converted->id(), stored.id);
    c.check(*converted);
  }

  log::CapturedLog captured;
  // The first subscription exists and the second does not, so the lookup fails when part of the
  // message is already built. The whole call must fail then. Its code is Unknown, which sets it
  // apart from the NotFound of a missing configuration.
  const model::Config unstored = StoreConfig("convertagent99999999", [](model::Config& c) {
    c.subscription_ids = {std::string(model::kDefaultSubscriptionID), "nosuchsubscription00"};
  });
  const absl::StatusOr<agent::v1::Config> failed = GetConfig(unstored.id);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(failed.status().message(), "not found");
  EXPECT_TRUE(captured.Contains("Failed looking up subscription"));
}

// Follows one stream through its life: a first configuration generated on opening, silence while
// nothing differs, a second message after a change, silence after the device's deletion, and the
// end by cancellation. The negative waits each span at least two polls, so that a wrong send has
// time to show up.
TEST_F(DeliveryTest, TheStreamSendsTheFirstConfigurationThenOnlyChanges) {
  const model::Device device = f_.NewDevice(user_, {"bb:00:00:00:00:01"}, "streamagent000000001");
  std::unique_ptr<OpenStream> open = Open(device.agent_id);
  ASSERT_TRUE(open->stream->out.WaitFor(1));
  const std::string first = open->stream->out.Sent()[0].id();
  // Opening the stream must also store the generated configuration's id on the device, or the next
  // check would not name what the agent was just sent.
  EXPECT_EQ(f_.Stored(device.id).config_id, first) << "generated for a device without one";

  // The same inputs give the same hash: nothing is sent.
  ASSERT_TRUE(f_.reconfigurer->ReconfigureDevice(f_.Stored(device.id)).status.ok());
  // Three seconds cover about three polls. A new configuration id on the device would have led to
  // a second message in that time.
  EXPECT_FALSE(open->stream->out.WaitFor(2, std::chrono::seconds(3)));

  // Another configuration arrives within about a poll.
  model::Device pointed = f_.Stored(device.id);
  // Stored by hand with another hat id, so its hash differs from the generated one and the second
  // message can be recognised by its contents.
  pointed.config_id = StoreConfig(device.agent_id, [](model::Config& c) { c.hat_id = "h9"; }).id;
  // Writes the one field through the cached store, so that the cache entry which the shared look
  // reads names the new configuration too.
  ASSERT_TRUE(f_.cached_devices->UpdateFields(pointed, {"config"}).ok());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(open->stream->out.WaitFor(2, std::chrono::seconds(3)));
  // A poll (1 s) and a second's room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(open->stream->out.Sent()[1].id(), pointed.config_id);
  EXPECT_EQ(open->stream->out.Sent()[1].hat_id(), "h9");

  // A deleted device is still found by its identifier: the stream goes on.
  ASSERT_TRUE(f_.cached_devices->DeleteSoftlyByID(device.id, user_).ok());
  // The count stays at two. An error from the device lookup would have ended the stream instead,
  // which the cancelled status after Join rules out.
  EXPECT_FALSE(open->stream->out.WaitFor(3, std::chrono::milliseconds(2500)));

  // Taken before the cancellation. The bound below allows one more read, for a stream that was
  // just looking at its device when the call ended; the sleep is longer than one poll, so a stream
  // that kept polling would have the chance to exceed it.
  const int reads = f_.devices->find_by_id_calls.load();
  open->stream->Context().Cancel(absl::CancelledError("client went away"));
  open->Join();
  EXPECT_EQ(open->status.code(), absl::StatusCode::kCancelled);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(f_.devices->find_by_id_calls.load(), reads + 1) << "polls after the call ended";
}

// The ways a stream ends other than by the client leaving. Each block opens its own stream, and
// the three after the first share one device, which has no configuration until a permitted stream
// opens.
TEST_F(DeliveryTest, StreamEndsAndRefusals) {
  {
    SCOPED_TRACE("unknown agent");
    std::unique_ptr<OpenStream> open = Open("nosuchagent000000001");
    open->Join();
    EXPECT_EQ(open->status.code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(open->status.message(), "not found");
  }
  const model::Device device = f_.NewDevice(user_, {"bb:00:00:00:00:11"}, "streamagent000000011");
  {
    SCOPED_TRACE("another tenant");
    std::unique_ptr<OpenStream> open = Open(device.agent_id, other_);
    open->Join();
    EXPECT_EQ(open->status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_TRUE(open->stream->out.Sent().empty());
    // The permission check has to come before the generation: a stranger's call must not write to
    // the device, even though it is refused.
    EXPECT_EQ(f_.Stored(device.id).config_id, "") << "nothing generated";
  }
  {
    SCOPED_TRACE("send refused");
    log::CapturedLog captured;
    auto open = std::make_unique<OpenStream>();
    open->stream = std::make_unique<ConfigStreamDouble>(ServiceFixture::ContextOf(user_));
    open->stream->out.FailWith(absl::UnavailableError("peer gone"));
    agent::v1::CheckRequest request;
    request.set_agent_id(device.agent_id);
    // Called on the test's own thread, because the refused first send ends the stream at once and
    // nothing has to happen meanwhile. The entry therefore has no thread to join.
    const absl::Status status = f_.service->GetConfigStream(request, *open->stream);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_TRUE(captured.Contains("Failed sending initial config"));
  }
  {
    SCOPED_TRACE("poll fails");
    log::CapturedLog captured;
    std::unique_ptr<OpenStream> open = Open(device.agent_id);
    ASSERT_TRUE(open->stream->out.WaitFor(1));
    // Set after the first send, so that the opening succeeds, and before the cache entry is
    // deleted. In the other order the woken stream could read its device successfully, refill the
    // entry and go on waiting, and Join would not return.
    f_.devices->fail = {absl::UnavailableError("cache down"), {"FindByID"}};
    // A stream reads its device when the device's cache entry is gone or changed.
    ASSERT_TRUE(f_.redis->Do({"DEL", "m:device:" + device.id}).ok());
    open->Join();
    // Cleared after Join, so that the stream cannot recover before it has met the failure.
    f_.devices->fail = {};
    EXPECT_EQ(open->status.code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(open->status.message(), "cache down");
    EXPECT_TRUE(captured.Contains("Failed looking up device"));
  }
}

// The form of the scale target: streams cost a task each, and an idle stream reads nothing of
// its own each period (the shared look at the cached devices finds nothing changed).
TEST_F(DeliveryTest, TwoHundredStreamsReadMongoDBOnceEachAndAddNoThreads) {
  // Measures three things with the streams open: the reads they make while idle, the MongoDB reads
  // that a write and an expired entry cause, and the threads added. Each figure is a difference
  // between two counter values, so where the first value is taken decides what is counted.
  constexpr int kStreams = 200;
  std::vector<model::Device> devices;
  for (int i = 0; i < kStreams; ++i) {
    model::Device device = f_.NewDevice(user_, {}, absl::StrCat("scaleagent", 1000000000 + i));
    // Each starts with a configuration, so the first send reads nothing more.
    ASSERT_TRUE(f_.reconfigurer->ReconfigureDevice(device).status.ok());
    devices.push_back(std::move(device));
  }
  const auto thread_count = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // The line reads "Threads:", then white space and a number. substr(8) drops the eight
      // characters of the label, and stoi skips the white space.
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // Both starting values are taken before any stream opens, so they include the set-up of the 200
  // devices and leave the opening lookups to be counted.
  const int threads_before = thread_count();
  const int mongo_reads_before = f_.devices_under_cache->calls.load();
  std::vector<std::unique_ptr<OpenStream>> streams;
  for (const model::Device& device : devices) streams.push_back(Open(device.agent_id));
  // Waits after all streams were started, so that they are open together and not one after
  // another.
  for (auto& open : streams) ASSERT_TRUE(open->stream->out.WaitFor(1));
  // Taken after every first send, which keeps the reads of the opening out of the idle figure.
  // Over the next three seconds, streams that read for themselves once a second would make about
  // 600 reads.
  const int stream_reads_before = f_.devices->find_by_id_calls.load();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int threads_during = thread_count();
  const int idle_stream_reads = f_.devices->find_by_id_calls.load() - stream_reads_before;

  // A write of some fields, as the Redfish intake makes, and an expired entry: the first is
  // cached again by the write, the second is read from MongoDB once and cached by that read.
  model::Device written = f_.Stored(devices[0].id);
  // Changes a field other than the configuration reference, so the entry still names what the
  // stream sent last and the shared look has no reason to wake it.
  written.ident_scheme = "Blinking";
  ASSERT_TRUE(f_.cached_devices->UpdateFields(written, {"identScheme"}).ok());
  ASSERT_TRUE(f_.redis->Do({"DEL", "m:device:" + devices[1].id}).ok());
  // Taken once the write is done, so that its own read is left out and the refill of the deleted
  // entry remains.
  const int after_writes = f_.devices_under_cache->calls.load();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int reads_after_writes = f_.devices_under_cache->calls.load() - after_writes;
  // Every device read under the cache: the agent lookup that opens each stream, the write's
  // own read-back and the refill of the expired entry.
  const int mongo_reads = f_.devices_under_cache->calls.load() - mongo_reads_before;
  // Cancels the lot before joining any, so that the streams wind down side by side.
  for (auto& open : streams) open->stream->Context().Cancel(absl::CancelledError("done"));
  for (auto& open : streams) open->Join();

  EXPECT_LE(idle_stream_reads, 2) << "idle streams read their devices";
  // Exactly one: none would mean that the missing entry was not noticed, and more would mean that
  // the first read did not fill the cache again.
  EXPECT_EQ(reads_after_writes, 1) << "only the expired entry is read from MongoDB, once";
  // One lookup to open each stream makes 200. The other five leave room for the write, the refill
  // and a little slack.
  EXPECT_LE(mongo_reads, kStreams + 5);
  // One thread per stream is the test's own (the call's task); the stream adds none.
  EXPECT_LE(threads_during - threads_before, kStreams + 2);
}

// A caller may read a file he uploaded or one that a configuration of his own device lists. The
// test builds one file for each of these grounds and their counterparts on mallory's side, then
// asks for all of them as alice.
TEST_F(DeliveryTest, FilesAreServedToTheirUploadersAndToAgentsWhoseConfigurationListsThem) {
  // A lambda script from a reconfiguration, listed by the configuration of alice's device.
  const model::Device device = f_.NewDevice(user_, {"bb:00:00:00:00:21"}, "filesagent0000000021");
  model::Lambda lambda;
  lambda.name = "l";
  lambda.run_at_device_id = device.id;
  lambda.script = "print('hi')";
  lambda.script_content_type = "text/x-lua";
  lambda.created_by_user_id = user_;
  // The lambda has to be stored before the reconfiguration, which turns its script into a file and
  // lists that file's id in the new configuration.
  ASSERT_TRUE(f_.lambdas->Create(lambda).ok());
  const agentreconfig::ReconfigureResult reconfigured = f_.reconfigurer->ReconfigureDevice(device);
  ASSERT_TRUE(reconfigured.status.ok()) << reconfigured.status;
  // Asserted rather than expected, since the next line indexes the first lambda.
  ASSERT_EQ(reconfigured.config->lambdas.size(), 1u);
  const std::string script_id = reconfigured.config->lambdas[0].script_file_id;

  // A binary file uploaded by alice.
  std::string binary(1000001, '\0');
  // Every seventh byte gets a value from 0 to 250 and the others stay zero: byte 245 holds 245 and
  // byte 252 holds 1. Zero bytes and bytes above 127 would expose code that treats the contents as
  // a C string or as text.
  for (size_t i = 0; i < binary.size(); i += 7) binary[i] = static_cast<char>(i % 251);
  model::FileInfo uploaded;
  uploaded.filename = "blob.bin";
  uploaded.uploaded_by_user_ids = {user_};
  ASSERT_TRUE(f_.real_files->Create(uploaded, binary).ok());
  // One uploaded by mallory, and one listed only by a configuration of mallory's device.
  model::FileInfo foreign;
  foreign.filename = "foreign.bin";
  foreign.uploaded_by_user_ids = {other_};
  ASSERT_TRUE(f_.real_files->Create(foreign, "secret").ok());
  model::FileInfo listed;
  // Gets no uploader, so the listing below is the one ground on which anybody could be served this
  // file.
  listed.filename = "listed.bin";
  ASSERT_TRUE(f_.real_files->Create(listed, "also secret").ok());
  const model::Device malloys = f_.NewDevice(other_, {}, "malloryagent00000022");
  // The edit runs inside StoreConfig, before it returns, so capturing the file by reference is
  // enough.
  StoreConfig(malloys.agent_id, [&listed](model::Config& c) { c.file_ids = {listed.id}; });

  grpc::CallContext ctx = ServiceFixture::ContextOf(user_);
  struct Served {
    const char* name;
    std::string id;
    std::string contents;
  };
  // The script is served because the configuration of alice's device lists it, the binary because
  // she uploaded it.
  const Served served[] = {
      {"lambda script", script_id, "print('hi')"},
      {"uploaded by the caller", uploaded.id, binary},
  };
  for (const Served& s : served) {
    SCOPED_TRACE(s.name);
    agent::v1::GetFileInfoRequest info_request;
    info_request.set_id(s.id);
    const absl::StatusOr<agent::v1::GetFileInfoResponse> info =
        f_.service->GetFileInfo(ctx, info_request);
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->file_info().id(), s.id);
    // The size is compared with the length of the contents expected, zero bytes included.
    EXPECT_EQ(info->file_info().size(), s.contents.size());
    agent::v1::GetFileContentsRequest contents_request;
    contents_request.set_id(s.id);
    const absl::StatusOr<agent::v1::GetFileContentsResponse> contents =
        f_.service->GetFileContents(ctx, contents_request);
    ASSERT_TRUE(contents.ok()) << contents.status();
    // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte of binary data, as
    // EXPECT_EQ would try to.
    EXPECT_TRUE(contents->contents() == s.contents) << "byte for byte";
  }

  // Files that exist but belong to others and ids that name nothing get the same code and message,
  // so the answer does not tell alice which of them exist.
  const Served refused[] = {
      {"another tenant's upload", foreign.id, ""},
      {"listed for a device of another tenant", listed.id, ""},
      {"unknown", "nosuchfile0000000000", ""},
      {"empty", "", ""},
  };
  for (const Served& s : refused) {
    SCOPED_TRACE(s.name);
    // Read anew for each case. The count must not move, which shows that the refusal is decided
    // from the file's record before its contents are loaded.
    const int reads = f_.files->contents_reads.load();
    agent::v1::GetFileInfoRequest info_request;
    info_request.set_id(s.id);
    const absl::StatusOr<agent::v1::GetFileInfoResponse> info =
        f_.service->GetFileInfo(ctx, info_request);
    EXPECT_EQ(info.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(info.status().message(), "FileInfo not found");
    agent::v1::GetFileContentsRequest contents_request;
    contents_request.set_id(s.id);
    const absl::StatusOr<agent::v1::GetFileContentsResponse> contents =
        f_.service->GetFileContents(ctx, contents_request);
    EXPECT_EQ(contents.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(contents.status().message(), "File contents not found");
    EXPECT_EQ(f_.files->contents_reads.load(), reads) << "no contents read";
  }

  // A store failure is no refusal and no permission either.
  f_.files->fail = {absl::UnavailableError("gridfs down"), {"FindFileInfoByID"}};
  agent::v1::GetFileInfoRequest info_request;
  // A file alice may read, so the error below can come only from the injected failure.
  info_request.set_id(uploaded.id);
  const absl::StatusOr<agent::v1::GetFileInfoResponse> info =
      f_.service->GetFileInfo(ctx, info_request);
  f_.files->fail = {};
  // The store's own message is passed on under Unknown. Answering NotFound here would tell an
  // agent that a file it needs is gone when the store is merely down.
  EXPECT_EQ(info.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(info.status().message(), "gridfs down");
}

}  // namespace
}  // namespace vornal::agentgrpcserver
