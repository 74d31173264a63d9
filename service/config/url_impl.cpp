// Boost.URL is compiled into this library (Debian ships it header-only).
#include <boost/url/src.hpp>
