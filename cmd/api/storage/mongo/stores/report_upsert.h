#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_REPORT_UPSERT_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_REPORT_UPSERT_H_

#include <string_view>

#include "absl/status/status.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The error of a device report without a device: logged at error level, nothing touched.
absl::Status MissingDeviceID();

// Stores `document`, a device's latest report, under "_id" `device_id` in the store's
// collection: inserted when there is none yet ("Inserted <entity>" at debug level), else put in
// place of the stored one whole ("Updated <entity>"). Every line carries the device under
// "device". A failed existence test is logged ("Failed looking for existing <entity>") and
// returned before anything is written; the write's own error is returned as it is. A report
// removed between the test and the replace is not written again.
absl::Status UpsertReport(const StoreCore& store, std::string_view device_id,
                          const Document& document);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_REPORT_UPSERT_H_
