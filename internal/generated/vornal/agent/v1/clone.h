#ifndef VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_CLONE_H_
#define VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_CLONE_H_

// Deep copies of metric families: equal to the source in every field, the set one-of
// member and the unknown fields included, and sharing no storage with it. An absent
// (null) source gives an absent result.
//
// Thread-safety: the source is only read; copying the same families from several tasks
// is safe while nobody changes them.

#include <memory>
#include <span>
#include <vector>

#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::agent::v1 {

std::unique_ptr<Metric> Clone(const Metric* metric);
std::unique_ptr<MetricFamily> Clone(const MetricFamily* family);
std::unique_ptr<MetricLabelPair> Clone(const MetricLabelPair* label);

// A copy of every element, in order; an absent element stays absent at its place.
std::vector<std::unique_ptr<MetricFamily>> CloneMetricFamilies(
    std::span<const MetricFamily* const> families);

}  // namespace vornal::agent::v1

#endif  // VORNAL_INTERNAL_GENERATED_VORNAL_AGENT_V1_CLONE_H_
