# Checked builds: the unit tests under sanitizers, and the fuzz targets.
#
#   -DVELTOSEND_SANITIZE=address,undefined   AddressSanitizer + UBSan
#   -DVELTOSEND_SANITIZE=thread              ThreadSanitizer
#   -DVELTOSEND_FUZZ=ON                      libFuzzer targets (fuzz/), clang only
#
# Every finding is fatal: UBSan does not recover, so a test that trips it
# fails instead of printing a line nobody reads. A checked build leaves the
# integration suites out (they start the shipped program in namespaces and
# belong to the normal build); see VELTOSEND_INTEGRATION_TESTS.
set(VELTOSEND_SANITIZE "" CACHE STRING "Sanitizers for a checked build (address,undefined or thread)")
option(VELTOSEND_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

set(_vs_checked OFF)
if(VELTOSEND_SANITIZE OR VELTOSEND_FUZZ)
  set(_vs_checked ON)
endif()
if(_vs_checked)
  set(_vs_integration_default OFF)
else()
  set(_vs_integration_default ON)
endif()
option(VELTOSEND_INTEGRATION_TESTS "Register the lab, browser and package suites" ${_vs_integration_default})

if(VELTOSEND_SANITIZE)
  set(_vs_flags -fsanitize=${VELTOSEND_SANITIZE} -fno-omit-frame-pointer)
  if(VELTOSEND_SANITIZE MATCHES "undefined")
    list(APPEND _vs_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_vs_flags})
  add_link_options(-fsanitize=${VELTOSEND_SANITIZE})
  # The runtime options are compiled into the test programs (not left to the
  # environment), so a test run by hand checks what ctest checks.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vs_sanitizer_options)
endif()

function(_vs_sanitizer_options)
  foreach(t veltosend_tests)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp)
      target_compile_definitions(${t} PRIVATE
        VELTOSEND_TSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
    endif()
  endforeach()
endfunction()

if(VELTOSEND_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTOSEND_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # The coverage hooks come with the AddressSanitizer runtime.
  if(NOT VELTOSEND_SANITIZE MATCHES "address")
    message(FATAL_ERROR "VELTOSEND_FUZZ goes with -DVELTOSEND_SANITIZE=address,undefined")
  endif()
  # Coverage feedback for everything the targets reach; the fuzzer runtime is
  # linked into the targets alone (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
