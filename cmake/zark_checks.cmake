# Checking builds, each in a build directory of its own:
#   VELZARK_FUZZ  libFuzzer targets for every parser (tests/fuzz), with
#                 AddressSanitizer and UBSan; needs clang.
#   VELZARK_TSAN  ThreadSanitizer over the whole tree (gcc or clang), for the
#                 unit tests and the integration tests that run the daemon.
# VELZARK_SANITIZE (ASan and UBSan without the fuzzer) is set up beside them
# in the top-level CMakeLists.txt; at most one of the three at a time.
#   VELZARK_THREAD_SAFETY  clang's thread-safety analysis of the locking
#                 annotations (lib/libzark/vlck.h), every finding an error;
#                 combines with any of the above.
option(VELZARK_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(VELZARK_TSAN "Build with ThreadSanitizer" OFF)
option(VELZARK_THREAD_SAFETY "Check the locking annotations, findings fail the build (clang only)" OFF)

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

if(VELZARK_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
      "VELZARK_THREAD_SAFETY needs clang: configure a fresh build directory with "
      "CC=clang-14 CXX=clang++-14")
  endif()
  # C++ only: lwIP and the other C sources carry no annotations. The beta
  # part checks the lock order written with ACQUIRED_BEFORE/ACQUIRED_AFTER.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety-beta>
                      $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>
                      $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety-beta>)
endif()
