// The one translation unit that compiles Asio, its TLS layer and Beast; every
// other file includes their headers only (separate compilation keeps each of
// those files from recompiling the whole library).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
