/*
 * Form-encoded bodies of the development endpoints. Pure; any thread.
 */
#include "form_body.h"

#include <algorithm>

namespace vel {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: "a%20b+c" becomes "a b c". On a bad escape *out holds the part decoded so far and must
// not be used.
bool decode(const std::string &text, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      // Both digits must lie within the text, so "%4" at its end fails. A bad first digit makes lo
      // negative as well, which is why testing lo is enough.
      int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
      int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

}  // namespace

// Splits at '&' and '=' before decoding, so an escaped %26 or %3D stays part of a value. An empty
// body is valid and has no fields, but "a=1&" fails because its second field is empty.
int parse_form(const std::string &body, form_fields *fields, std::string *error) {
  fields->clear();
  if (body.empty()) return 0;
  std::size_t start = 0;
  for (std::size_t n = 1;; n++) {
    std::size_t end = body.find('&', start);
    // Without a further '&', end is npos, and as a length that takes the rest of the body.
    std::string pair = body.substr(start, end == std::string::npos ? end : end - start);
    std::size_t eq = pair.find('=');
    std::string name, value;
    // A name is required, a value is not: "x=" gives an empty value, "=x" is refused.
    if (eq == std::string::npos || eq == 0) {
      *error = "form field " + std::to_string(n) + " is not NAME=VALUE";
      return -1;
    }
    if (!decode(pair.substr(0, eq), &name) || !decode(pair.substr(eq + 1), &value)) {
      *error = "form field " + std::to_string(n) + " has a bad %-escape";
      return -1;
    }
    fields->emplace_back(std::move(name), std::move(value));
    if (end == std::string::npos) return 0;
    start = end + 1;
  }
}

// Each name must occur exactly once. Fields not in names are ignored, which lets a form carry
// optional ones such as autologin.
int take_form_fields(const form_fields &fields, const std::vector<std::string> &names,
                     std::vector<std::string> *values, std::string *error) {
  values->clear();
  for (const std::string &name : names) {
    auto named = [&name](const auto &f) { return f.first == name; };
    auto count = std::count_if(fields.begin(), fields.end(), named);
    if (count != 1) {
      *error = count == 0 ? "form field \"" + name + "\" is missing"
                          : "form field \"" + name + "\" is given more than once";
      return -1;
    }
    values->push_back(std::find_if(fields.begin(), fields.end(), named)->second);
  }
  return 0;
}

// Takes the first of several fields with this name. The caller cannot tell a missing field from an
// empty one.
std::string form_field_or_empty(const form_fields &fields, const std::string &name) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&name](const auto &f) { return f.first == name; });
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace vel
