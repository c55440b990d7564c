#ifndef VORNAL_CMD_API_USERGRPCSERVER_MAC_ADDRESS_H_
#define VORNAL_CMD_API_USERGRPCSERVER_MAC_ADDRESS_H_

#include <string_view>

namespace vornal::usergrpcserver {

// Whether `text` is the textual form of an EUI-48, EUI-64 or 20-octet InfiniBand link-layer
// address: groups of two hexadecimal digits joined by ":" or by "-", or groups of four joined by
// ".", one separator throughout, 6, 8 or 20 octets, digits of either case, nothing before or
// after. A linear scan (client-chosen text never meets a regular expression).
bool IsMacAddress(std::string_view text);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_MAC_ADDRESS_H_
