/*
 * Turns ClientOptions into connections ready for commands. With a sentinel set, Connect has
 * ResolvePrimary ask it for the primary's address and dials that; otherwise it dials the
 * configured address and sends AUTH and SELECT as needed before handing the connection over. One
 * deadline covers the whole path. Connecting changes no member, so a failed attempt leaves nothing
 * behind for the next.
 */
#include "cmd/api/storage/redis/connector.h"

#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/command.h"
#include "pkg/transport/dialer.h"
#include "pkg/transport/socket_transport.h"
#include "pkg/transport/tls_transport.h"
#include "pkg/util/status_macros.h"

namespace vornal::redis {

absl::StatusOr<std::unique_ptr<Connector>> Connector::Create(ClientOptions options) {
  std::unique_ptr<transport::TlsContext> tls;
  // Connections by way of a sentinel are dialled without TLS, so no context is made for them and
  // tls_ stays null.
  if (options.tls && !options.sentinel.has_value()) {
    ASSIGN_OR_RETURN(tls, transport::TlsContext::Create());
  }
  return std::unique_ptr<Connector>(new Connector(std::move(options), std::move(tls)));
}

Connector::Connector(ClientOptions options, std::unique_ptr<transport::TlsContext> tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

// With a sentinel the primary's address is not known until a connection is made, so the sentinel's
// stands in.
std::string Connector::DisplayAddress() const {
  return options_.sentinel.has_value() ? options_.sentinel->sentinel.ToString()
                                       : options_.address.ToString();
}

// `tls` may be true only when Create made a context, since tls_ is dereferenced here. A unix
// socket ignores it.
absl::StatusOr<std::unique_ptr<Connection>> Connector::Dial(const ServerAddress& address, bool tls,
                                                            absl::Time deadline) const {
  std::unique_ptr<transport::Transport> stream;
  if (address.kind == ServerAddress::Kind::kUnix) {
    ASSIGN_OR_RETURN(transport::UniqueFd fd, transport::DialUnix(address.path, deadline));
    stream = std::make_unique<transport::SocketTransport>(std::move(fd));
  } else {
    ASSIGN_OR_RETURN(transport::UniqueFd fd,
                     transport::DialTcp(address.host, address.port, deadline));
    if (tls) {
      ASSIGN_OR_RETURN(stream, transport::TlsTransport::Connect(std::move(fd), tls_->get(),
                                                                address.host, deadline));
    } else {
      stream = std::make_unique<transport::SocketTransport>(std::move(fd));
    }
  }
  return std::make_unique<Connection>(std::move(stream), address.ToString(),
                                      options_.max_reply_bytes);
}

absl::StatusOr<ServerAddress> Connector::ResolvePrimary(absl::Time deadline) const {
  const SentinelOptions& sentinel = *options_.sentinel;
  // This connection serves one question and closes on return.
  ASSIGN_OR_RETURN(std::unique_ptr<Connection> connection,
                   Dial(sentinel.sentinel, false, deadline));
  std::string request;
  const std::string_view args[] = {"SENTINEL", "get-master-addr-by-name", sentinel.primary_name};
  AppendCommand(args, request);
  ASSIGN_OR_RETURN(std::vector<Reply> replies, connection->RoundTrip(request, 1, deadline));
  const Reply& reply = replies.front();
  RETURN_IF_ERROR(reply.ToStatus());
  const std::string where = absl::StrCat("Redis Sentinel at ", sentinel.sentinel.ToString());
  // Sentinel answers nil for a name it does not monitor.
  if (reply.is_nil()) {
    return absl::NotFoundError(
        absl::StrCat(where, " knows no primary named ", sentinel.primary_name));
  }
  ServerAddress primary;
  // The answer is two strings, host and port, so "6379" still has to be parsed. Type and size are
  // checked before an element is touched.
  if (reply.type() != Reply::Type::kArray || reply.elements().size() != 2 ||
      !absl::SimpleAtoi(reply.elements()[1].text(), &primary.port)) {
    return absl::InternalError(absl::StrCat(where, " answered no address for the primary"));
  }
  primary.host = reply.elements()[0].text();
  return primary;
}

absl::StatusOr<std::unique_ptr<Connection>> Connector::Connect() const {
  // An absolute time shared by every step: of 5 s, a sentinel that takes 2 s leaves 3 s for the
  // primary.
  const absl::Time deadline = absl::Now() + options_.dial_timeout;
  if (options_.sentinel.has_value()) {
    ASSIGN_OR_RETURN(const ServerAddress primary, ResolvePrimary(deadline));
    return Dial(primary, false, deadline);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Connection> connection,
                   Dial(options_.address, options_.tls, deadline));
  std::string requests;
  // `count` must equal the number of commands in `requests`: RoundTrip would otherwise wait for a
  // reply that never comes or leave one unread. Both commands go out in one write, AUTH first,
  // because a server that demands a password refuses SELECT before it.
  size_t count = 0;
  if (!options_.password.empty()) {
    std::vector<std::string_view> auth = {"AUTH"};
    if (!options_.username.empty()) auth.push_back(options_.username);
    auth.push_back(options_.password);
    AppendCommand(auth, requests);
    ++count;
  }
  const std::string database = absl::StrCat(options_.database);
  if (options_.database != 0) {
    const std::string_view select[] = {"SELECT", database};
    AppendCommand(select, requests);
    ++count;
  }
  if (count == 0) return connection;
  ASSIGN_OR_RETURN(std::vector<Reply> replies, connection->RoundTrip(requests, count, deadline));
  // After a refused AUTH, SELECT may fail too; checking in order reports the first cause.
  // Returning the error also closes the connection.
  for (const Reply& reply : replies) {
    const absl::Status status = reply.ToStatus();
    if (!status.ok()) {
      return absl::Status(status.code(),
                          absl::StrCat("Redis at ", connection->peer(),
                                       " refused the connection set-up: ", status.message()));
    }
  }
  return connection;
}

}  // namespace vornal::redis
