#include "internal/generated/stored_enum_name.h"

#include <string>

#include "gtest/gtest.h"
#include "vornal/agent/v1/config.pb.h"
#include "vornal/agent/v1/prometheus.pb.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::generated {
namespace {

namespace pb = ::google::protobuf;
namespace redfish = ::vornal::redfish::v1;

TEST(StoredEnumNameTest, EveryStoredMemberRoundTrips) {
  for (const pb::EnumDescriptor* type :
       {redfish::ChassisType_descriptor(), redfish::EnvironmentalClass_descriptor(),
        redfish::IndicatorLED_descriptor(), redfish::ThermalDirection_descriptor(),
        vornal::agent::v1::FanScheme_descriptor()}) {
    for (int i = 0; i < type->value_count(); ++i) {
      const int number = type->value(i)->number();
      SCOPED_TRACE(type->value(i)->name());
      const std::string stored = StoredEnumName(*type, number);
      EXPECT_EQ(EnumPrefix(*type) + stored, type->value(i)->name());
      EXPECT_EQ(EnumNumberFromStoredName(*type, stored), number);
    }
  }
}

TEST(StoredEnumNameTest, StoredNamesConvertByTheRule) {
  struct Case {
    const pb::EnumDescriptor* type;
    const char* stored;
    int number;
  };
  const Case cases[] = {
      {redfish::ChassisType_descriptor(), "Rack", redfish::CT_Rack},
      {redfish::ChassisType_descriptor(), "rack", redfish::CT_Blade},  // exact match only
      {redfish::ChassisType_descriptor(), "CT_Rack", redfish::CT_Blade},
      {redfish::ChassisType_descriptor(), "", redfish::CT_Blade},
      {redfish::ThermalDirection_descriptor(), "TopExhausted", redfish::TD_TopExhausted},
      {redfish::ThermalDirection_descriptor(), "TopExhaust", redfish::TD_BackToFront},
      {redfish::IndicatorLED_descriptor(), "Off", redfish::ILED_Off},
      {redfish::IndicatorLED_descriptor(), "Dim", redfish::ILED_Blinking},
      {vornal::agent::v1::FanScheme_descriptor(), "THRESHOLDS", vornal::agent::v1::FAN_THRESHOLDS},
      {vornal::agent::v1::FanScheme_descriptor(), "Bogus", vornal::agent::v1::FAN_OFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type->name()) + " " + c.stored);
    EXPECT_EQ(EnumNumberFromStoredName(*c.type, c.stored), c.number);
  }
  EXPECT_EQ(StoredEnumName(redfish::TD_TopExhausted), "TopExhausted");
  EXPECT_EQ(StoredEnumName(redfish::EC_A2), "A2");
  EXPECT_EQ(StoredEnumName(redfish::ILED_Lit), "Lit");
  EXPECT_EQ(EnumFromStoredName<redfish::ChassisType>("StorageEnclosure"),
            redfish::CT_StorageEnclosure);
  // A number without a member has no stored name.
  EXPECT_EQ(StoredEnumName(*redfish::ChassisType_descriptor(), 99), "");
}

TEST(StoredEnumNameTest, PrefixesAreTheMembersInitials) {
  EXPECT_EQ(EnumPrefix(*redfish::ChassisType_descriptor()), "CT_");
  EXPECT_EQ(EnumPrefix(*redfish::IndicatorLED_descriptor()), "ILED_");
  EXPECT_EQ(EnumPrefix(*redfish::IntrusionSensorReArm_descriptor()), "ISRA_");
  EXPECT_EQ(EnumPrefix(*vornal::agent::v1::FanScheme_descriptor()), "FAN_");
  EXPECT_EQ(EnumPrefix(*vornal::agent::v1::MetricType_descriptor()), "");
  EXPECT_EQ(StoredEnumName(vornal::agent::v1::HISTOGRAM), "HISTOGRAM");
}

TEST(StoredEnumNameTest, EthernetInterfaceTypesAreStoredWhole) {
  EXPECT_EQ(StoredFullEnumName(redfish::EIT_Physical), "EIT_Physical");
  EXPECT_EQ(EnumFromStoredFullName<redfish::EthernetInterfaceType>("EIT_Virtual"),
            redfish::EIT_Virtual);
  EXPECT_EQ(EnumFromStoredFullName<redfish::EthernetInterfaceType>("Virtual"),
            redfish::EIT_Physical);
}

}  // namespace
}  // namespace vornal::generated
