#ifndef VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_
#define VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_

// Fixed identifiers of records that the server seeds and that other components name.

namespace vornal::model {

// The default metric subscription (node and process metrics), seeded at start-up and named
// by every generated agent configuration.
inline constexpr char kDefaultSubscriptionID[] = "c1l3s8en8s3p9tqkiotg";

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_
