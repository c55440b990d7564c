#ifndef VORNAL_CMD_API_STORAGE_MODEL_RECORD_COMPARE_TEST_UTIL_H_
#define VORNAL_CMD_API_STORAGE_MODEL_RECORD_COMPARE_TEST_UTIL_H_

// Comparison of records in tests, by both of their encodings: two records are the same when
// their JSON and MongoDB forms are, which covers every field that either form carries.

#include "cmd/api/storage/model/record_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {

template <typename R>
void ExpectSameRecord(const R& expected, const R& actual) {
  EXPECT_EQ(JsonOf(expected), JsonOf(actual));
  EXPECT_EQ(BsonOf(expected), BsonOf(actual));
}

// The record converted to its message and back into a fresh record.
template <typename R>
R MessageRoundTrip(const R& record) {
  R out;
  FromPB(ToPB(record), out);
  return out;
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_RECORD_COMPARE_TEST_UTIL_H_
