/*
 * ui_screen_pages: one factory per screen, so that screens can open each
 * other without seeing each other's classes.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_SCREEN_PAGES_H
#define VELZARK_UI_SCREEN_PAGES_H

#include <gtkmm/image.h>

#include <memory>

#include "ui_screen_page.h"

namespace vel::ui {

std::unique_ptr<page> make_logo_page(screen_context &ctx);      // start, automatic sign-in
std::unique_ptr<page> make_login_page(screen_context &ctx);     // sign-in form
std::unique_ptr<page> make_main_page(screen_context &ctx);      // connection, drawer
std::unique_ptr<page> make_country_page(screen_context &ctx);   // exit country
std::unique_ptr<page> make_settings_page(screen_context &ctx);  // language, report, version
std::unique_ptr<page> make_language_page(screen_context &ctx);
std::unique_ptr<page> make_report_page(screen_context &ctx);

// The logo image of the start and login screens.
void load_logo(Gtk::Image &image);

}  // namespace vel::ui

#endif
