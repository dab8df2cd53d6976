# The distribution's hardening for the release build: the flags dpkg-buildflags
# gives on Debian 12 with hardening=+all (fortified libc calls, the strong
# stack protector, format checks, a read-only GOT resolved at start-up, PIE).
# The compile flags go to every object, since the layers' archives make up
# the shipped programs; veltosend_harden(<target>...) adds the link flags to
# the programs the package ships. The checked builds go without: the
# sanitizers bring their own interceptors for the functions _FORTIFY_SOURCE
# replaces, and a Debug build has no optimiser for it to work with.
option(VELTOSEND_HARDENING "Build with the distribution's hardening flags (release builds)" ON)

set(VELTOSEND_HARDENED OFF)
if(VELTOSEND_HARDENING AND NOT _vs_checked AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(VELTOSEND_HARDENED ON)
endif()

# Executables link as PIE (the objects are PIC already: CMAKE_POSITION_INDEPENDENT_CODE).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

if(VELTOSEND_HARDENED)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-D_FORTIFY_SOURCE=2>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Wformat>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-Werror=format-security>")
endif()

function(veltosend_harden)
  if(NOT VELTOSEND_HARDENED)
    return()
  endif()
  foreach(t ${ARGN})
    target_link_options(${t} PRIVATE "LINKER:-z,relro" "LINKER:-z,now")
  endforeach()
endfunction()
