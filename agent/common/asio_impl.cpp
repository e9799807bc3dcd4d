// Asio and Beast compiled once for the whole agent; every other file sees only their headers
// (separate compilation keeps each translation unit small and the build within budget).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
