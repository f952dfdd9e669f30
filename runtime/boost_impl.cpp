// The one translation unit that compiles Asio, Asio's SSL layer, JSON and Process v2 (Beast
// has its own, beast_impl.cpp).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/json/src.hpp>

// Process v2 only after runtime/process_v2.hpp, which mends a name its headers need.
// clang-format off
#include "runtime/process_v2.hpp"
#include <boost/process/v2/src.hpp>
// clang-format on
