#ifndef VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_
#define VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_

// Fixed identifiers of records that the server seeds and that other components name.

namespace vornal::model {

// The default metric subscription (node and process metrics), seeded at start-up and named
// by every generated agent configuration.
inline constexpr char kDefaultSubscriptionID[] = "c1l3s8en8s3p9tqkiotg";

// The administrator account, seeded at start-up; the only caller that may import the catalogue
// or read a plan's private metadata.
inline constexpr char kAdminUserID[] = "c9t2r0q4s6p8n1h3k5f7";

// The Systems Management service, whose instances cannot be deleted, and its plan, in which a
// user is enrolled when the e-mail address is confirmed. The catalogue import brings both in.
inline constexpr char kSystemsManagementServiceID[] = "c0fmuk2btmiltagla5d0";
inline constexpr char kSystemsManagementPlanID[] = "c0fmvjibtmiltagla5dg";

// The lambda trigger types run as veto hooks when a service instance is created or deleted.
inline constexpr char kServiceInstanceCreateTriggerTypeID[] = "ci46ak932ckr6drbuajg";
inline constexpr char kServiceInstanceDeleteTriggerTypeID[] = "ci46ba132ckr6drbuh90";

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_WELL_KNOWN_IDS_H_
