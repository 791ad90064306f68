#pragma once
// The process's heap and the system: for a long-running program (kvrctl serve) whose jobs each
// take megabytes (firmware images, their plans, request bodies) on threads of their own, so that
// what a job took goes back to the system once it ended instead of staying with the allocator.

namespace kvr {

// Large buffers are taken from and given back to the system one by one, whatever sizes came
// before (the allocator otherwise keeps freed large buffers of every thread it has seen).
void ReturnLargeBuffersAtOnce();
// Gives the system back what the heap holds free.
void ReturnFreeMemory();

}  // namespace kvr
