# Third-party parts of the Windows cross-build, all from Debian's packages and nothing fetched:
# GoogleTest built from the source Debian ships, CLI11 and nlohmann-json as header-only copies
# (the host's /usr/include must not reach the cross compiler, so their headers are linked into a
# folder of their own), cpp-httplib's single header from its Debian source package (fetched by
# scripts/fetch-cpp-httplib.sh, which scripts/install-deps.sh runs), SQLite compiled from the single
# file its Debian source package makes (scripts/fetch-sqlite3.sh). Each package gets a small config file so that the project's ordinary
# find_package calls find these targets.

set(kvr_win_deps ${CMAKE_BINARY_DIR}/win-deps)
file(MAKE_DIRECTORY ${kvr_win_deps}/include ${kvr_win_deps}/cmake)

function(kvr_win_header_package package target header_dir)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${header_dir} ${kvr_win_deps}/include/${header_dir} SYMBOLIC)
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kvr_win_deps}/include)
  endif()
  file(WRITE ${kvr_win_deps}/cmake/${package}/${package}Config.cmake
       "# Targets defined by cmake/windows.cmake.\nset(${package}_FOUND TRUE)\n")
  set(${package}_DIR ${kvr_win_deps}/cmake/${package} CACHE PATH "" FORCE)
endfunction()

kvr_win_header_package(CLI11 CLI11::CLI11 CLI)
kvr_win_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann)

# cpp-httplib for kvrctl.exe serve: Winsock only (no OpenSSL: the dashboard listens on plain HTTP).
set(KVR_HTTPLIB_CACHE ${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib
    CACHE PATH "Where scripts/fetch-cpp-httplib.sh unpacks cpp-httplib's source package")
file(GLOB kvr_httplib_headers ${KVR_HTTPLIB_CACHE}/src-*/httplib.h)
set(kvr_httplib_header)
foreach(header ${kvr_httplib_headers})
  get_filename_component(folder ${header} DIRECTORY)
  if(EXISTS ${folder}/.complete)
    set(kvr_httplib_header ${header})
  endif()
endforeach()
if(kvr_httplib_header AND NOT TARGET kvr::httplib)
  file(MAKE_DIRECTORY ${kvr_win_deps}/httplib)
  file(CREATE_LINK ${kvr_httplib_header} ${kvr_win_deps}/httplib/httplib.h SYMBOLIC)
  add_library(kvr::httplib INTERFACE IMPORTED GLOBAL)
  set_target_properties(kvr::httplib PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${kvr_win_deps}/httplib
    # As Debian builds it for Linux; on Windows poll() is WSAPoll.
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_USE_POLL
    INTERFACE_LINK_LIBRARIES ws2_32)
  message(STATUS "cpp-httplib for Windows: ${kvr_httplib_header}")
endif()

# SQLite for the site store: the single-file source that scripts/fetch-sqlite3.sh makes from the
# Debian source package of the installed libsqlite3-dev, compiled as it is.
set(KVR_SQLITE_CACHE ${PROJECT_SOURCE_DIR}/build/deps/sqlite3
    CACHE PATH "Where scripts/fetch-sqlite3.sh makes SQLite's single-file source")
file(GLOB kvr_sqlite_sources ${KVR_SQLITE_CACHE}/src-*/sqlite3.c)
set(kvr_sqlite_source)
foreach(source ${kvr_sqlite_sources})
  get_filename_component(folder ${source} DIRECTORY)
  if(EXISTS ${folder}/.complete)
    set(kvr_sqlite_source ${source})
  endif()
endforeach()
if(NOT kvr_sqlite_source)
  message(FATAL_ERROR "SQLite's single-file source is missing in ${KVR_SQLITE_CACHE}: run "
                      "scripts/install-deps.sh")
endif()
if(NOT TARGET kvr::sqlite3)
  enable_language(C)
  get_filename_component(kvr_sqlite_folder ${kvr_sqlite_source} DIRECTORY)
  add_library(kvr_sqlite3 STATIC ${kvr_sqlite_source})
  target_include_directories(kvr_sqlite3 SYSTEM PUBLIC ${kvr_sqlite_folder})
  # No extensions loaded from files; double-quoted strings are identifiers only.
  target_compile_definitions(kvr_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0
                                                 SQLITE_THREADSAFE=1)
  target_compile_options(kvr_sqlite3 PRIVATE -w)
  add_library(kvr::sqlite3 ALIAS kvr_sqlite3)
  message(STATUS "SQLite for Windows: ${kvr_sqlite_source}")
endif()

if(KVR_BUILD_TESTS)
  set(KVR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
  if(NOT EXISTS ${KVR_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${KVR_GOOGLETEST_SOURCE} is missing: run scripts/install-deps.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KVR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  file(WRITE ${kvr_win_deps}/cmake/GTest/GTestConfig.cmake
       "# Targets defined by cmake/windows.cmake.\nset(GTest_FOUND TRUE)\n")
  set(GTest_DIR ${kvr_win_deps}/cmake/GTest CACHE PATH "" FORCE)
endif()

# Test programs run under wine, in a prefix of this build tree (never the user's home).
find_program(KVR_WINE wine)
if(KVR_WINE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  message(WARNING "wine not found: the Windows programs build, their tests cannot run")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows_identity.cmake)
