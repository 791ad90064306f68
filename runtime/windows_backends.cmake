# Windows back ends of the ports (no Qt): the Winsock exchanger and pause clock, ICMP echo,
# neighbour resolution, adapters and OS facts.
add_library(kvr_runtime_win STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win_text_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_exchange_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_echo_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arp_resolver_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adapter_source_win.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_facts_win.cpp)
target_include_directories(kvr_runtime_win PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(kvr_runtime_win PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(kvr_runtime_win PUBLIC kvr_runtime iphlpapi ws2_32)
kvr_target_defaults(kvr_runtime_win)
