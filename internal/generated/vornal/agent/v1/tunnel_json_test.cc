#include "internal/generated/vornal/agent/v1/tunnel_json.h"

#include <string>

#include "absl/status/status.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace vornal::agent::v1 {
namespace {

using ::google::protobuf::util::MessageDifferencer;

TEST(TunnelJsonTest, EnvelopesHaveTheirCanonicalForm) {
  TunnelAgentToServer reply;
  reply.set_id(7);
  reply.set_response_to_id(42);
  reply.mutable_noop_response();

  TunnelServerToAgent event;
  event.mutable_config_changed_event()->set_config_id("cfg0000000000000001");

  TunnelServerToAgent run;
  run.set_id(18446744073709551615u);
  run.mutable_run_lambda_request()->set_lambda_id("lam");
  run.mutable_run_lambda_request()->set_event_json("{}");

  TunnelServerToAgent reset;
  reset.set_id(3);
  reset.mutable_redfish_reset_request()->set_reset_type(vornal::redfish::v1::RT_PowerCycle);

  struct Case {
    const char* name;
    const google::protobuf::Message* envelope;
    const char* json;
  };
  const Case cases[] = {
      {"reply", &reply, R"({"id":"7","responseToId":"42","noopResponse":{}})"},
      {"event without id", &event, R"({"configChangedEvent":{"configId":"cfg0000000000000001"}})"},
      {"bytes in base64", &run,
       R"({"id":"18446744073709551615","runLambdaRequest":{"lambdaId":"lam","eventJson":"e30="}})"},
      {"enum by name", &reset, R"({"id":"3","redfishResetRequest":{"resetType":"RT_PowerCycle"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> json =
        c.envelope == &reply
            ? TunnelEnvelopeToJson(reply)
            : TunnelEnvelopeToJson(*static_cast<const TunnelServerToAgent*>(c.envelope));
    ASSERT_TRUE(json.ok()) << json.status();
    EXPECT_EQ(*json, c.json);
    if (c.envelope == &reply) {
      absl::StatusOr<TunnelAgentToServer> back = TunnelAgentToServerFromJson(*json);
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_TRUE(MessageDifferencer::Equals(*back, reply));
    } else {
      absl::StatusOr<TunnelServerToAgent> back = TunnelServerToAgentFromJson(*json);
      ASSERT_TRUE(back.ok()) << back.status();
      EXPECT_TRUE(MessageDifferencer::Equals(*back, *c.envelope));
    }
  }
}

TEST(TunnelJsonTest, ErrorRepliesCarryStatusWithDetails) {
  TunnelAgentToServer reply;
  reply.set_id(9);
  reply.set_response_to_id(42);
  google::rpc::Status* error = reply.mutable_error();
  error->set_code(static_cast<int>(absl::StatusCode::kNotFound));
  error->set_message("no such bus");
  SetAgentIdRequest detail;
  detail.set_agent_id("agent0000000000000001");
  error->add_details()->PackFrom(detail);

  absl::StatusOr<std::string> json = TunnelEnvelopeToJson(reply);
  ASSERT_TRUE(json.ok()) << json.status();
  EXPECT_EQ(*json, R"({"id":"9","responseToId":"42","error":{"code":5,"message":"no such bus",)"
                   R"("details":[{"@type":"type.googleapis.com/vornal.agent.v1.SetAgentIdRequest",)"
                   R"("agentId":"agent0000000000000001"}]}})");
  absl::StatusOr<TunnelAgentToServer> back = TunnelAgentToServerFromJson(*json);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_TRUE(MessageDifferencer::Equals(*back, reply));
  SetAgentIdRequest unpacked;
  ASSERT_TRUE(back->error().details(0).UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.agent_id(), "agent0000000000000001");

  // A detail of a type no schema declares has no JSON form, either way.
  TunnelAgentToServer unknown = reply;
  unknown.mutable_error()->mutable_details(0)->set_type_url("type.googleapis.com/no.such.Type");
  EXPECT_FALSE(TunnelEnvelopeToJson(unknown).ok());
  absl::StatusOr<TunnelAgentToServer> refused = TunnelAgentToServerFromJson(
      R"({"error":{"code":5,"details":[{"@type":"type.googleapis.com/no.such.Type","x":1}]}})");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(TunnelJsonTest, ReadingRefusesWhatTheSchemaLacks) {
  const char* bad[] = {
      R"({"id":"1","noSuchField":true})",
      R"({"id":"1","noopRequest":{"extra":1}})",
      R"({"id":"1","redfishResetRequest":{"resetType":"RT_Explode"}})",
      R"(not json)",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    EXPECT_EQ(TunnelServerToAgentFromJson(json).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace vornal::agent::v1
