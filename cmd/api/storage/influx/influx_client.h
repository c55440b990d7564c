#ifndef VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_CLIENT_H_
#define VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_CLIENT_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "cmd/api/storage/influx/point.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"

namespace vornal::influx {

// A small client of the InfluxDB 2 HTTP API: the health check and blocking writes of line
// protocol into one bucket of one organisation ("/api/v2/write", millisecond precision).
// The access token goes in the "Authorization: Token ..." header of every request.
//
// Errors: a transport failure keeps the HTTP client's status (Unavailable,
// DeadlineExceeded); an answer with a status outside 2xx is an Unknown error naming the
// status line and the server's own message; a point that cannot be encoded is
// InvalidArgument and is not sent.
//
// Thread-safety: any number of threads may call it at once; it keeps no mutable state.
class InfluxClient {
 public:
  static constexpr absl::Duration kConnectTimeout = absl::Seconds(10);
  static constexpr absl::Duration kRequestTimeout = absl::Seconds(60);

  // `server` is the server's address: scheme, host and port; its path, query and user
  // information are not used. An empty `token` sends no Authorization header.
  InfluxClient(const httpclient::Url& server, std::string token);
  InfluxClient(const httpclient::Url& server, std::string token, httpclient::ClientOptions options);

  // GET "/health": OK for any 2xx answer (the health status in it is not examined).
  absl::Status Health() const;

  // Writes `lines` (line protocol, millisecond times) into `bucket` of `org` and waits for
  // the server's answer.
  absl::Status WriteLines(std::string_view org, std::string_view bucket, std::string lines) const;
  // Writes one point the same way.
  absl::Status WritePoint(std::string_view org, std::string_view bucket, const Point& point) const;

 private:
  httpclient::Request MakeRequest(std::string method, std::string path,
                                  std::string raw_query) const;

  httpclient::Url server_;  // scheme://host:port
  const std::string token_;
  const httpclient::Client client_;
};

}  // namespace vornal::influx

#endif  // VORNAL_CMD_API_STORAGE_INFLUX_INFLUX_CLIENT_H_
