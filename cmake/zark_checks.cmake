# Checking builds, each in a build directory of its own:
#   VELZARK_FUZZ  libFuzzer targets for every parser (tests/fuzz), with
#                 AddressSanitizer and UBSan; needs clang.
#   VELZARK_TSAN  ThreadSanitizer over the whole tree (gcc or clang), for the
#                 unit tests and the integration tests that run the daemon.
# VELZARK_SANITIZE (ASan and UBSan without the fuzzer) is set up beside them
# in the top-level CMakeLists.txt; at most one of the three at a time.
option(VELZARK_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(VELZARK_TSAN "Build with ThreadSanitizer" OFF)

set(zark_checks_on 0)
foreach(check VELZARK_SANITIZE VELZARK_FUZZ VELZARK_TSAN)
  if(${check})
    math(EXPR zark_checks_on "${zark_checks_on} + 1")
  endif()
endforeach()
if(zark_checks_on GREATER 1)
  message(FATAL_ERROR
    "VELZARK_SANITIZE, VELZARK_FUZZ and VELZARK_TSAN exclude each other: use one build directory each")
endif()

if(VELZARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
      "VELZARK_FUZZ needs clang (libFuzzer): configure a fresh build directory with "
      "CC=clang-14 CXX=clang++-14")
  endif()
  # Every library is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (tests/fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELZARK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
