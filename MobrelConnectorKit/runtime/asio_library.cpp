// Asio's compiled part (the scheduler, the reactor, sockets, timers, strands, signals), built
// once here rather than again in every unit that uses Asio: the whole build is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION (CMakeLists.txt). Its TLS part is in
// transports/asio_ssl_library.cpp, beside the OpenSSL it needs.
#include <boost/asio/impl/src.hpp>
