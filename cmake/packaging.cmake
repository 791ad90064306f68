# Installation and packages: install layout, the helpers the apps use for their manual pages and
# icons, and CPack (`make package`: a .deb and a .tar.gz). Each app's own install() rules sit
# beside it in apps/*/CMakeLists.txt.

include(GNUInstallDirs)
# The documentation directory is named after the package, as Debian expects.
set(KVR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kvr-ip-scanner)
# The programs' own helpers, found from bin/ as ../libexec/kvr-ip-scanner (FindArpHelper).
set(KVR_INSTALL_HELPERDIR libexec/kvr-ip-scanner)

# Desktop integration (manual pages, menu entry, icons, completion) is for Linux builds only.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KVR_DESKTOP_INTEGRATION ON)
  find_program(KVR_GZIP gzip REQUIRED)
else()
  set(KVR_DESKTOP_INTEGRATION OFF)
endif()

# kvr_package_contents: everything the packages hold (the programs and their data), and no
# more; kvr_package builds it and runs CPack, so `make package` compiles no tests or benchmarks.
# The data (manual pages, icons) is also part of `all` through kvr_install_data.
add_custom_target(kvr_install_data ALL)
add_custom_target(kvr_package_contents DEPENDS kvr_install_data)
add_custom_target(
  kvr_package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the packages"
  VERBATIM)
add_dependencies(kvr_package kvr_package_contents)

# kvr_install_program(<target>): installs an app's executable and puts it in the packages.
function(kvr_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(kvr_package_contents ${target})
endfunction()

# kvr_install_man_page(<page.N> [GENERATED]): compresses the page (a source file, or a file the
# build writes when GENERATED) and installs it in section N.
function(kvr_install_man_page page)
  cmake_parse_arguments(M "GENERATED" "" "" ${ARGN})
  if(NOT KVR_DESKTOP_INTEGRATION)
    return()
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  if(M_GENERATED)
    set(source ${page})
  else()
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KVR_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing manual page ${name}"
    VERBATIM)
  add_custom_target(kvr_man_${name} DEPENDS ${output})
  add_dependencies(kvr_install_data kvr_man_${name})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# kvr_install_icons(<svg> <name>): the app icon in the hicolor theme: the SVG as the scalable
# icon and PNGs rendered from it at build time (rsvg-convert, from librsvg2-bin).
function(kvr_install_icons svg name)
  if(NOT KVR_DESKTOP_INTEGRATION)
    return()
  endif()
  find_program(KVR_RSVG_CONVERT rsvg-convert REQUIRED)
  set(pngs)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${name}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${KVR_RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio
              --output ${png} ${svg}
      DEPENDS ${svg}
      COMMENT "Rendering the ${size}x${size} icon"
      VERBATIM)
    list(APPEND pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(kvr_icons_${name} DEPENDS ${pngs})
  add_dependencies(kvr_install_data kvr_icons_${name})
  install(FILES ${svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${name}.svg)
endfunction()

# What every package carries besides the apps' files.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${KVR_INSTALL_DOCDIR})
if(KVR_DESKTOP_INTEGRATION)
  # Debian keeps the license in the package's copyright file (machine-readable format).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE kvr_license)
  string(REGEX REPLACE "\n\n" "\n.\n" kvr_license_paragraphs "${kvr_license}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" kvr_license_paragraphs "${kvr_license_paragraphs}")
  file(WRITE ${CMAKE_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: kvr-ip-scanner\n\n"
       "Files: *\nCopyright: kVR IP Scanner developers\nLicense: Expat\n ${kvr_license_paragraphs}")
  install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${KVR_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KVR_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME kvr-ip-scanner)
set(CPACK_PACKAGE_VENDOR "kVR IP Scanner developers")
set(CPACK_PACKAGE_CONTACT "kVR IP Scanner developers <kvr-ip-scanner@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "find kVR Wi-Fi I/O controllers on the local network and set them up")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "kVR IP Scanner finds the kVR family's small Wi-Fi I/O controllers on the local network "
       "and sets them up: a desktop app (kvr-ip-scanner), the same operations for scripts and "
       "fleets (kvrctl) and a simulated device for tests and demos (kvr-sim).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(KVR_DESKTOP_INTEGRATION)
  set(CPACK_GENERATOR DEB TGZ)
  # kvr-ip-scanner_1.0.0_amd64.deb (files under /usr), kvr-ip-scanner-1.0.0-Linux-x86_64.tar.gz
  # (bin/, share/ under one top directory)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGE_FILE_NAME
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Runtime dependencies come from the programs' shared libraries (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The postinst gives kvr-arp-sweep its one capability (libcap2-bin's setcap).
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-postinst.in ${CMAKE_BINARY_DIR}/debian/postinst
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Not libraries: the windows' fonts (fixed layouts), the browser opener and setcap (for the
  # helper's capability).
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "fonts-wine, fonts-crosextra-carlito, fonts-crosextra-caladea, fonts-dejavu-core, xdg-utils, libcap2-bin")
endif()

include(CPack)
