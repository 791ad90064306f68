# Linux back ends without Qt, used by kvrctl: the multiplexed exchanger and the pause clock, and
# the neighbour sweep (raw ARP, or the kernel's neighbour table in batches).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KVR_LIBNL_ROUTE_FLEET REQUIRED IMPORTED_TARGET libnl-route-3.0)
add_library(kvr_runtime_linux_fleet STATIC
  ${PROJECT_SOURCE_DIR}/runtime/async_exchange_linux.cpp
  ${PROJECT_SOURCE_DIR}/runtime/neighbour_sweep_linux.cpp
  ${PROJECT_SOURCE_DIR}/runtime/arp_sweep_raw_linux.cpp
  ${PROJECT_SOURCE_DIR}/runtime/neighbour_sweep_kernel_linux.cpp)
target_include_directories(kvr_runtime_linux_fleet PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kvr_runtime_linux_fleet PUBLIC kvr_runtime
  PRIVATE PkgConfig::KVR_LIBNL_ROUTE_FLEET)
find_package(Threads REQUIRED)
target_link_libraries(kvr_runtime_linux_fleet PUBLIC Threads::Threads)
kvr_target_defaults(kvr_runtime_linux_fleet)
