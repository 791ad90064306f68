#pragma once
// The launch page's folder on Windows, for tests: the access list it is made with.

#include <string>

namespace kvr {

// Protected (nothing inherited from the parent folder), full access for the user running the
// program alone, passed on to what the folder holds; empty when the user cannot be found.
std::wstring OwnerOnlySddl();

}  // namespace kvr
