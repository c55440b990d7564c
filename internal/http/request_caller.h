#ifndef VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_
#define VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_

#include <cstdint>

namespace vornal::http {

class Request;

// Who a request runs for, as far as the I/O thread can tell before any store is asked: its
// credential (the whole Authorization value: one API key, one access token) once that was
// verified (see NoteVerifiedCredential), else its remote address (see AddressOf). A value
// nobody verified counts as its sender's address, so that inventing values buys no share.
// Several tokens of one user count as several callers.
uint64_t CallerOf(const Request& request);
// The same, with `address` the request's AddressOf, made already by the caller.
uint64_t CallerOf(const Request& request, uint64_t address);

// The remote address of `request` as a share key (see budget::AddressOf).
uint64_t AddressOf(const Request& request);

// Records that the Authorization value of `request` was just verified, with what CallerOf
// learnt of it when it did (see Request::credential_memo): no second digest.
void NoteVerifiedCredential(const Request& request);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_REQUEST_CALLER_H_
