/*
 * Reads the blade section out of a computer system's OEM data and uses it in two ways: MakeOemInfo
 * turns it into checked lists, and FindBlade searches the chassis store by its uuids. Both go
 * through BladeSection and the list readers, which answer null or no value for a shape they don't
 * accept; the two methods turn that into ErrNotFound, so a malformed report looks the same as one
 * without a blade.
 */
#include "internal/bitscope/bitscope.h"

#include <cmath>
#include <optional>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_filter.h"
#include "cmd/api/storage/dao/store_errors.h"

namespace vornal::bitscope {
namespace {

// The list "uuids" of the blade section when it is a non-empty list of texts.
std::optional<std::vector<std::string>> BladeUUIDs(const nlohmann::json& blade) {
  const auto it = blade.find("uuids");
  if (it == blade.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> uuids;
  for (const nlohmann::json& element : *it) {
    // One element of another type voids the whole list, since a shortened list would name a
    // different blade.
    if (!element.is_string()) return std::nullopt;
    uuids.push_back(element.get<std::string>());
  }
  return uuids;
}

// The list "stations" truncated toward zero, when it is a list of numbers that fit.
std::optional<std::vector<std::int64_t>> BladeStations(const nlohmann::json& blade) {
  const auto it = blade.find("stations");
  // Unlike uuids, an empty stations list is accepted and gives an empty vector.
  if (it == blade.end() || !it->is_array()) return std::nullopt;
  std::vector<std::int64_t> stations;
  for (const nlohmann::json& element : *it) {
    // Integers skip the path through double below, which would round values beyond 2^53.
    if (element.is_number_integer()) {
      stations.push_back(element.is_number_unsigned()
                             ? static_cast<std::int64_t>(element.get<std::uint64_t>())
                             : element.get<std::int64_t>());
      continue;
    }
    if (!element.is_number_float()) return std::nullopt;
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons
    // below, so the negated test rejects it too.
    const double truncated = std::trunc(element.get<double>());
    // Outside the integer range the conversion would be undefined.
    if (!(truncated >= -9.2e18 && truncated <= 9.2e18)) return std::nullopt;
    stations.push_back(static_cast<std::int64_t>(truncated));
  }
  return stations;
}

}  // namespace

// The pointer returned refers into the system's own OEM map, so it must not outlive that system or
// a change to the entry.
const nlohmann::json* VendorSection(const model::RedfishComputerSystem& system) {
  const auto it = system.oem.find(kBladeVendorOemKey);
  if (it == system.oem.end() || !it->second.is_object()) return nullptr;
  return &it->second;
}

const nlohmann::json* BladeSection(const model::RedfishComputerSystem& system) {
  const nlohmann::json* vendor = VendorSection(system);
  if (vendor == nullptr) return nullptr;
  const auto it = vendor->find("blade");
  if (it == vendor->end() || !it->is_object()) return nullptr;
  return &*it;
}

BitScope::BitScope(dao::ChassesDAO& chasses, dao::DevicesDAO& devices)
    : chasses_(chasses), devices_(devices) {}

std::unique_ptr<BitScope> New(dao::ChassesDAO& chasses, dao::DevicesDAO& devices) {
  return std::make_unique<BitScope>(chasses, devices);
}

absl::StatusOr<OemInfo> BitScope::MakeOemInfo(const model::RedfishComputerSystem& system) const {
  const nlohmann::json* blade = BladeSection(system);
  if (blade == nullptr) return dao::ErrNotFound();
  std::optional<std::vector<std::int64_t>> stations = BladeStations(*blade);
  std::optional<std::vector<std::string>> uuids = BladeUUIDs(*blade);
  if (!stations.has_value() || !uuids.has_value()) return dao::ErrNotFound();
  OemInfo info;
  // Copies both lists into the JSON value, so this must come before the moves below empty them.
  info.oem[kBladeVendorOemKey] = nlohmann::json{{"stations", *stations}, {"uuids", *uuids}};
  info.stations = *std::move(stations);
  info.uuids = *std::move(uuids);
  return info;
}

absl::StatusOr<std::vector<model::Chassis>> BitScope::FindBlade(
    const dao::Projection& projection, const model::RedfishComputerSystem& system) const {
  // Stations are not looked at here, so a report with unusable stations can still find its chassis
  // though MakeOemInfo refuses it.
  const nlohmann::json* blade = BladeSection(system);
  if (blade == nullptr) return dao::ErrNotFound();
  std::optional<std::vector<std::string>> uuids = BladeUUIDs(*blade);
  if (!uuids.has_value()) return dao::ErrNotFound();
  dao::ChassisFilter filter;
  // Dots in this path separate nested fields, so the vendor key goes in its stored form; a plain
  // dot inside it would read as one more level.
  filter.fields[absl::StrCat("oem.", kBladeVendorStoredOemKey, ".uuids")] = *std::move(uuids);
  absl::StatusOr<std::vector<model::Chassis>> found = chasses_.FindAllWhere(filter, projection);
  if (!found.ok()) return found.status();
  if (found->empty()) return dao::ErrNotFound();
  return found;
}

}  // namespace vornal::bitscope
