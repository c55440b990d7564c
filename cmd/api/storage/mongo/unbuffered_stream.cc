#include "cmd/api/storage/mongo/unbuffered_stream.h"

#include <mongoc/mongoc.h>

#include <vector>

// The driver's own initiator (its TCP, UNIX-socket and TLS connect, returning its buffered
// stream): exported by libmongoc, which declares it only in its private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace vornal::mongo {
namespace {

// The driver's connection (its buffered stream) read and written through the stream beneath
// it, so that the buffer is never filled. The buffered stream is kept only to be destroyed
// with what it wraps.
struct UnbufferedStream {
  mongoc_stream_t vtable;
  mongoc_stream_t* buffered;
  mongoc_stream_t* base;
};

mongoc_stream_t* BaseOf(mongoc_stream_t* stream) {
  return reinterpret_cast<UnbufferedStream*>(stream)->base;
}

void Destroy(mongoc_stream_t* stream) {
  auto* self = reinterpret_cast<UnbufferedStream*>(stream);
  mongoc_stream_destroy(self->buffered);
  delete self;
}

void Failed(mongoc_stream_t* stream) {
  auto* self = reinterpret_cast<UnbufferedStream*>(stream);
  mongoc_stream_failed(self->buffered);
  delete self;
}

int Close(mongoc_stream_t* stream) { return mongoc_stream_close(BaseOf(stream)); }

int Flush(mongoc_stream_t* stream) { return mongoc_stream_flush(BaseOf(stream)); }

ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  return mongoc_stream_writev(BaseOf(stream), iov, iovcnt, timeout_msec);
}

ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_msec) {
  return mongoc_stream_readv(BaseOf(stream), iov, iovcnt, min_bytes, timeout_msec);
}

int SetSockOpt(mongoc_stream_t* stream, int level, int optname, void* optval,
               mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(BaseOf(stream), level, optname, optval, optlen);
}

mongoc_stream_t* GetBase(mongoc_stream_t* stream) { return BaseOf(stream); }

bool CheckClosed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(BaseOf(stream)); }

bool TimedOut(mongoc_stream_t* stream) { return mongoc_stream_timed_out(BaseOf(stream)); }

bool ShouldRetry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(BaseOf(stream)); }

// Polls the streams beneath, as the buffered stream does.
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> bases(nstreams);
  for (size_t i = 0; i < nstreams; ++i) {
    bases[i].stream = BaseOf(streams[i].stream);
    bases[i].events = streams[i].events;
    bases[i].revents = 0;
  }
  const ssize_t ready = mongoc_stream_poll(bases.data(), nstreams, timeout);
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = bases[i].revents;
  return ready;
}

mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  mongoc_stream_t* buffered = mongoc_client_default_stream_initiator(uri, host, user_data, error);
  if (buffered == nullptr) return nullptr;
  mongoc_stream_t* base = mongoc_stream_get_base_stream(buffered);
  // Not the driver's buffered stream after all: it is used as it is.
  if (base == nullptr || base == buffered) return buffered;
  auto* self = new UnbufferedStream{};
  self->vtable.type = buffered->type;
  self->vtable.destroy = Destroy;
  self->vtable.close = Close;
  self->vtable.flush = Flush;
  self->vtable.writev = Writev;
  self->vtable.readv = Readv;
  self->vtable.setsockopt = SetSockOpt;
  self->vtable.get_base_stream = GetBase;
  self->vtable.check_closed = CheckClosed;
  self->vtable.poll = Poll;
  self->vtable.failed = Failed;
  self->vtable.timed_out = TimedOut;
  self->vtable.should_retry = ShouldRetry;
  self->buffered = buffered;
  self->base = base;
  return &self->vtable;
}

}  // namespace

void OpenUnbufferedStreams(mongoc_client_t* client) {
  // The default initiator finds the client's TLS options through its user data.
  mongoc_client_set_stream_initiator(client, Initiate, client);
}

}  // namespace vornal::mongo
