#ifndef VORNAL_INTERNAL_HTTP_STREAM_TYPES_H_
#define VORNAL_INTERNAL_HTTP_STREAM_TYPES_H_

#include <type_traits>

#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/ssl/stream.hpp"

namespace vornal::http {

// The two kinds of byte stream a connection runs over.
using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The HTTP/2 client connection preface.
inline constexpr char kHttp2Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kHttp2PrefaceSize = sizeof(kHttp2Preface) - 1;

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_STREAM_TYPES_H_
