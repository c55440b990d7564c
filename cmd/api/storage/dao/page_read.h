#ifndef VORNAL_CMD_API_STORAGE_DAO_PAGE_READ_H_
#define VORNAL_CMD_API_STORAGE_DAO_PAGE_READ_H_

#include <cstdint>

namespace vornal::dao {

// What a store reports of one page of a listing that its caller reads in batches.
struct PageRead {
  // The page ended at its byte bound before its count bound: more records may follow.
  bool ended_by_bytes = false;
  // The stored bytes of the page's records.
  std::int64_t bytes = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_PAGE_READ_H_
