// Media types by file extension.
//
// The type database is the fixed table below, then the system's /etc/mime.types (read once,
// on first use). The fixed table wins where both name an extension, so the phone sees the same
// types on every computer (/etc/mime.types maps "ts" to a translation format, for example).
// Every function is pure apart from that one read and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit::MediaType {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The preferred MIME type of the extension (compared lower-cased), or
// "application/octet-stream" for an empty or unknown extension. Never empty.
std::string mimeType(std::string_view extension);

// Whether two extensions name one type: false when either is empty; true when they are
// equal lower-cased; otherwise true only when the database knows both with the same type.
bool sameType(std::string_view a, std::string_view b);

// The MIME type from the fixed table alone (59 rows), or nullopt.
std::optional<std::string> knownMIMEType(std::string_view extension);

// Reads /etc/mime.types-formatted text ("type ext ext ..." per line, "#" comments) and answers
// the type of one lower-case extension; the first line that names it wins. Exposed so the
// format can be tested without the system file.
std::optional<std::string> lookUpInMimeTypes(std::string_view mimeTypesText, std::string_view extension);

}  // namespace mobrel::kit::MediaType
