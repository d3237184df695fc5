// The compiled parts of Asio, its TLS layer and Beast, built once here instead of in every file
// that includes them (the library is configured for separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
