// Beast's compiled part (the HTTP parser, fields, WebSocket framing, masking and
// permessage-deflate's zlib), built once here rather than again in every unit that uses Beast:
// the whole build is compiled with BOOST_BEAST_SEPARATE_COMPILATION (CMakeLists.txt).
#include <boost/beast/src.hpp>
