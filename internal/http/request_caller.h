#ifndef VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_
#define VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_

#include <cstdint>
#include <string_view>

namespace vornal::http {

class Request;

// Who a request runs for, as far as the I/O thread can tell before any store is asked (the
// holder of budgets.h): the account of its credential (the whole Authorization value: an API
// key, an access token) once that was verified (see NoteVerifiedCredential), else its remote
// address (see AddressOf). A value nobody verified counts as its sender's address, so that
// inventing values buys no share; every key and token of one account is one holder.
uint64_t CallerOf(const Request& request);
// The same, with `address` the request's AddressOf, made already by the caller.
uint64_t CallerOf(const Request& request, uint64_t address);

// The remote address of `request` as a share key (see budget::AddressOf).
uint64_t AddressOf(const Request& request);

// Records that the Authorization value of `request` was just verified as a credential of
// `account_id`, with what CallerOf learnt of it when it did (see Request::credential_memo): no
// second digest.
void NoteVerifiedCredential(const Request& request, std::string_view account_id);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_
