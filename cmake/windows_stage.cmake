# Fills the Windows packages' staging folder: the programs (stripped), the README for Windows
# users (docs/README-windows.txt), changelog and
# license with Windows line ends, and the uninstaller's list of what it removes.
# cmake -DSTAGE=<folder> -DPROGRAMS=<exe|...> -DSTRIP=<strip> -DSOURCE_DIR=<tree>
#       -DFILELIST=<nsh> -P windows_stage.cmake

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
set(names)
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME)
  file(COPY_FILE ${program} ${STAGE}/${name})
  if(STRIP)
    execute_process(COMMAND ${STRIP} --strip-unneeded ${STAGE}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND names ${name})
endforeach()

# Notepad before Windows 10 shows LF-only text as one line. The README is the one for Windows
# users, not the developers' README.md.
foreach(pair "docs/README-windows.txt;README.txt" "CHANGELOG.md;CHANGELOG.txt" "LICENSE;LICENSE.txt")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ ${SOURCE_DIR}/${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${STAGE}/${to} "${text}")
  list(APPEND names ${to})
endforeach()

set(lines "; Written by windows_stage.cmake: the files the installer puts in $INSTDIR.\n")
foreach(name ${names})
  string(APPEND lines "Delete \"$INSTDIR\\${name}\"\n")
endforeach()
file(WRITE ${FILELIST} "${lines}")
