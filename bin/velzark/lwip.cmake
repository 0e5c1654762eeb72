# The exit node's user-space TCP/IP stack: lwIP 2.1.3 from Debian's source
# package (with its Unix port), patched with our stack extensions by
# scripts/setup.d/lwip.sh, built as a static library with our lwipopts.h and
# linked into velzark_stack. Also builds the TUN harness that the stack's
# integration test drives.

set(VELZARK_LWIP_DIR ${CMAKE_SOURCE_DIR}/third_party/lwip CACHE PATH
    "lwIP source tree (fetched and patched by scripts/setup.d/lwip.sh)")
if(NOT EXISTS ${VELZARK_LWIP_DIR}/src/core/tcp_in.c
   OR NOT EXISTS ${VELZARK_LWIP_DIR}/port/sys_arch.c)
  message(FATAL_ERROR "lwIP sources missing in ${VELZARK_LWIP_DIR}: run scripts/setup")
endif()
if(NOT EXISTS ${VELZARK_LWIP_DIR}/.velzark-patched)
  message(FATAL_ERROR "lwIP sources in ${VELZARK_LWIP_DIR} lack our extensions: run scripts/setup")
endif()
# The stamp holds the sha256 of the patch the tree was made with: a tree made
# with an older patch (fixes of ours missing) must not build quietly. A
# changed patch configures again.
set(VELZARK_LWIP_PATCH ${CMAKE_CURRENT_SOURCE_DIR}/lwip-extensions.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VELZARK_LWIP_PATCH} ${VELZARK_LWIP_DIR}/.velzark-patched)
file(SHA256 ${VELZARK_LWIP_PATCH} velzark_lwip_patch_sum)
file(READ ${VELZARK_LWIP_DIR}/.velzark-patched velzark_lwip_stamp)
string(STRIP "${velzark_lwip_stamp}" velzark_lwip_stamp)
if(NOT velzark_lwip_stamp STREQUAL velzark_lwip_patch_sum)
  message(FATAL_ERROR
    "lwIP sources in ${VELZARK_LWIP_DIR} carry another version of our extensions: run scripts/setup")
endif()

# Core IPv4 and IPv6, the stack thread's API (tcpip.c), and the Unix port's
# threads, semaphores, mailboxes and clock. (The tree's own Filelists.cmake
# also sets up documentation targets, so the sources are listed here.)
file(GLOB VELZARK_LWIP_CORE_SOURCES
     ${VELZARK_LWIP_DIR}/src/core/*.c
     ${VELZARK_LWIP_DIR}/src/core/ipv4/*.c
     ${VELZARK_LWIP_DIR}/src/core/ipv6/*.c)
add_library(velzark_lwip STATIC
  ${VELZARK_LWIP_CORE_SOURCES}
  ${VELZARK_LWIP_DIR}/src/api/tcpip.c
  ${VELZARK_LWIP_DIR}/src/api/err.c
  ${VELZARK_LWIP_DIR}/port/sys_arch.c)
# Our lwipopts.h (and any arch header of ours) must win over the port's.
target_include_directories(velzark_lwip BEFORE PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/lwip_port
  ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(velzark_lwip PUBLIC
  ${VELZARK_LWIP_DIR}/src/include
  ${VELZARK_LWIP_DIR}/port/include)
target_link_libraries(velzark_lwip PUBLIC Threads::Threads)
# Third-party code: keep our warnings for our own files.
target_compile_options(velzark_lwip PRIVATE -w)

target_link_libraries(velzark_stack PUBLIC velzark_lwip)
# The stack's TCP input hook (zark_lwip_syn_admit, lwip_port/zark_lwip_hooks.h)
# lives in the glue: the two static libraries refer to each other, so the
# glue is linked again after the stack.
target_link_libraries(velzark_lwip INTERFACE velzark_stack)

# TUN harness: the stack glue between a TUN device and the kernel's own
# stack, for the integration tests (tests/integration/test_lwip_stack.sh).
add_executable(zark_tun_harness ${CMAKE_SOURCE_DIR}/tools/zark_tun_harness.cc)
target_link_libraries(zark_tun_harness PRIVATE velzark_stack zark_fake_peers)
