#ifndef VORNAL_CMD_API_APP_LISTENER_H_
#define VORNAL_CMD_API_APP_LISTENER_H_

#include <memory>

#include "internal/http/listener.h"

namespace vornal::app {

// The plain listener: TCP on all interfaces at the port of the setting `port` (0 lets the
// system choose). A failure to listen ends the process ("Failed listening").
std::unique_ptr<http::Listener> newListener();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_LISTENER_H_
