// Opening a connection to the X server for the capture, input and display layers, with the
// process-wide error handlers that keep a failed request or a lost server from ending the
// process (Xlib's own handlers print and exit): a protocol error (a window that went away
// under a focus or attribute request) is logged and the request counts as failed; a lost
// server leaves the connection dead, every later request on it failing quietly.
#pragma once

#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace mobrel::platform {

// Nothing when the server cannot be reached.
::Display* openX11Display(const std::optional<std::string>& name);

}  // namespace mobrel::platform
