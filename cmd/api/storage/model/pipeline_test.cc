#include "cmd/api/storage/model/pipeline.h"

#include "cmd/api/storage/model/pipeline_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

Pipeline FullPipeline() {
  Pipeline p;
  p.id = "p1";
  p.description = "nightly";
  p.name = "build";
  p.paused = true;
  p.created_at = Time::FromUnix(1683000000);
  p.created_by_user_id = "u1";
  p.deleted_at = Time::FromUnix(1683000100);
  p.deleted_by_user_id = "u2";
  p.updated_at = Time::FromUnix(1683000050);
  p.updated_by_user_id = "u3";
  return p;
}

TEST(PipelineTest, Encodings) {
  EXPECT_EQ(JsonOf(FullPipeline()), R"({"id":"p1","description":"nightly","name":"build","paused":true,)"
                            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
                            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // A pipeline that is not paused has no "paused" member in either form.
  Pipeline running;
  running.name = "build";
  EXPECT_EQ(JsonOf(running), R"({"name":"build","createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
                             R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  EXPECT_EQ(BsonOf(running),
            R"({ "name" : "build", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("createdBy" : "", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("updatedBy" : "" })");
}

TEST(PipelineTest, Conversions) {
  Pipeline running;
  running.name = "build";
  const user::v1::Pipeline message = ToPB(running);
  EXPECT_EQ(TextOf(message),
            "name: \"build\"\ncreated_at {\n  seconds: -62135596800\n}\n"
            "updated_at {\n  seconds: -62135596800\n}\n");
  EXPECT_FALSE(message.paused());
  ExpectSameRecord(FullPipeline(), MessageRoundTrip(FullPipeline()));
  ExpectSameRecord(running, MessageRoundTrip(running));

  const auto list = PipelinesFromPB(PipelinesToPB({running, FullPipeline()}));
  ASSERT_EQ(list.size(), 2u);
  ExpectSameRecord(FullPipeline(), list[1]);
}

TEST(PipelineTest, Assign) {
  Pipeline stored = FullPipeline();
  Pipeline request;
  request.name = "deploy";
  stored.Assign(request);
  EXPECT_EQ(stored.name, "deploy");
  EXPECT_EQ(stored.description, "");
  EXPECT_FALSE(stored.paused);
  EXPECT_EQ(stored.id, "p1");
  EXPECT_EQ(stored.updated_by_user_id, "u3");
}

}  // namespace
}  // namespace vornal::model
