#pragma once
// A wire-format header that reaches up into the ports.
#include "runtime/event_loop.h"
