# Production back ends of the ports: the Qt event loop and TCP client, and the Linux network facts
# (ICMP echo, neighbour table, adapters, OS facts). Only built with the Qt parts.
if(KVR_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Network)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KVR_LIBNL_ROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)

  add_library(kvr_runtime_qt STATIC
    ${CMAKE_CURRENT_LIST_DIR}/event_loop_qt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_client_qt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/icmp_echo_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arp_resolver_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/adapter_source_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/os_facts_linux.cpp)
  target_include_directories(kvr_runtime_qt PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kvr_runtime_qt
    PUBLIC kvr_runtime Qt6::Core Qt6::Network
    PRIVATE PkgConfig::KVR_LIBNL_ROUTE)
  kvr_target_defaults(kvr_runtime_qt)
endif()
