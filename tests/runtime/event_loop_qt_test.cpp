// The event loop's cases (event_loop_contract_test.cpp) on Qt's loop.
#include "runtime/event_loop_qt.h"

#include "tests/runtime/event_loop_contract.h"

std::unique_ptr<kvr::EventLoop> kvr::test::MakeEventLoopUnderTest() {
  return std::make_unique<EventLoopQt>();
}
