# The desktop program velzark_ui: the shell (single instance, window, tray) in
# linux/ and the screens in ui/, drawn with gtkmm on top of velzark_ui_core.
# Included by this folder's CMakeLists.txt.
pkg_check_modules(VELZARK_UI_GTK REQUIRED IMPORTED_TARGET GLOBAL gtkmm-3.0 ayatana-appindicator3-0.1)

add_library(velzark_ui_windows STATIC
  linux/ui_shell_app.cc linux/ui_shell_instance.cc linux/ui_shell_titlebar.cc
  linux/ui_shell_tray.cc
  ui/ui_screen_country.cc ui/ui_screen_login.cc ui/ui_screen_logo.cc ui/ui_screen_main.cc
  ui/ui_screen_page.cc ui/ui_screen_parts.cc ui/ui_screen_report.cc
  ui/ui_screen_settings.cc ui/ui_screen_snack.cc ui/ui_screen_view.cc)
target_include_directories(velzark_ui_windows PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/linux ${CMAKE_CURRENT_SOURCE_DIR}/ui)
target_link_libraries(velzark_ui_windows PUBLIC velzark_ui_core PkgConfig::VELZARK_UI_GTK)

add_executable(velzark_ui ${CMAKE_CURRENT_SOURCE_DIR}/linux/ui_shell_main.cc)
target_link_libraries(velzark_ui PRIVATE velzark_ui_windows)

# Icon and logo: PNGs drawn from our SVG at build time into <build>/data, the
# layout of the install's data folder (tests copy it into theirs).
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(VELZARK_UI_DATA_DIR ${CMAKE_BINARY_DIR}/data CACHE INTERNAL "Built data files of velzark_ui")
set(velzark_ui_svg ${CMAKE_CURRENT_SOURCE_DIR}/linux/data/velzark_logo.svg)
set(velzark_ui_images)
foreach(image favicon.png:64 logo.png:160)  # file name and size in pixels
  string(REPLACE ":" ";" image ${image})
  list(GET image 0 name)
  list(GET image 1 size)
  add_custom_command(
    OUTPUT ${VELZARK_UI_DATA_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELZARK_UI_DATA_DIR}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${VELZARK_UI_DATA_DIR}/${name} ${velzark_ui_svg}
    DEPENDS ${velzark_ui_svg}
    COMMENT "Drawing ${name}")
  list(APPEND velzark_ui_images ${VELZARK_UI_DATA_DIR}/${name})
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/linux/data/velzark_ui.desktop.in
               ${VELZARK_UI_DATA_DIR}/velzark_ui.desktop @ONLY)
add_custom_target(velzark_ui_images ALL DEPENDS ${velzark_ui_images})
add_dependencies(velzark_ui velzark_ui_images)

# The program finds libzark.so beside it once installed, and in the build
# tree's library folder before that.
set_target_properties(velzark_ui PROPERTIES BUILD_RPATH "\$ORIGIN/../lib" INSTALL_RPATH "\$ORIGIN")
install(FILES ${velzark_ui_images} ${VELZARK_UI_DATA_DIR}/velzark_ui.desktop
        DESTINATION ${VELZARK_ROOT}/data COMPONENT desktop)
install(FILES ${VELZARK_UI_DATA_DIR}/velzark_ui.desktop
        DESTINATION /usr/share/applications COMPONENT system)
