# Installing and the Debian package. `cmake --install` lays out the program,
# the relay service, the launcher entry, the icon and the README; `cpack -G
# DEB` (`make package`) wraps the same layout. Its Depends come from
# dpkg-shlibdeps reading the installed binaries, so a build with the Qt shell
# declares Qt and a headless one does not. Build-time tools, the lab build
# and the tests are never installed.
include(GNUInstallDirs)

set(VELTOSEND_APP_ID com.velto.send)

# The shipped programs link with the hardening flags (cmake/Hardening.cmake).
veltosend_harden(veltosend veltosend-relay)
if(TARGET veltosend_shell_module)
  veltosend_harden(veltosend_shell_module)
endif()

install(TARGETS veltosend veltosend-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veltosend)
# The relay's systemd unit: installed, never enabled by the package (a
# desktop that installs the program does not want a relay running).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/veltosend-relay.service DESTINATION lib/systemd/system)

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
  install(FILES ${dir}/${VELTOSEND_APP_ID}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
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
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltosend)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR VeltoSend)
set(CPACK_PACKAGE_CONTACT "VeltoSend <packages@${VELTOSEND_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion that moves files and text to and from nearby phones")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "VeltoSend (维托速递) receives photos, videos, files and text that phones and
other computers send over the LAN, shares items with them, finds nearby
devices by mDNS, a UDP beacon and a subnet scan, and reaches paired devices
elsewhere through a relay. Its window is a local web page served on TCP port
8899. The self-hostable relay service, veltosend-relay, is included.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VELTOSEND_DOMAIN}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop shell travels inside the program as a shared object that
# dpkg-shlibdeps can't see: its libraries are declared here (the package
# test checks them against the module's own NEEDED entries), with the X11
# platform plugin Qt loads at run time.
# A CJK font goes with the window: without one every Chinese character in it
# is a box.
if(TARGET veltosend_shell_module)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6core6, libqt6gui6, libqt6widgets6, libqt6webenginecore6, libqt6webenginewidgets6, libxcb1, qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-microhei")
endif()
# The program runs without these but is poorer for it: without the daemon it
# neither advertises nor browses mDNS (the beacon and the scan remain), and
# without a CJK font its page shows boxes for the Chinese text.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wl-clipboard | xclip")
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
    RUN_SERIAL TRUE TIMEOUT 900 LABELS package)
endif()
