/*
 * Checks that filter records and their protobuf messages convert into each other without loss. A
 * filler based on reflection populates a message without knowing its type, and a table of cases
 * sends such messages through FromPB and ToPB under three fillings, so a field that a conversion
 * forgets shows up as a reported difference. The other tests pin down what a round trip cannot
 * show: null and absent input, fields that only the server sets, the names of enumeration members,
 * and a flag without an absent state.
 */
#include <functional>
#include <string>

#include "cmd/api/storage/dao/api_key_filter.h"
#include "cmd/api/storage/dao/chassis_filter.h"
#include "cmd/api/storage/dao/chassis_type_filter.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/device_type_filter.h"
#include "cmd/api/storage/dao/facility_filter.h"
#include "cmd/api/storage/dao/fan_profile_filter.h"
#include "cmd/api/storage/dao/file_group_filter.h"
#include "cmd/api/storage/dao/filter_values.h"
#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/dao/hat_type_filter.h"
#include "cmd/api/storage/dao/image_filter.h"
#include "cmd/api/storage/dao/invite_filter.h"
#include "cmd/api/storage/dao/lambda_filter.h"
#include "cmd/api/storage/dao/lambda_trigger_type_filter.h"
#include "cmd/api/storage/dao/linked_account_filter.h"
#include "cmd/api/storage/dao/netboot_profile_filter.h"
#include "cmd/api/storage/dao/pipeline_filter.h"
#include "cmd/api/storage/dao/plan_filter.h"
#include "cmd/api/storage/dao/role_filter.h"
#include "cmd/api/storage/dao/service_filter.h"
#include "cmd/api/storage/dao/service_instance_filter.h"
#include "cmd/api/storage/dao/ssh_key_filter.h"
#include "cmd/api/storage/dao/tag_filter.h"
#include "cmd/api/storage/dao/team_filter.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "vornal/redfish/v1/enums.pb.h"
#include "vornal/user/v1/enums.pb.h"

namespace vornal::dao {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets every field of a filter message: texts to `text` followed by the field number (or
// exactly `text` when `exact`), flags to true, enumerations to their last member, lists
// to two elements.
void FillEveryField(Message& message, const std::string& text, bool exact) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // The field number keeps texts apart, so a conversion that swaps two fields is caught: with
    // "value", field 3 gets "value3". With `exact` the single texts are all equal and a swap would
    // not show.
    const std::string value = exact ? text : text + std::to_string(field->number());
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (field->is_repeated()) {
          // Two different elements let the comparison notice a lost, repeated or reordered one:
          // field 2 gets "value2a", then "value2b".
          reflection->AddString(&message, field, value + "a");
          reflection->AddString(&message, field, value + "b");
        } else {
          reflection->SetString(&message, field, value);
        }
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        reflection->SetBool(&message, field, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const google::protobuf::EnumDescriptor* type = field->enum_type();
        // ToPB falls back to member 0 for an unknown name, so filling with the first member could
        // hide a broken name mapping.
        reflection->SetEnum(&message, field, type->value(type->value_count() - 1));
        break;
      }
      default:
        // FAIL() returns from the function it stands in, which must therefore be void. It ends
        // only the filling; the caller still converts the partly filled message.
        FAIL() << "no filter message should have field " << field->full_name();
    }
  }
}

// `Filter` comes first because callers must name it, while `MessageType` is deduced from the
// argument. The two types together select the FromPB and ToPB overloads.
template <typename Filter, typename MessageType>
std::string RoundTripDifference(const MessageType& message) {
  Filter filter;
  FromPB(&message, filter);
  const MessageType back = ToPB(filter);
  std::string report;
  google::protobuf::util::MessageDifferencer differencer;
  // The report has to be attached before Compare() runs. Compare()'s own answer is not needed,
  // since equal messages leave the report empty.
  differencer.ReportDifferencesToString(&report);
  differencer.Compare(message, back);
  return report;
}

// Hides the filter and message types behind one function signature, so that a single array and
// loop can hold all the pairs.
struct FilterCase {
  std::string name;
  // Fills a message as FillEveryField does and answers the differences after FromPB then
  // ToPB; empty when the filter carries every field.
  std::function<std::string(const std::string& text, bool exact)> round_trip;
};

// Binds one pair of types into a case. The name is taken from the message's descriptor, so a
// failure trace shows which message was converted.
template <typename Filter, typename MessageType>
FilterCase Case() {
  return FilterCase{MessageType::descriptor()->name(), [](const std::string& text, bool exact) {
                      // Each call starts from a new message, because the filler appends to lists
                      // and a reused one would keep the elements of the previous filling.
                      MessageType message;
                      FillEveryField(message, text, exact);
                      return RoundTripDifference<Filter>(message);
                    }};
}

