#pragma once
// The back ends of the ports that run on the window toolkit's event loop (Qt on every platform),
// one factory per port. Only the desktop front end and the tests that drive the real loop use
// them; the command-line programs do without.

#include <memory>

#include "runtime/event_loop.h"
#include "runtime/tcp_client.h"

namespace kvr {

// Needs the toolkit's application object on the calling thread; every call must come from it.
std::unique_ptr<EventLoop> MakeEventLoop();
// `loop` must come from MakeEventLoop: the socket moves only while that loop runs.
std::unique_ptr<TcpClient> MakeTcpClient(EventLoop& loop);

}  // namespace kvr
