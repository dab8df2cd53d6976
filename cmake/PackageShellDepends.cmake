# Read by cpack (CPACK_PROJECT_CONFIG_FILE, see cmake/Package.cmake) when the
# program carries its Qt shell: dpkg-shlibdeps reads the program and the
# shell's shared object together, and the one list it prints (each library's
# package once, at the highest version either needs) is the desktop
# package's Depends, with VELTOSEND_DESKTOP_RUNTIME_DEPENDS after it. The
# relay package keeps cpack's own dpkg-shlibdeps run.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(MAKE_DIRECTORY "${VELTOSEND_SHLIBDEPS_DIR}/debian")
  # dpkg-shlibdeps wants to be run from a source tree: an empty control file
  # makes one.
  file(WRITE "${VELTOSEND_SHLIBDEPS_DIR}/debian/control" "")
  execute_process(
    COMMAND dpkg-shlibdeps -O -e "${VELTOSEND_PROGRAM}" -e "${VELTOSEND_SHELL_SO}"
    WORKING_DIRECTORY "${VELTOSEND_SHLIBDEPS_DIR}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps on the program and its shell failed (${rc}): ${err}")
  endif()
  string(REGEX REPLACE "^.*shlibs:Depends=" "" depends "${out}")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "${depends}, ${VELTOSEND_DESKTOP_RUNTIME_DEPENDS}")
endif()
