#ifndef VORNAL_BRIMWIRE_SOCKETHTTP_SOCKET_HTTP_H_
#define VORNAL_BRIMWIRE_SOCKETHTTP_SOCKET_HTTP_H_

#include <string>
#include <vector>

#include "pkg/httpclient/client.h"

struct lua_State;

namespace vornal::sockethttp {

// The loader of the module "socket.http" (for package.preload): a table holding `request`,
// LuaSocket's simple form (fetch a URL, or post a text to it) over the server's HTTP client.
// Only http and https are spoken, for redirects too; proxies from the environment are
// ignored; connections obey the sandbox's network policy; the exchange is limited to 15 s and
// to the run's deadline. Every failure is raised.
int Loader(lua_State* L);

// Pushes the header table of an answer: lower-case names, the values of a name joined by a
// line feed in the order received. Holds no C++ object across its calls into the interpreter,
// so that it may run in a protected call whose memory error unwinds it.
void createHeadersTable(lua_State* L, const std::vector<httpclient::Header>& headers);

}  // namespace vornal::sockethttp

#endif  // VORNAL_BRIMWIRE_SOCKETHTTP_SOCKET_HTTP_H_
