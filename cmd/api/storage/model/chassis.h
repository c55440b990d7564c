/*
 * Describes a chassis and how it is named in JSON and in BSON. The members hold plain values,
 * Fields() ties each of them to its two names, and Assign() moves the changeable ones between
 * records. An empty text or list stands for "not set". Measures and most flags are std::optional
 * instead, because zero and false are real values there.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_H_
#define VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A rack, enclosure, blade or other container of devices, nested in other chassis and
// placed in a facility.
struct Chassis {
  // Left out of both forms while empty, so a new chassis is not written with an empty `_id`.
  std::string id;
  // Worked out by the user service when it answers; never stored.
  List<std::string> ancestor_chassis_ids;
  // Follows the same rule as the list above: its stored name is "-".
  List<std::string> ancestor_facility_ids;
  std::string asset_tag;
  std::string chassis_type_id;
  // The other side of parent_chassis_id. The struct does not tie the two together, so code that
  // moves a chassis has to change both.
  List<std::string> child_chassis_ids;
  // The unit appears only in the member's name; the encoded name is plain "depth". The same goes
  // for the height, width, weight and power members.
  std::optional<float> depth_mm;
  std::string description;
  List<std::string> device_ids;
  // Member of the Redfish EnvironmentalClass without "EC_" ("A1" to "A4").
  std::string environmental_class;
  std::string facility_id;
  std::optional<float> height_mm;
  // Three states: unset means that nothing is known, which differs from a stated false.
  std::optional<bool> hot_pluggable;
  std::string manufacturer;
  std::optional<float> min_power_watts;
  std::string model;
  std::string name;
  // Free-form content that crosses to protobuf as JSON text. It is the reason why both conversions
  // of a chassis return a status.
  FreeFormMap oem;
  // The three owner identifiers are converted together, by one helper in each direction.
  std::string owner_group_id;
  std::string owner_team_id;
  std::string owner_user_id;
  std::string parent_chassis_id;
  std::string part_number;
  std::optional<bool> replaceable;
  std::string serial_number;
  std::string sku;
  List<std::string> tag_ids;
  // Devices in a tainted chassis, or below it, are never reserved for service instances.
  bool tainted = false;
  // Member of the Redfish ThermalDirection without "TD_".
  std::string thermal_direction;
  std::optional<bool> thermal_managed_by_parent;
  // Member of the Redfish ChassisType without "CT_" ("Rack", "Blade", ...).
  std::string type;
  std::string uuid;
  std::string version;
  std::optional<float> weight_kg;
  std::optional<float> width_mm;
  // Not optional: an unset time is the zero Time, and it is written as such, since the field has
  // no "omitempty".
  Time created_at;
  std::string created_by_user_id;
  // Unlike that of an API key, this one has "omitempty": a live chassis has no deletedAt in its
  // document, not a null one. Queries for live records must allow for the missing field.
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies every field an update may change (lists and maps whole, empty values too); never
  // the identifier, the ancestor lists or an audit field.
  void Assign(const Chassis& other);

  // Each entry gives the member, its JSON name, its BSON name and, for identifiers of other
  // records, the relation and the kind of record. "-" keeps a member out of that form. The BSON
  // names are the storage format, so renaming one cuts existing documents off from the member.
  static constexpr auto Fields() {
    // Example: a chassis with nothing but a name still encodes name, type, createdAt, createdBy,
    // updatedAt and updatedBy in both forms, with type and the two user identifiers empty. The
    // rest is dropped by "omitempty" or "-", including tainted while it is false. A reader must
    // take a missing tainted as false.
    return FieldList{
        Field(&Chassis::id, "id,omitempty", "_id,omitempty"),
        Field(&Chassis::ancestor_chassis_ids, "ancestorChasses,omitempty", "-"),
        Field(&Chassis::ancestor_facility_ids, "ancestorFacilities,omitempty", "-"),
        Field(&Chassis::asset_tag, "assetTag,omitempty", "assetTag,omitempty"),
        Field(&Chassis::chassis_type_id, "chassisType,omitempty", "chassisType,omitempty",
              "belongsTo=chassisType"),
        Field(&Chassis::child_chassis_ids, "children,omitempty", "children,omitempty",
              "hasMany=chassis"),
        Field(&Chassis::depth_mm, "depth,omitempty", "depth,omitempty"),
        Field(&Chassis::description, "description,omitempty", "description,omitempty"),
        Field(&Chassis::device_ids, "devices,omitempty", "devices,omitempty", "hasMany=device"),
        Field(&Chassis::environmental_class, "environmentalClass,omitempty",
              "environmentalClass,omitempty"),
        Field(&Chassis::facility_id, "facility,omitempty", "facility,omitempty",
              "belongsTo=facility"),
        Field(&Chassis::height_mm, "height,omitempty", "height,omitempty"),
        Field(&Chassis::hot_pluggable, "hotPluggable,omitempty", "hotPluggable,omitempty"),
        Field(&Chassis::manufacturer, "manufacturer,omitempty", "manufacturer,omitempty"),
        Field(&Chassis::min_power_watts, "minPower,omitempty", "minPower,omitempty"),
        Field(&Chassis::model, "model,omitempty", "model,omitempty"),
        Field(&Chassis::name, "name", "name"),
        Field(&Chassis::oem, "oem,omitempty", "oem,omitempty"),
        Field(&Chassis::owner_group_id, "ownerGroup,omitempty", "ownerGroup,omitempty",
              "belongsTo=group"),
        Field(&Chassis::owner_team_id, "ownerTeam,omitempty", "ownerTeam,omitempty",
              "belongsTo=team"),
        Field(&Chassis::owner_user_id, "ownerUser,omitempty", "ownerUser,omitempty",
              "belongsTo=user"),
        Field(&Chassis::parent_chassis_id, "parent,omitempty", "parent,omitempty",
              "belongsTo=chassis"),
        Field(&Chassis::part_number, "partNumber,omitempty", "partNumber,omitempty"),
        Field(&Chassis::replaceable, "replaceable,omitempty", "replaceable,omitempty"),
        Field(&Chassis::serial_number, "serialNumber,omitempty", "serialNumber,omitempty"),
        Field(&Chassis::sku, "sku,omitempty", "sku,omitempty"),
        Field(&Chassis::tag_ids, "tags,omitempty", "tags,omitempty", "hasMany=tag"),
        Field(&Chassis::tainted, "tainted,omitempty", "tainted,omitempty"),
        Field(&Chassis::thermal_direction, "thermalDirection,omitempty",
              "thermalDirection,omitempty"),
        Field(&Chassis::thermal_managed_by_parent, "thermalManagedByParent,omitempty",
              "thermalManagedByParent,omitempty"),
        Field(&Chassis::type, "type", "type"),
        Field(&Chassis::uuid, "uuid,omitempty", "uuid,omitempty"),
        Field(&Chassis::version, "version,omitempty", "version,omitempty"),
        Field(&Chassis::weight_kg, "weight,omitempty", "weight,omitempty"),
        Field(&Chassis::width_mm, "width,omitempty", "width,omitempty"),
        Field(&Chassis::created_at, "createdAt", "createdAt"),
        Field(&Chassis::created_by_user_id, "createdBy", "createdBy"),
        Field(&Chassis::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Chassis::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Chassis::updated_at, "updatedAt", "updatedAt"),
        Field(&Chassis::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_CHASSIS_H_
