# Installing and the Debian packages. `cmake --install` lays out the program,
# the relay service, the launcher entry, the icon and the documents; `cpack
# -G DEB` (`make package`) wraps the same layout in two packages, one per
# install component: "desktop" makes veltosend (the program with its shell,
# launcher entry and icons), "relay" makes veltosend-relay (the relay service
# and its systemd unit), so a server installs the relay without the desktop's
# toolkit, web engine or fonts. Their Depends come from dpkg-shlibdeps reading
# the binaries, so a build with the Qt shell declares Qt and a headless one
# does not. Build-time tools, the lab build and the tests are never installed.
include(GNUInstallDirs)

set(VELTOSEND_APP_ID com.velto.send)

# The shipped programs link with the hardening flags (cmake/Hardening.cmake).
veltosend_harden(veltosend veltosend-relay)
if(TARGET veltosend_shell_module)
  veltosend_harden(veltosend_shell_module)
endif()

install(TARGETS veltosend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
install(TARGETS veltosend-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
# A stripped install (cpack strips, as does `cmake --install --strip`) also
# drops the compiler's notes, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veltosend\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT desktop)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veltosend-relay\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT relay)

# The relay's systemd unit: installed, never enabled by the package (the
# relay is for the operator to turn on).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/veltosend-relay.service DESTINATION lib/systemd/system COMPONENT relay)

# Each package's documents: the README, the copyright file (machine-readable)
# and the changelog, compressed as Debian wants it (gzip -9n: no name, no
# time stamp). A native version (no Debian revision) names it changelog.gz,
# one with a revision changelog.Debian.gz.
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  set(VELTOSEND_CHANGELOG_NAME changelog.Debian.gz)
else()
  set(VELTOSEND_CHANGELOG_NAME changelog.gz)
endif()
set(pkgdocs ${CMAKE_BINARY_DIR}/generated/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${pkgdocs}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${pkgdocs}/changelog @ONLY)
file(STRINGS ${pkgdocs}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^veltosend \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog.in has no entry for ${PROJECT_VERSION} at its top: the packages' changelog "
                  "will not match their version")
endif()
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${pkgdocs}/${VELTOSEND_CHANGELOG_NAME}
  COMMAND ${GZIP_EXECUTABLE} -9n -c ${pkgdocs}/changelog > ${pkgdocs}/${VELTOSEND_CHANGELOG_NAME}
  DEPENDS ${pkgdocs}/changelog
  COMMENT "Compressing the packages' changelog")
add_custom_target(veltosend-package-docs ALL DEPENDS ${pkgdocs}/${VELTOSEND_CHANGELOG_NAME})
foreach(component_package desktop:veltosend relay:veltosend-relay)
  string(REPLACE ":" ";" cp ${component_package})
  list(GET cp 0 component)
  list(GET cp 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${pkgdocs}/copyright ${pkgdocs}/${VELTOSEND_CHANGELOG_NAME}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The manual pages (docs/), compressed as the changelog is: gzip -9n, no name
# or time stamp in the header.
foreach(page_component veltosend.1:desktop veltosend-relay.8:relay)
  string(REPLACE ":" ";" pc ${page_component})
  list(GET pc 0 page)
  list(GET pc 1 component)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${page})
    string(REGEX MATCH "[0-9]$" section ${page})
    add_custom_command(OUTPUT ${pkgdocs}/${page}.gz
      COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_SOURCE_DIR}/docs/${page} > ${pkgdocs}/${page}.gz
      DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}
      COMMENT "Compressing the manual page ${page}")
    add_custom_target(veltosend-man-${page} ALL DEPENDS ${pkgdocs}/${page}.gz)
    install(FILES ${pkgdocs}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endif()
endforeach()

# The icon in the usual hicolor sizes, each drawn at its size by the tool
# that draws the built-in one (its 512 is the same image).
set(VELTOSEND_ICON_SIZES 16 24 32 48 64 128 256 512)
set(icon_files)
foreach(size ${VELTOSEND_ICON_SIZES})
  set(dir ${CMAKE_BINARY_DIR}/generated/icons/${size}x${size})
  add_custom_command(OUTPUT ${dir}/${VELTOSEND_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND veltosend-draw-icon ${dir}/${VELTOSEND_APP_ID}.png ${size}
    DEPENDS veltosend-draw-icon
    COMMENT "Drawing the ${size}x${size} icon")
  list(APPEND icon_files ${dir}/${VELTOSEND_APP_ID}.png)
  install(FILES ${dir}/${VELTOSEND_APP_ID}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    COMPONENT desktop)
endforeach()
add_custom_target(veltosend-icons ALL DEPENDS ${icon_files})

# The launcher entry names the program by its installed path, which is known
# only when installing (cpack installs under /usr, a plain install under
# CMAKE_INSTALL_PREFIX or --prefix): it is written then.
set(launcher ${VELTOSEND_APP_ID}.app.desktop)
install(CODE "
  set(VELTOSEND_APP_ID ${VELTOSEND_APP_ID})
  set(VELTOSEND_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veltosend\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/${launcher}.in\"
                 \"${CMAKE_BINARY_DIR}/generated/launcher/${launcher}\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/generated/launcher/${launcher}\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
" COMPONENT desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltosend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR VeltoSend)
set(CPACK_PACKAGE_CONTACT "VeltoSend <packages@${VELTOSEND_DOMAIN}>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop relay)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME veltosend)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME veltosend-relay)
# Both come from the one source tree, named after the program.
set(CPACK_DEBIAN_RELAY_PACKAGE_SOURCE veltosend)
# Each description's first line is its summary.
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "desktop companion that moves files and text to and from nearby phones
VeltoSend (维托速递) receives photos, videos, files and text that phones and
other computers send over the LAN, shares items with them, finds nearby
devices by mDNS, a UDP beacon and a subnet scan, and reaches paired devices
elsewhere through a relay. Its window is a local web page served on TCP port
8899. The self-hostable relay service is in the package veltosend-relay.")
set(CPACK_DEBIAN_RELAY_DESCRIPTION
  "self-hostable relay service for VeltoSend
veltosend-relay pairs VeltoSend devices that share no LAN and carries their
transfers: presence, pairing and items, end-to-end encrypted where the far
device has a key. It keeps its state in SQLite, or in PostgreSQL for several
instances. A systemd unit is included, installed but not enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VELTOSEND_DOMAIN}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program's Qt shell travels inside its executable as a shared object
# (src/app/main.cpp), which dpkg-shlibdeps does not find by itself: at
# packaging time it reads the program and the shell together
# (cmake/PackageShellDepends.cmake), and their joint list becomes the
# desktop package's Depends, with Qt's X11 platform plugin, which Qt loads at
# run time and so no binary names.
if(TARGET veltosend_shell_module)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackShellDepends.cmake CONTENT "
set(VELTOSEND_PROGRAM \"$<TARGET_FILE:veltosend>\")
set(VELTOSEND_SHELL_SO \"${SHELL_MODULE}\")
set(VELTOSEND_SHLIBDEPS_DIR \"${CMAKE_BINARY_DIR}/generated/shlibdeps\")
set(VELTOSEND_DESKTOP_RUNTIME_DEPENDS \"qt6-qpa-plugins\")
include(\"${CMAKE_SOURCE_DIR}/cmake/PackageShellDepends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackShellDepends.cmake)
endif()
# The program runs without these but is poorer for it: without the daemon it
# neither advertises nor browses mDNS (the beacon and the scan remain),
# without a CJK font its window shows boxes for the Chinese text, without
# Qt's translations the toolkit's own dialogs speak English.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS
  "avahi-daemon, fonts-noto-cjk | fonts-wqy-microhei, qt6-translations-l10n, xdg-utils")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "wl-clipboard | xclip")
# Several relays share one database in PostgreSQL.
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package from end to end: built, checked, installed, started in a
# namespace of its own, removed (tests/package/deb_itest.py). Root only.
if(VELTOSEND_INTEGRATION_TESTS)
  add_test(NAME package.deb COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/package/deb_itest.py)
  set_tests_properties(package.deb PROPERTIES
    ENVIRONMENT "VELTOSEND_BUILD=${CMAKE_BINARY_DIR};VELTOSEND_SRC=${CMAKE_SOURCE_DIR};VELTOSEND_VERSION=${PROJECT_VERSION}"
    TIMEOUT 900 LABELS package COST 500)
endif()
