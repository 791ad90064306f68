if(WIN32)
  return()  # runtime/windows_backends.cmake
endif()

# Linux back end of the multiplexed exchanger and the pause clock (no Qt), used by kvrctl.
add_library(kvr_runtime_linux_fleet STATIC ${PROJECT_SOURCE_DIR}/runtime/async_exchange_linux.cpp)
target_include_directories(kvr_runtime_linux_fleet PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kvr_runtime_linux_fleet PUBLIC kvr_runtime)
kvr_target_defaults(kvr_runtime_linux_fleet)
