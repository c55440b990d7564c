/*
 * Copies location records field by field. RedfishLocation::Assign takes the plain fields and the
 * lists itself and passes each optional sub-record to AssignOptional, which calls that
 * sub-record's own Assign. A field added to one of these structs has to be added to its Assign
 * here too, or a copy does not carry it.
 */
#include "cmd/api/storage/model/redfish_location.h"

namespace vornal::model {

namespace {

// A fresh sub-record assigned from `from`, or none when `from` has none.
template <typename T>
void AssignOptional(std::optional<T>& to, const std::optional<T>& from) {
  // A source without the sub-record clears the target, so no old address or placement survives the
  // copy.
  if (!from.has_value()) {
    to.reset();
    return;
  }
  // Starts from a default T because `to` may be empty; a field that T's Assign does not copy ends
  // at its default, not at the old value in `to`.
  T fresh;
  fresh.Assign(*from);
  // `to` is written only after `from` has been read in full, so both may be the same object.
  to = std::move(fresh);
}

}  // namespace

void RedfishLocationOem::Assign(const RedfishLocationOem& other) { pattern = other.pattern; }

void RedfishLocationPartLocation::Assign(const RedfishLocationPartLocation& other) {
  location_ordinal_value = other.location_ordinal_value;
  location_type = other.location_type;
  orientation = other.orientation;
  reference = other.reference;
  service_label = other.service_label;
}

void RedfishLocationPlacement::Assign(const RedfishLocationPlacement& other) {
  additional_info = other.additional_info;
  rack = other.rack;
  rack_offset = other.rack_offset;
  rack_offset_units = other.rack_offset_units;
  row = other.row;
}

void RedfishLocationPostalAddress::Assign(const RedfishLocationPostalAddress& other) {
  additional_code = other.additional_code;
  additional_info = other.additional_info;
  building = other.building;
  city = other.city;
  community = other.community;
  country = other.country;
  district = other.district;
  division = other.division;
  floor = other.floor;
  house_number = other.house_number;
  house_number_suffix = other.house_number_suffix;
  landmark = other.landmark;
  leading_street_direction = other.leading_street_direction;
  name = other.name;
  neighborhood = other.neighborhood;
  place_type = other.place_type;
  po_box = other.po_box;
  postal_code = other.postal_code;
  road = other.road;
  road_branch = other.road_branch;
  road_post_modifier = other.road_post_modifier;
  road_pre_modifier = other.road_pre_modifier;
  road_section = other.road_section;
  road_sub_branch = other.road_sub_branch;
  room = other.room;
  seat = other.seat;
  street = other.street;
  street_suffix = other.street_suffix;
  territory = other.territory;
  trailing_street_suffix = other.trailing_street_suffix;
  unit = other.unit;
}

void RedfishLocation::Assign(const RedfishLocation& other) {
  altitude_meters = other.altitude_meters;
  contacts = other.contacts;
  description = other.description;
  facility_ids = other.facility_ids;
  latitude = other.latitude;
  longitude = other.longitude;
  name = other.name;
  AssignOptional(oem, other.oem);
  AssignOptional(part_location, other.part_location);
  AssignOptional(placement, other.placement);
  AssignOptional(postal_address, other.postal_address);
}

}  // namespace vornal::model