// Every filter that has a message carries every field of that message, unchanged, the
// absence marker and the empty text included; an empty message gives an empty filter.
TEST(FilterConversionTest, EveryMessageFieldTravelsBothWays) {
  const FilterCase cases[] = {
      Case<ApiKeyFilter, user::v1::ApiKeyFilter>(),
      Case<ChassisFilter, user::v1::ChassisFilter>(),
      Case<ChassisTypeFilter, user::v1::ChassisTypeFilter>(),
      Case<DeviceFilter, user::v1::DeviceFilter>(),
      Case<DeviceTypeFilter, user::v1::DeviceTypeFilter>(),
      Case<FacilityFilter, user::v1::FacilityFilter>(),
      Case<FanProfileFilter, user::v1::FanProfileFilter>(),
      Case<FileGroupFilter, user::v1::FileGroupFilter>(),
      Case<GroupFilter, user::v1::GroupFilter>(),
      Case<HatTypeFilter, user::v1::HatTypeFilter>(),
      Case<ImageFilter, user::v1::ImageFilter>(),
      Case<InviteFilter, user::v1::InviteFilter>(),
      Case<LambdaFilter, user::v1::LambdaFilter>(),
      Case<LambdaTriggerTypeFilter, user::v1::LambdaTriggerTypeFilter>(),
      Case<LinkedAccountFilter, user::v1::LinkedAccountFilter>(),
      Case<NetbootProfileFilter, user::v1::NetbootProfileFilter>(),
      Case<PipelineFilter, user::v1::PipelineFilter>(),
      Case<PlanFilter, user::v1::PlanFilter>(),
      Case<RoleFilter, user::v1::RoleFilter>(),
      Case<ServiceFilter, user::v1::ServiceFilter>(),
      Case<ServiceInstanceFilter, user::v1::ServiceInstanceFilter>(),
      Case<SshKeyFilter, user::v1::SshKeyFilter>(),
      Case<TagFilter, user::v1::TagFilter>(),
      Case<TeamFilter, user::v1::TeamFilter>(),
  };
  // Adding or removing a case stops the build until this number is changed as well.
  static_assert(std::size(cases) == 24, "26 filters, two of them without a message");
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this filling gives each single text its own value, so it is the one that exposes
    // swapped fields; the next two look for texts that are dropped or rewritten.
    EXPECT_EQ(c.round_trip("value", false), "") << "distinct texts";
    // List elements keep their suffix here, so they read "{{nil}}a" and "{{nil}}b", and plain "a"
    // and "b" in the empty filling.
    EXPECT_EQ(c.round_trip(std::string(kNilFilterValue), true), "") << "absence marker";
    EXPECT_EQ(c.round_trip("", true), "") << "empty texts stay present";
  }
}

TEST(FilterConversionTest, AbsentFieldsStayAbsent) {
  DeviceFilter filter;
  FromPB(&user::v1::DeviceFilter::default_instance(), filter);
  EXPECT_FALSE(filter.name.has_value());
  EXPECT_FALSE(filter.mac_addr.has_value());
  EXPECT_TRUE(filter.ids.empty());
  const user::v1::DeviceFilter message = ToPB(filter);
  EXPECT_FALSE(message.has_name());
  // A serialized size of zero shows that no field at all was set, not just that the name is
  // missing.
  EXPECT_EQ(message.ByteSizeLong(), 0u);

  user::v1::DeviceFilter empty_name;
  empty_name.set_name("");
  // The filter from above is reused, so these calls also show that a later message overwrites what
  // an earlier one left.
  FromPB(&empty_name, filter);
  ASSERT_TRUE(filter.name.has_value());
  EXPECT_EQ(*filter.name, "");
  // An empty text asks for an empty field, which is a different condition from asking for an
  // absent one.
  EXPECT_FALSE(IsNilFilterValue(filter.name));
  // The marker is spelled out instead of using kNilFilterValue, so changing the constant's text
  // makes this test fail.
  empty_name.set_name("{{nil}}");
  FromPB(&empty_name, filter);
  EXPECT_TRUE(IsNilFilterValue(filter.name));
}

TEST(FilterConversionTest, NullMessageLeavesFilterAsItIs) {
  ChassisFilter filter;
  // One text, one list and one map entry are set, so clearing any of these kinds on a null message
  // would be noticed.
  filter.name = "rack-1";
  filter.ids = {"a"};
  filter.fields["oem.x"] = std::int64_t{3};
  FromPB(static_cast<const user::v1::ChassisFilter*>(nullptr), filter);
  EXPECT_EQ(filter.name, "rack-1");
  EXPECT_EQ(filter.ids.size(), 1u);
  EXPECT_EQ(filter.fields.size(), 1u);
}

