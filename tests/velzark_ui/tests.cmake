# The desktop program's core. Two stand-ins for the control library are built
# beside the tests: a whole one that records its calls, and one that lacks an
# entry point.
zark_unit_tests(velzark_ui_tests velzark_ui
  SOURCES api_records_test.cc api_zark_status_test.cc country_logic_test.cc http_text_test.cc
          libzark_test.cc main_page_logic_test.cc main_page_text_test.cc
          problem_report_logic_test.cc signin_logic_test.cc ui_i18n_test.cc ui_prefs_test.cc
          ui_timer_test.cc web_api_test.cc
  LIBS velzark_ui_core)
add_library(velzark_ui_fake_libzark MODULE ${CMAKE_CURRENT_SOURCE_DIR}/velzark_ui/fake_libzark.c)
add_library(velzark_ui_fake_libzark_partial MODULE
            ${CMAKE_CURRENT_SOURCE_DIR}/velzark_ui/fake_libzark.c)
target_compile_definitions(velzark_ui_fake_libzark_partial PRIVATE FAKE_LIBZARK_PARTIAL)
add_dependencies(velzark_ui_tests velzark_ui_fake_libzark velzark_ui_fake_libzark_partial)
target_compile_definitions(velzark_ui_tests PRIVATE
  VELZARK_UI_TEST_LOCALE_DIR="${VELZARK_UI_LOCALE_DIR}"
  VELZARK_UI_FAKE_LIBZARK="$<TARGET_FILE:velzark_ui_fake_libzark>"
  VELZARK_UI_FAKE_LIBZARK_PARTIAL="$<TARGET_FILE:velzark_ui_fake_libzark_partial>")
# The web calls are tested against a cpp-httplib server on the loopback address.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(velzark_ui_tests PRIVATE PkgConfig::CPP_HTTPLIB)
# The binding is also tried on the real control library.
add_dependencies(velzark_ui_tests libzark)
target_compile_definitions(velzark_ui_tests PRIVATE
  VELZARK_UI_REAL_LIBZARK="$<TARGET_FILE:libzark>")
