// Boost.Asio's own non-template code, compiled once here instead of inline in every file that
// includes Asio (the whole tree builds with BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
