/*
 * http_soup: http_client over libsoup 3 on the thread-default GLib main
 * context. TLS goes through glib-networking with the system trust store.
 * Thread: the UI thread (the one running the main context) only.
 * Requests still in flight when the client goes are cancelled and their
 * completions are not called.
 */
#ifndef VELZARK_UI_HTTP_SOUP_H
#define VELZARK_UI_HTTP_SOUP_H

#include <memory>

#include "http_client.h"

namespace vel::ui {

class http_soup : public http_client {
 public:
  http_soup();
  ~http_soup() override;
  http_soup(const http_soup &) = delete;
  http_soup &operator=(const http_soup &) = delete;

  void get(const std::string &url, http_done done) override;
  void post_form(const std::string &url, const form_fields &fields, http_done done) override;

 private:
  struct impl;
  std::unique_ptr<impl> m_impl;
};

}  // namespace vel::ui

#endif