TEST(FilterConversionTest, ServerOnlyFieldsNeitherTravelNorChange) {
  TeamFilter team;
  team.owner_or_member_of_user_id = "u1";
  // Zero bytes mean that the server's own condition does not leak into the message.
  EXPECT_EQ(ToPB(team).ByteSizeLong(), 0u);
  // An absent message field resets its filter field, but a field the message cannot carry must
  // keep its value, or converting a request would erase a condition the server had set.
  FromPB(&user::v1::TeamFilter::default_instance(), team);
  EXPECT_EQ(team.owner_or_member_of_user_id, "u1");

  LambdaFilter lambda;
  lambda.run_at_device_id = std::string(kNilFilterValue);
  FromPB(&user::v1::LambdaFilter::default_instance(), lambda);
  EXPECT_TRUE(IsNilFilterValue(lambda.run_at_device_id));

  // The creator of these four comes only from the user service: their messages are empty.
  PipelineFilter pipeline;
  pipeline.created_by_user_id = "u2";
  FromPB(&user::v1::PipelineFilter::default_instance(), pipeline);
  EXPECT_EQ(pipeline.created_by_user_id, "u2");
  EXPECT_EQ(ToPB(pipeline).ByteSizeLong(), 0u);
}

TEST(FilterConversionTest, EnumerationsTravelAsNamesWithoutPrefix) {
  // Serves both directions: `stored` is the input and `number` the expected result for ToPB, and
  // the other way round for FromPB.
  struct EnumCase {
    std::string name;
    std::optional<std::string> stored;  // the filter's text
    int number;                         // the message's member
  };
  // Stored name to member: an unknown name gives member 0.
  const EnumCase chassis_out[] = {
      {"rack", "Rack", redfish::v1::CT_Rack},
      {"blade", "Blade", redfish::v1::CT_Blade},
      {"misspelt", "Rak", redfish::v1::CT_Blade},
      {"empty name", "", redfish::v1::CT_Blade},
  };
  for (const EnumCase& c : chassis_out) {
    SCOPED_TRACE(c.name);
    ChassisFilter filter;
    filter.type = c.stored;
    const user::v1::ChassisFilter message = ToPB(filter);
    // The type stays present even for an unknown name: "Rak" goes out as a set CT_Blade, not as a
    // missing condition.
    ASSERT_TRUE(message.has_type());
    EXPECT_EQ(message.type(), c.number);
  }
  // Member to stored name: a number outside the enumeration gives the empty name.
  const EnumCase chassis_in[] = {
      {"rack", "Rack", redfish::v1::CT_Rack},
      {"member 0", "Blade", redfish::v1::CT_Blade},
      {"undefined number", "", 999},
  };
  // Unknown input does not survive a round trip: 999 comes in as the empty name, which ToPB would
  // send out as CT_Blade.
  for (const EnumCase& c : chassis_in) {
    SCOPED_TRACE(c.name);
    user::v1::ChassisFilter message;
    message.set_type(static_cast<redfish::v1::ChassisType>(c.number));
    ChassisFilter filter;
    FromPB(&message, filter);
    // For 999 the expected value is a present empty text, not nullopt, so the condition is kept
    // rather than dropped.
    EXPECT_EQ(filter.type, c.stored);
  }

  InviteFilter invite;
  invite.type = "JoinATeam";
  EXPECT_EQ(ToPB(invite).type(), user::v1::IT_JoinATeam);
  // An unknown name gives the same member as "JoinATeam", so these two checks cannot tell a lookup
  // from the fallback; the conversion back to a name at the end can.
  invite.type = "Anything";
  EXPECT_EQ(ToPB(invite).type(), user::v1::IT_JoinATeam);
  // The fallback applies only to a present name; without one, the message field stays unset.
  invite.type.reset();
  EXPECT_FALSE(ToPB(invite).has_type());
  user::v1::InviteFilter message;
  message.set_type(static_cast<user::v1::InviteType>(7));
  FromPB(&message, invite);
  EXPECT_EQ(invite.type, "");
  message.set_type(user::v1::IT_JoinATeam);
  FromPB(&message, invite);
  EXPECT_EQ(invite.type, "JoinATeam");
}

// The flag is a plain bool, so an absent message field and false are the same thing to the filter.
TEST(FilterConversionTest, IncludeNonVisibleIsAPlainFlag) {
  ServiceFilter filter;
  EXPECT_FALSE(filter.include_non_visible);
  user::v1::ServiceFilter message;
  message.set_include_non_visible(true);
  FromPB(&message, filter);
  EXPECT_TRUE(filter.include_non_visible);
  // The filter still holds true here, so this shows that a message without the flag switches it
  // off again instead of leaving it alone.
  FromPB(&user::v1::ServiceFilter::default_instance(), filter);
  EXPECT_FALSE(filter.include_non_visible);
}

}  // namespace
}  // namespace vornal::dao
