#pragma once
// What a forwarded request may carry to the service. The method, the target address and the header fields come
// from the cloud and are written into the request line and the header block; a byte that ends a line there (CR,
// LF), or a NUL that some servers take for the end, would let the sender add lines of its own. Such a request is
// refused before anything is sent, as are requests the HTTP layer cannot frame (a TRACE with a body).

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace velmora::parts::skelmar {

// Why `request` cannot be sent as it is, in a text fit for the log; none when it can.
std::optional<std::string> unsendable(const http::Request& request);

// `text` with every byte outside the printable ASCII range written as "\xNN", so that it can go into a log line.
std::string shown(std::string_view text);

}  // namespace velmora::parts::skelmar
