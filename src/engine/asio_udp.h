#pragma once
// Asio's UDP sockets and io_context. Opening a socket inlines reactor code in which g++ 12
// sees a null dereference that cannot happen (the calling thread is always inside the
// scheduler there); the false positive is silenced for these headers only. Include this
// before any other Asio header in files that open sockets.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#pragma GCC diagnostic pop
