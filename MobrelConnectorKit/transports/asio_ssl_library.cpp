// Asio's compiled TLS part (contexts, the OpenSSL engine, errors), built once here rather than
// again in every unit that uses Asio's TLS (BOOST_ASIO_SEPARATE_COMPILATION, CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
