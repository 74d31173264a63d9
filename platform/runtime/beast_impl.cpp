// Boost.Beast's and Asio's TLS code, compiled once here instead of inline in every file that
// includes them (the whole tree builds with BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
