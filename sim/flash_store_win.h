#pragma once
// The flash directory on Windows, for tests: the access list the journal is made with.

#include <string>

namespace kvr::sim {

// Protected (nothing inherited from the folder), full access for the user running the program
// alone; empty when the user cannot be found.
std::wstring OwnerOnlyFileSddl();

}  // namespace kvr::sim
