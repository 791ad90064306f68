#pragma once
// The event loop's cases, written once and built with each back end: each back end's suite
// defines MakeEventLoopUnderTest() and links event_loop_contract_test.cpp.

#include <memory>

#include "runtime/event_loop.h"

namespace kvr::test {

std::unique_ptr<EventLoop> MakeEventLoopUnderTest();

}  // namespace kvr::test
