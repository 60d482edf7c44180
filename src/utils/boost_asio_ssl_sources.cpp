// Boost.Asio's TLS streams' compiled code, built once; a unit of its own, so that only programs using TLS
// link it (and OpenSSL with it).
#include <boost/asio/ssl/impl/src.hpp>
