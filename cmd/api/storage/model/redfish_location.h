/*
 * Defines a location record and the sub-records nested in it, together with the keys under which
 * they are written as JSON and BSON. Each struct pairs its data members with a Fields() table that
 * binds a pointer to the member to its JSON key first and its BSON key second. The sub-records
 * that RedfishLocation holds as optional also have an Assign, which RedfishLocation::Assign calls
 * for those that are present. A new member therefore needs an entry in Fields() to get a key, and
 * a line in the matching Assign to be copied.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_LOCATION_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_LOCATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// The members of the location records follow the Location object of the DMTF Redfish
// resource schema. Zero numbers count as empty and are left out like other empty members.

struct RedfishLocationContact {
  // A contact has no Assign of its own: RedfishLocation::Assign copies the contact list as a
  // whole.
  std::string contact_name;
  std::string email_address;
  std::string phone_number;

  static constexpr auto Fields() {
    // The keys are texts of their own, so renaming a C++ member leaves stored documents readable,
    // while changing a key does not. A contact with only a phone number is written with the single
    // key phoneNumber.
    return FieldList{
        Field(&RedfishLocationContact::contact_name, "contactName,omitempty",
              "contactName,omitempty"),
        Field(&RedfishLocationContact::email_address, "emailAddress,omitempty",
              "emailAddress,omitempty"),
        Field(&RedfishLocationContact::phone_number, "phoneNumber,omitempty",
              "phoneNumber,omitempty"),
    };
  }
};

// Vendor part of a location, held as an optional so that a location without one differs from a
// location whose pattern is empty.
struct RedfishLocationOem {
  std::string pattern;

  void Assign(const RedfishLocationOem& other);

  static constexpr auto Fields() {
    // The one sub-record key without omitempty: an empty pattern is still written, as
    // {"pattern":""}.
    return FieldList{Field(&RedfishLocationOem::pattern, "pattern", "pattern")};
  }
};

// Position within a part (a slot or bay).
struct RedfishLocationPartLocation {
  // Signed and zero by default. Ordinal 0 is left out of both forms, so a first slot numbered 0
  // looks the same there as a slot with no ordinal; ordinal 1 is written.
  int32_t location_ordinal_value = 0;
  std::string location_type;
  std::string orientation;
  std::string reference;
  std::string service_label;

  // Overwrites all five members, with empty values too, so nothing of the receiver's earlier
  // position remains.
  void Assign(const RedfishLocationPartLocation& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishLocationPartLocation::location_ordinal_value,
              "locationOrdinalValue,omitempty", "locationOrdinalValue,omitempty"),
        Field(&RedfishLocationPartLocation::location_type, "locationType,omitempty",
              "locationType,omitempty"),
        Field(&RedfishLocationPartLocation::orientation, "orientation,omitempty",
              "orientation,omitempty"),
        Field(&RedfishLocationPartLocation::reference, "reference,omitempty",
              "reference,omitempty"),
        Field(&RedfishLocationPartLocation::service_label, "serviceLabel,omitempty",
              "serviceLabel,omitempty"),
    };
  }
};

// Placement in a rack and row.
struct RedfishLocationPlacement {
  std::string additional_info;
  std::string rack;
  // Holds 0 to 255. A wider number converted to it wraps modulo 256, so 300 would become 44; check
  // the range before assigning.
  uint8_t rack_offset = 0;
  // Free text, not checked against rack_offset. With offset 0 and units set, only the units are
  // written.
  std::string rack_offset_units;
  std::string row;

  // Replaces the whole placement; an offset of 0 in `other` resets the receiver's offset.
  void Assign(const RedfishLocationPlacement& other);

  static constexpr auto Fields() {
    // The additionalInfo key also occurs in the postal address. The two do not clash, since each
    // sub-record is written as an object of its own.
    return FieldList{
        Field(&RedfishLocationPlacement::additional_info, "additionalInfo,omitempty",
              "additionalInfo,omitempty"),
        Field(&RedfishLocationPlacement::rack, "rack,omitempty", "rack,omitempty"),
        Field(&RedfishLocationPlacement::rack_offset, "rackOffset,omitempty",
              "rackOffset,omitempty"),
        Field(&RedfishLocationPlacement::rack_offset_units, "rackOffsetUnits,omitempty",
              "rackOffsetUnits,omitempty"),
        Field(&RedfishLocationPlacement::row, "row,omitempty", "row,omitempty"),
    };
  }
};

// A postal address split into fine parts, each optional in the written forms: an address with only
// a city and a country gives just those two keys. Nothing here checks that the parts agree with
// each other.
struct RedfishLocationPostalAddress {
  std::string additional_code;
  std::string additional_info;
  std::string building;
  std::string city;
  std::string community;
  std::string country;
  std::string district;
  std::string division;
  std::string floor;
  // A number, so it cannot hold a letter: for a house "12b" the 12 goes here and the "b" into
  // house_number_suffix. House number 0 counts as none.
  uint32_t house_number = 0;
  std::string house_number_suffix;
  std::string landmark;
  std::string leading_street_direction;
  std::string name;
  std::string neighborhood;
  std::string place_type;
  std::string po_box;
  std::string postal_code;
  std::string road;
  std::string road_branch;
  std::string road_post_modifier;
  std::string road_pre_modifier;
  std::string road_section;
  std::string road_sub_branch;
  std::string room;
  std::string seat;
  std::string street;
  std::string street_suffix;
  std::string territory;
  std::string trailing_street_suffix;
  std::string unit;

  // Has to list each member by hand; keep it in step with the members above and with Fields()
  // below.
  void Assign(const RedfishLocationPostalAddress& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishLocationPostalAddress::additional_code, "additionalCode,omitempty",
              "additionalCode,omitempty"),
        Field(&RedfishLocationPostalAddress::additional_info, "additionalInfo,omitempty",
              "additionalInfo,omitempty"),
        Field(&RedfishLocationPostalAddress::building, "building,omitempty", "building,omitempty"),
        Field(&RedfishLocationPostalAddress::city, "city,omitempty", "city,omitempty"),
        Field(&RedfishLocationPostalAddress::community, "community,omitempty",
              "community,omitempty"),
        Field(&RedfishLocationPostalAddress::country, "country,omitempty", "country,omitempty"),
        Field(&RedfishLocationPostalAddress::district, "district,omitempty", "district,omitempty"),
        Field(&RedfishLocationPostalAddress::division, "division,omitempty", "division,omitempty"),
        Field(&RedfishLocationPostalAddress::floor, "floor,omitempty", "floor,omitempty"),
        Field(&RedfishLocationPostalAddress::house_number, "houseNumber,omitempty",
              "houseNumber,omitempty"),
        Field(&RedfishLocationPostalAddress::house_number_suffix, "houseNumberSuffix,omitempty",
              "houseNumberSuffix,omitempty"),
        Field(&RedfishLocationPostalAddress::landmark, "landmark,omitempty", "landmark,omitempty"),
        Field(&RedfishLocationPostalAddress::leading_street_direction,
              "leadingStreetDirection,omitempty", "leadingStreetDirection,omitempty"),
        Field(&RedfishLocationPostalAddress::name, "name,omitempty", "name,omitempty"),
        Field(&RedfishLocationPostalAddress::neighborhood, "neighborhood,omitempty",
              "neighborhood,omitempty"),
        Field(&RedfishLocationPostalAddress::place_type, "placeType,omitempty",
              "placeType,omitempty"),
        Field(&RedfishLocationPostalAddress::po_box, "poBox,omitempty", "poBox,omitempty"),
        Field(&RedfishLocationPostalAddress::postal_code, "postalCode,omitempty",
              "postalCode,omitempty"),
        Field(&RedfishLocationPostalAddress::road, "road,omitempty", "road,omitempty"),
        Field(&RedfishLocationPostalAddress::road_branch, "roadBranch,omitempty",
              "roadBranch,omitempty"),
        Field(&RedfishLocationPostalAddress::road_post_modifier, "roadPostModifier,omitempty",
              "roadPostModifier,omitempty"),
        Field(&RedfishLocationPostalAddress::road_pre_modifier, "roadPreModifier,omitempty",
              "roadPreModifier,omitempty"),
        Field(&RedfishLocationPostalAddress::road_section, "roadSection,omitempty",
              "roadSection,omitempty"),
        Field(&RedfishLocationPostalAddress::road_sub_branch, "roadSubBranch,omitempty",
              "roadSubBranch,omitempty"),
        Field(&RedfishLocationPostalAddress::room, "room,omitempty", "room,omitempty"),
        Field(&RedfishLocationPostalAddress::seat, "seat,omitempty", "seat,omitempty"),
        Field(&RedfishLocationPostalAddress::street, "street,omitempty", "street,omitempty"),
        Field(&RedfishLocationPostalAddress::street_suffix, "streetSuffix,omitempty",
              "streetSuffix,omitempty"),
        Field(&RedfishLocationPostalAddress::territory, "territory,omitempty",
              "territory,omitempty"),
        Field(&RedfishLocationPostalAddress::trailing_street_suffix,
              "trailingStreetSuffix,omitempty", "trailingStreetSuffix,omitempty"),
        Field(&RedfishLocationPostalAddress::unit, "unit,omitempty", "unit,omitempty"),
    };
  }
};

// Where something is: coordinates, contacts, a postal address, a rack placement and a
// position within a part. Held by facilities; it travels in their JSON and MongoDB forms
// only, never in a message.
struct RedfishLocation {
  // Signed, so places below sea level are negative. An altitude of exactly 0 is left out when
  // written.
  int32_t altitude_meters = 0;
  // Copied by value as one list, replacing the receiver's contacts and not merging with them.
  List<RedfishLocationContact> contacts;
  std::string description;
  // The relation tag sits inside a sub-record and is read by nobody.
  List<std::string> facility_ids;
  // A coordinate of 0 is left out, so a point on the equator at longitude 9.5 is written with
  // longitude alone. Readers have to take a missing coordinate as 0, not as an unknown position.
  double latitude = 0;   // degrees
  double longitude = 0;  // degrees
  std::string name;
  // Each of the four sub-records is absent until set; test for a value before reading one.
  std::optional<RedfishLocationOem> oem;
  std::optional<RedfishLocationPartLocation> part_location;
  std::optional<RedfishLocationPlacement> placement;
  std::optional<RedfishLocationPostalAddress> postal_address;

  // A copy of every field; the sub-records are the receiver's own afterwards.
  void Assign(const RedfishLocation& other);

  static constexpr auto Fields() {
    // The name has no omitempty and is written even when empty. The member facility_ids goes under
    // the key facilities, so a search for the member's name will not find it in stored documents.
    return FieldList{
        Field(&RedfishLocation::altitude_meters, "altitudeMeters,omitempty",
              "altitudeMeters,omitempty"),
        Field(&RedfishLocation::contacts, "contacts,omitempty", "contacts,omitempty"),
        Field(&RedfishLocation::description, "description,omitempty", "description,omitempty"),
        Field(&RedfishLocation::facility_ids, "facilities,omitempty", "facilities,omitempty",
              "hasMany=facility"),
        Field(&RedfishLocation::latitude, "latitude,omitempty", "latitude,omitempty"),
        Field(&RedfishLocation::longitude, "longitude,omitempty", "longitude,omitempty"),
        Field(&RedfishLocation::name, "name", "name"),
        Field(&RedfishLocation::oem, "oem,omitempty", "oem,omitempty"),
        Field(&RedfishLocation::part_location, "partLocation,omitempty", "partLocation,omitempty"),
        Field(&RedfishLocation::placement, "placement,omitempty", "placement,omitempty"),
        Field(&RedfishLocation::postal_address, "postalAddress,omitempty",
              "postalAddress,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_LOCATION_H_
