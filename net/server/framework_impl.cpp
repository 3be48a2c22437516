// The one translation unit that compiles Beast's and Asio-SSL's
// implementation (BOOST_BEAST_SEPARATE_COMPILATION is a public definition
// of zelm_net_server; Asio's own part lives in net/runtime).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
