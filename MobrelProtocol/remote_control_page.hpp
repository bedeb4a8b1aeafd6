// The remote-control web page: one self-contained HTML document (markup, style sheet and
// script; it loads nothing else) that the remote-control server serves unchanged for "/" and
// "/index.html". The phone app opens it through the workspace preview after defining the global
// object __mobrel {key, agentId, embedded}: key is the base64url remote-control key of the
// pairing. The page seals every request itself (Web Crypto AES-GCM) and decodes the sealed
// H.264 stream with WebCodecs, so the relay and the tunnel carry only sealed bytes; opened
// without the injected key it sends nothing.
//
// GET routes carry their sealed request in the query member "sealed"; every request carries
// the page's channel, and each reply and stream block is opened under that request's own reply
// label (stream blocks with their part counter).
#pragma once

#include <string_view>

namespace mobrel::protocol {

extern const std::string_view RemoteControlPage;

}  // namespace mobrel::protocol
