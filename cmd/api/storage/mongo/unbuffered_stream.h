#ifndef VORNAL_CMD_API_STORAGE_MONGO_UNBUFFERED_STREAM_H_
#define VORNAL_CMD_API_STORAGE_MONGO_UNBUFFERED_STREAM_H_

typedef struct _mongoc_client_t mongoc_client_t;

namespace vornal::mongo {

// Has `client` open its server connections as the driver does (TCP or a UNIX socket, TLS as
// the URL asks) but read them without the driver's read buffer. That buffer grows to the
// largest reply a connection ever read and never shrinks: a pool whose clients each once read
// a file's chunks or a listing's batch would keep a megabyte or more per client for the rest
// of the process. The driver's own reads of a reply (its length, then the rest into the
// reply's buffer) need no buffer of the stream's.
//
// Call before the client's first command (on each client taken from the pool: the call only
// sets the client's initiator).
void OpenUnbufferedStreams(mongoc_client_t* client);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_UNBUFFERED_STREAM_H_
