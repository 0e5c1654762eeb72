# Extra test executables, included by tests/CMakeLists.txt. One block each.

# --- velzark_signal: reference signalling server (tests/tools) --------------
if(TARGET velzark_signal_core)
  file(GLOB VELZARK_SIGNAL_TEST_SOURCES CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tools/*_test.cc)
  if(VELZARK_SIGNAL_TEST_SOURCES)
    add_executable(velzark_signal_tests ${VELZARK_SIGNAL_TEST_SOURCES})
    target_link_libraries(velzark_signal_tests PRIVATE velzark_signal_core
                          GTest::gtest GTest::gtest_main)
    gtest_discover_tests(velzark_signal_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endif()
# --- end of velzark_signal --------------------------------------------------

# --- libzark.so: the UI control library (tests/velzark_ui/cc) ---------------
# The tests link the shared library itself, as its users do; the export test
# reads the built file.
if(TARGET libzark)
  zark_unit_tests(libzark_so_tests velzark_ui/cc libzark)
  target_compile_definitions(libzark_so_tests PRIVATE
    ZARK_LIBZARK_PATH="$<TARGET_FILE:libzark>")
endif()
# --- end of libzark.so --------------------------------------------------------

# --- velzarkctl: the command-line control (tests/velzarkctl) -----------------
if(TARGET velzarkctl_core)
  zark_unit_tests(velzarkctl_tests velzarkctl velzarkctl_core)
endif()
# --- end of velzarkctl --------------------------------------------------------

# --- velzark_ui windows: the shell's parts that need no display -------------
# Only the two files under test are compiled in, not the whole window code.
if(TARGET velzark_ui_windows)
  zark_unit_tests(velzark_ui_shell_tests velzark_ui_shell zark_common PkgConfig::VELZARK_UI_GTK)
  set(velzark_ui_shell_dir ${CMAKE_SOURCE_DIR}/bin/velzark_ui/linux)
  target_sources(velzark_ui_shell_tests PRIVATE ${velzark_ui_shell_dir}/ui_shell_instance.cc
                 ${velzark_ui_shell_dir}/ui_shell_titlebar.cc)
  target_include_directories(velzark_ui_shell_tests PRIVATE ${velzark_ui_shell_dir})
endif()
# --- end of velzark_ui windows ----------------------------------------------
