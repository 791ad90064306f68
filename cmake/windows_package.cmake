# The Windows packages (`make windows-package`): in build/windows/package/,
#   kvr-ip-scanner-VERSION-setup.exe       the installer (NSIS): per user or per machine,
#                                           Start-menu entry, uninstaller;
#   kvr-ip-scanner-VERSION-windows-x64.zip  the same programs to run from any folder.
# Both hold the programs this build makes, stripped, with the README, changelog and license.

find_program(KVR_MAKENSIS makensis)

set(kvr_win_package_dir ${CMAKE_BINARY_DIR}/package)
set(kvr_win_stage_name kvr-ip-scanner-${PROJECT_VERSION})
set(kvr_win_stage ${kvr_win_package_dir}/${kvr_win_stage_name})
set(kvr_win_zip ${kvr_win_package_dir}/kvr-ip-scanner-${PROJECT_VERSION}-windows-x64.zip)
set(kvr_win_setup ${kvr_win_package_dir}/kvr-ip-scanner-${PROJECT_VERSION}-setup.exe)

set(kvr_win_programs)
set(kvr_win_targets)
foreach(target kvr-ip-scanner kvrctl kvr-sim)
  if(TARGET ${target})
    list(APPEND kvr_win_programs $<TARGET_FILE:${target}>)
    list(APPEND kvr_win_targets ${target})
  endif()
endforeach()

# The name of the mutex the running desktop app holds, from its one definition.
file(STRINGS ${PROJECT_SOURCE_DIR}/shell_win/running_mark_win32.h kvr_win_mutex_line
     REGEX "kAppRunningMutexName\\[\\] = L\"[^\"]+\"")
string(REGEX REPLACE ".*L\"([^\"]+)\".*" "\\1" kvr_win_app_mutex "${kvr_win_mutex_line}")
if(NOT kvr_win_app_mutex MATCHES "^[a-z-]+$")
  message(FATAL_ERROR "the app's mutex name was not found in shell_win/running_mark_win32.h")
endif()
set(kvr_win_nsis_defines -DAPP_MUTEX=${kvr_win_app_mutex})
if(TARGET kvr-ip-scanner)
  list(APPEND kvr_win_nsis_defines -DAPP)
endif()
if(KVR_WIN_APP_ICON)
  list(APPEND kvr_win_nsis_defines -DICON=${KVR_WIN_APP_ICON})
endif()

# "|" between the programs: a ";" list would split into several arguments of the command.
string(REPLACE ";" "|" kvr_win_programs_arg "${kvr_win_programs}")
set(kvr_win_package_commands
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${kvr_win_stage} "-DPROGRAMS=${kvr_win_programs_arg}"
            -DSTRIP=${CMAKE_STRIP} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DFILELIST=${kvr_win_package_dir}/uninstall-files.nsh
            -P ${CMAKE_CURRENT_LIST_DIR}/windows_stage.cmake
    COMMAND ${CMAKE_COMMAND} -E rm -f ${kvr_win_zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${kvr_win_package_dir} ${CMAKE_COMMAND} -E tar cf
            ${kvr_win_zip} --format=zip ${kvr_win_stage_name})
if(KVR_MAKENSIS)
  list(APPEND kvr_win_package_commands
       COMMAND ${KVR_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${kvr_win_stage}
               -DFILELIST=${kvr_win_package_dir}/uninstall-files.nsh -DOUTFILE=${kvr_win_setup}
               ${kvr_win_nsis_defines} ${CMAKE_CURRENT_LIST_DIR}/windows-installer.nsi)
else()
  message(WARNING "makensis not found (Debian: nsis): `make windows-package` builds the zip only")
endif()

add_custom_target(kvr_windows_package ${kvr_win_package_commands}
  COMMENT "Building the Windows installer and zip in ${kvr_win_package_dir}"
  VERBATIM)
add_dependencies(kvr_windows_package ${kvr_win_targets})
