// The event loop's cases (event_loop_contract_test.cpp) on the tests' loop on virtual time: the
// logic suites' loop behaves as the real ones do.
#include "tests/runtime/event_loop_contract.h"
#include "tests/support/virtual_event_loop.h"

std::unique_ptr<kvr::EventLoop> kvr::test::MakeEventLoopUnderTest() {
  return std::make_unique<kvr::testing::VirtualEventLoop>();
}
