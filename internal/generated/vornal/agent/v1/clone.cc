#include "internal/generated/vornal/agent/v1/clone.h"

#include <memory>
#include <vector>

namespace vornal::agent::v1 {
namespace {

// The generated copy constructor is the runtime's generic deep copy.
template <typename M>
std::unique_ptr<M> CopyOf(const M* source) {
  return source == nullptr ? nullptr : std::make_unique<M>(*source);
}

}  // namespace

std::unique_ptr<Metric> Clone(const Metric* metric) { return CopyOf(metric); }

std::unique_ptr<MetricFamily> Clone(const MetricFamily* family) { return CopyOf(family); }

std::unique_ptr<MetricLabelPair> Clone(const MetricLabelPair* label) { return CopyOf(label); }

std::vector<std::unique_ptr<MetricFamily>> CloneMetricFamilies(
    std::span<const MetricFamily* const> families) {
  std::vector<std::unique_ptr<MetricFamily>> copies;
  copies.reserve(families.size());
  for (const MetricFamily* family : families) copies.push_back(Clone(family));
  return copies;
}

}  // namespace vornal::agent::v1
