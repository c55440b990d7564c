#ifndef VORNAL_INTERNAL_BITSCOPE_BITSCOPE_H_
#define VORNAL_INTERNAL_BITSCOPE_BITSCOPE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/redfish_computer_system.h"

namespace vornal::dao {
class ChassesDAO;
class DevicesDAO;
}  // namespace vornal::dao

namespace vornal::bitscope {

// The key under which the blade vendor's agents put their section of a computer system's OEM
// data: the vendor's domain name as the agents report it. Stored OEM keys have their dots as
// U+FF0E (kBladeVendorStoredOemKey).
inline constexpr char kBladeVendorOemKey[] = "bitscope.com";
inline constexpr char kBladeVendorStoredOemKey[] =
    "bitscope\xEF\xBC\x8E"
    "com";

// What a node's report says about its blade.
struct OemInfo {
  // The chassis's OEM value: {kBladeVendorOemKey: {"stations": [...], "uuids": [...]}}.
  model::FreeFormMap oem;
  // The reported station numbers truncated toward zero, in report order.
  std::vector<std::int64_t> stations;
  // The blade's node identifiers in report order; never empty.
  std::vector<std::string> uuids;
};

// Reads cluster-blade sections of computer-system reports and finds the blade chassis they
// name. Stateless; the stores outlive it. Thread-safety: may be called from any task at once.
class BitScope {
 public:
  BitScope(dao::ChassesDAO& chasses, dao::DevicesDAO& devices);

  // The blade information of `system`: its OEM data holds an object under kBladeVendorOemKey
  // with an object "blade" holding a list "stations" of numbers and a non-empty list "uuids"
  // of texts. Any other shape is ErrNotFound(); an empty uuids list identifies no blade.
  absl::StatusOr<OemInfo> MakeOemInfo(const model::RedfishComputerSystem& system) const;

  // Every live chassis whose stored blade section lists exactly the report's uuids (same texts,
  // same order), in store order, with the fields of `projection`. ErrNotFound() when the
  // report's blade section holds no non-empty list "uuids" of texts, or when none matches; a
  // store failure as it is.
  absl::StatusOr<std::vector<model::Chassis>> FindBlade(
      const dao::Projection& projection, const model::RedfishComputerSystem& system) const;

 private:
  dao::ChassesDAO& chasses_;
  [[maybe_unused]] dao::DevicesDAO& devices_;
};

// The blade section ("blade" under kBladeVendorOemKey) of `system`'s OEM data, or null when
// there is no such object.
const nlohmann::json* BladeSection(const model::RedfishComputerSystem& system);
// The vendor's section (the object under kBladeVendorOemKey), or null.
const nlohmann::json* VendorSection(const model::RedfishComputerSystem& system);

std::unique_ptr<BitScope> New(dao::ChassesDAO& chasses, dao::DevicesDAO& devices);

}  // namespace vornal::bitscope

#endif  // VORNAL_INTERNAL_BITSCOPE_BITSCOPE_H_
