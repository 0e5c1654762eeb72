# ---- ICE adapter (zark_ice): libnice -------------------------------------------
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
target_link_libraries(velzark_core PRIVATE PkgConfig::NICE)
# ---- end of ICE adapter ---------------------------------------------------------

# ---- TCP/IP stack (zark_lwip): lwIP built from third_party/lwip -----------------
include(${CMAKE_CURRENT_SOURCE_DIR}/lwip.cmake)
# ---- end of TCP/IP stack ---------------------------------------------------------
