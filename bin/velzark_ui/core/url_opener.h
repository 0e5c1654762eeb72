/*
 * url_opener: hands a web address to the user's browser (GIO default handler
 * for the scheme). open_page logs "Could not launch " and the address when the
 * opener fails, and tells the caller, which then skips what would follow
 * (closing the drawer).
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_URL_OPENER_H
#define VELZARK_UI_URL_OPENER_H

#include <string>

namespace vel::ui {

class url_opener {
 public:
  virtual ~url_opener() = default;
  virtual bool open(const std::string &url) = 0;
};

class gio_url_opener : public url_opener {
 public:
  bool open(const std::string &url) override;
};

bool open_page(url_opener &opener, const std::string &url);

}  // namespace vel::ui

#endif
