// The Asio types of the server's event loops. Private to this folder.
// Each I/O thread runs an event loop of its own; a connection stays on the loop it was given,
// so its steps never run at once and need no strand.
#pragma once

#include <boost/asio.hpp>
#include <chrono>

namespace kcd::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;

}  // namespace kcd::web
