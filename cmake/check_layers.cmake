# Checks every project include against the layer order:
#
#   protocol  <-  runtime ports  <-  host, discovery, setup_page, fleet  <-  desktop
#     <-  shell, shell_win  <-  apps
#   (desktop: the desktop program's toolkit-free parts; shell_win takes from shell only its
#   toolkit-free parts: the production platform, the log copy)
#   fleet  <-  inventory  <-  dashboard  <-  apps
#   protocol  <-  sim  <-  apps
#
# A folder may include its own headers and those of the layers below it, never a sibling's or a
# higher layer's. The logic layers see only the runtime ports; the back ends (runtime/platform.h,
# runtime/toolkit.h and the `*_linux`, `*_win`, `*_win32`, `*_qt` files) are for shell, shell_win,
# apps, tests and benchmarks. Qt headers appear only in the Qt back ends, shell and the desktop program. tests,
# bench and fuzz may use every layer but apps.
#
# Run as `cmake -DSOURCE_DIR=<tree> -P check_layers.cmake`; lists every break, then fails.

cmake_minimum_required(VERSION 3.22)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not set")
endif()

set(logic_layers protocol runtime host discovery setup_page fleet)
set(allowed_protocol protocol)
set(allowed_runtime protocol runtime)
set(allowed_runtime_backends protocol runtime runtime_backends)
set(allowed_host ${allowed_runtime} host)
set(allowed_discovery ${allowed_runtime} discovery)
set(allowed_setup_page ${allowed_runtime} setup_page)
set(allowed_fleet ${allowed_runtime} fleet)
set(allowed_inventory ${allowed_fleet} inventory)
set(allowed_dashboard ${allowed_inventory} dashboard)
set(allowed_sim protocol sim)
set(allowed_desktop ${allowed_runtime} host discovery setup_page desktop)
set(allowed_shell ${allowed_runtime_backends} host discovery setup_page fleet desktop shell)
set(allowed_shell_win ${allowed_runtime_backends} host discovery setup_page fleet desktop shell
                      shell_win)
set(allowed_apps ${allowed_shell} shell_win inventory dashboard sim apps)
set(allowed_tests ${allowed_shell} shell_win inventory dashboard sim tests)
set(allowed_bench ${allowed_tests} bench)
set(allowed_fuzz ${allowed_tests} fuzz)
set(known_layers protocol runtime runtime_backends host discovery setup_page fleet inventory
                 dashboard sim
                 desktop shell shell_win apps tests bench fuzz)

# The layer of a path relative to the tree: its top folder, with the runtime back ends apart.
function(layer_of path out)
  string(REGEX MATCH "^[^/]+" top "${path}")
  if(top STREQUAL "runtime" AND path MATCHES "^runtime/(platform|toolkit)\\.h$|_(linux|win|win32|qt)\\.(h|cpp)$")
    set(top runtime_backends)
  endif()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# Qt headers: only the Qt back ends, the shell, the desktop program, tests and benchmarks.
function(may_include_qt path out)
  if(path MATCHES "^runtime/[^/]*_qt\\.(h|cpp)$|^shell/|^apps/kvr-ip-scanner/|^tests/|^bench/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(GLOB top_dirs RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES true ${SOURCE_DIR}/*)
set(breaks "")
foreach(dir IN LISTS top_dirs)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${dir} OR dir MATCHES "^(\\.|build)")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${dir}/*.h
       ${SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  if(NOT dir IN_LIST known_layers)
    list(APPEND breaks "${dir}/: a folder with sources and no layer (give it one in cmake/check_layers.cmake)")
    continue()
  endif()
  foreach(source IN LISTS sources)
    layer_of(${source} layer)
    may_include_qt(${source} qt_ok)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+/[^\"]+)\"")
        set(included ${CMAKE_MATCH_1})
        layer_of(${included} target)
        if(target IN_LIST known_layers AND NOT target IN_LIST allowed_${layer})
          list(APPEND breaks "${source}: ${layer} may not include ${included} (${target})")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z]*[/>]?[^>]*)>" AND NOT qt_ok)
        list(APPEND breaks "${source}: no Qt outside its back ends and the desktop program: <${CMAKE_MATCH_1}>")
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaks)
  list(LENGTH breaks count)
  list(JOIN breaks "\n  " text)
  message(FATAL_ERROR "${count} layer break(s):\n  ${text}")
endif()
message(STATUS "Layers hold in ${SOURCE_DIR}")
