#pragma once

// Include Boost.Process v2 only through this header. Boost 1.81's environment.hpp names
// remove_pointer without its namespace; the declaration below makes it resolve. Its headers
// also use boost::optional and boost::is_constructible without including them.
#include <boost/optional.hpp>
#include <boost/type_traits/is_constructible.hpp>
#include <type_traits>

namespace boost::process::v2 {
using std::remove_pointer;
}  // namespace boost::process::v2

#include <boost/process/v2.hpp>
