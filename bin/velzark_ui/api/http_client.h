/*
 * http_client: the narrow HTTP boundary of the screens' web calls. The real
 * one (http_soup) runs on the GLib main loop; tests put their own in its place
 * or point the real one at a server on the loopback address.
 * Thread: the UI thread only; completions arrive on it too.
 */
#ifndef VELZARK_UI_HTTP_CLIENT_H
#define VELZARK_UI_HTTP_CLIENT_H

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::ui {

// Form fields in the order they are sent.
using form_fields = std::vector<std::pair<std::string, std::string>>;

struct http_reply {
  bool ok = false;    // false: no reply at all (network, TLS, bad address)
  std::string error;  // why, when !ok
  int status = 0;     // HTTP status code when ok
  std::string body;   // body decoded to UTF-8 with the reply's character set
};

using http_done = std::function<void(http_reply)>;

class http_client {
 public:
  virtual ~http_client() = default;
  // Each request uses a connection of its own; done runs exactly once.
  virtual void get(const std::string &url, http_done done) = 0;
  virtual void post_form(const std::string &url, const form_fields &fields, http_done done) = 0;
};

// "application/x-www-form-urlencoded" body, UTF-8, fields in the given order.
std::string form_encode(const form_fields &fields);

// Decodes a reply body to UTF-8 by the charset that content_type names;
// Latin-1 when it names none or one that the system cannot convert.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace vel::ui

#endif
