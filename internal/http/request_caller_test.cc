#include "internal/http/request_caller.h"

#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"
#include "internal/budget/caller_identity.h"
#include "internal/http/request.h"

namespace vornal::http {
namespace {

using budget::NoteVerifiedCredential;

// The caller of a request from `remote` with `authorization` (none when empty).
uint64_t CallerFrom(std::string remote, std::string authorization) {
  Request request;
  request.SetRemoteAddress(std::move(remote));
  if (!authorization.empty())
    request.MutableHeaders().Add("Authorization", std::move(authorization));
  return CallerOf(request);
}

// A caller is its address until its credential was verified: values nobody verified buy no
// share of their own, and an IPv6 sender is its /64.
TEST(RequestCallerTest, CallersAreAddressesUntilTheirCredentialIsVerified) {
  const uint64_t address = CallerFrom("127.0.0.2:4000", "");
  EXPECT_EQ(CallerFrom("127.0.0.2:4001", "Bearer invented-1"), address);
  EXPECT_EQ(CallerFrom("127.0.0.2:4002", "Bearer invented-2"), address);
  EXPECT_NE(CallerFrom("127.0.0.3:4000", ""), address);

  budget::NoteVerifiedCredential("Bearer verified-key", "account-1");
  const uint64_t key = CallerFrom("127.0.0.2:4003", "Bearer verified-key");
  EXPECT_NE(key, address);
  EXPECT_EQ(CallerFrom("127.0.0.3:4000", "Bearer verified-key"), key);
  EXPECT_EQ(CallerFrom("127.0.0.2:4004", "Bearer verified-keY"), address);
  // Every credential of one account is that one holder; another account's is another.
  budget::NoteVerifiedCredential("Bearer second-key", "account-1");
  budget::NoteVerifiedCredential("Bearer other-key", "account-2");
  EXPECT_EQ(CallerFrom("127.0.0.4:4000", "Bearer second-key"), key);
  EXPECT_NE(CallerFrom("127.0.0.4:4000", "Bearer other-key"), key);

  EXPECT_EQ(CallerFrom("[2001:db8:1:2:aaaa::1]:443", ""),
            CallerFrom("[2001:db8:1:2:bbbb::9]:80", "Bearer invented"));
  EXPECT_NE(CallerFrom("[2001:db8:1:3::1]:443", ""), CallerFrom("[2001:db8:1:2::1]:443", ""));
  EXPECT_EQ(CallerFrom("[::ffff:127.0.0.2]:5000", ""), address);
}

// The gate records a verification with the digest the admission made of the request's value,
// yet only while the value is the one digested: a value changed after that is recorded as it
// now is, so a verified credential never lends its share to the value it replaced.
TEST(RequestCallerTest, AGateRecordsTheValueItVerified) {
  const uint64_t address = CallerFrom("127.0.0.2:4100", "");
  Request request;
  request.SetRemoteAddress("127.0.0.2:4101");
  request.MutableHeaders().Add("Authorization", "Bearer memo-invented");
  EXPECT_EQ(CallerOf(request), address);
  request.MutableHeaders().Set("Authorization", "Bearer memo-verified");
  NoteVerifiedCredential(request, "account-3");
  EXPECT_EQ(CallerFrom("127.0.0.2:4102", "Bearer memo-invented"), address);
  const uint64_t verified = CallerFrom("127.0.0.2:4103", "Bearer memo-verified");
  EXPECT_NE(verified, address);
  // The server passes the address share it made already.
  for (const auto& [value, caller] : {std::pair{"Bearer memo-verified", verified},
                                      std::pair{"Bearer memo-invented", uint64_t{42}}}) {
    Request again;
    again.SetRemoteAddress("127.0.0.2:4107");
    again.MutableHeaders().Add("Authorization", value);
    EXPECT_EQ(CallerOf(again, 42), caller) << value;
  }

  // Noted through the digest the admission made, and known again without one on a thread
  // that holds more credentials than it remembers by itself.
  Request digested;
  digested.SetRemoteAddress("127.0.0.2:4104");
  digested.MutableHeaders().Add("Authorization", "Bearer memo-digested");
  EXPECT_EQ(CallerOf(digested), address);
  NoteVerifiedCredential(digested, "account-4");
  for (int i = 0; i < 20; ++i) {
    budget::NoteVerifiedCredential("Bearer memo-other-" + std::to_string(i),
                                   "account-other-" + std::to_string(i));
  }
  uint64_t elsewhere = 0;
  std::thread([&] { elsewhere = CallerFrom("127.0.0.3:4105", "Bearer memo-digested"); }).join();
  EXPECT_EQ(CallerFrom("127.0.0.2:4106", "Bearer memo-digested"), elsewhere);
  EXPECT_NE(elsewhere, address);
  EXPECT_NE(elsewhere, verified);
}

}  // namespace
}  // namespace vornal::http
