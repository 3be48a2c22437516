// The one translation unit that compiles Asio's implementation
// (BOOST_ASIO_SEPARATE_COMPILATION is a public definition of zelm_runtime).
#include <boost/asio/impl/src.hpp>
