// Boost.JSON compiled once for the fuzz targets, which do not link the runtime library.
#include <boost/json/src.hpp>
