/*
 * http_text: the byte-level rules of the web calls: the form encoding of
 * request bodies and the character-set decoding of reply bodies.
 * Thread: any (pure code; g_convert keeps no state).
 */
#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include "http_client.h"

namespace vel::ui {
namespace {

// Unreserved bytes of the form encoding; a blank becomes '+', the rest %XX.
bool form_plain(unsigned char c) {
  return g_ascii_isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

void form_escape(std::string &out, const std::string &text) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (form_plain(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

// The charset parameter of a Content-Type value, without quotes; empty if none.
std::string charset_of(std::string_view content_type) {
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < content_type.size() && content_type[pos] == ' ') ++pos;
    std::string_view rest = content_type.substr(pos);
    if (rest.size() > 8 && g_ascii_strncasecmp(rest.data(), "charset=", 8) == 0) {
      std::string_view value = rest.substr(8, rest.find(';') - 8);
      while (!value.empty() && (value.back() == ' ' || value.back() == '"')) value.remove_suffix(1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

struct g_free_deleter {
  void operator()(gchar *p) const { g_free(p); }
};

std::optional<std::string> convert(std::string_view body, const char *from) {
  gsize written = 0;
  GError *error = nullptr;
  std::unique_ptr<gchar, g_free_deleter> out(g_convert(
      body.data(), static_cast<gssize>(body.size()), "UTF-8", from, nullptr, &written, &error));
  if (!out) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return std::string(out.get(), written);
}

}  // namespace

std::string form_encode(const form_fields &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    if (!out.empty()) out += '&';
    form_escape(out, name);
    out += '=';
    form_escape(out, value);
  }
  return out;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!charset.empty()) {
    if (auto text = convert(body, charset.c_str())) return *text;
  }
  return convert(body, "ISO-8859-1").value_or(std::string());
}

}  // namespace vel::ui
