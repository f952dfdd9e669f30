// The one translation unit that compiles Beast. It is built with -O3: the WebSocket frame mask,
// applied to every byte a client sends, is vectorised only there (16 bytes per step instead of
// 4).
#include <boost/beast/src.hpp>
