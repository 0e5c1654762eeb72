/*
 * Form-encoded request bodies ("application/x-www-form-urlencoded") of the
 * development endpoints: NAME=VALUE pairs joined by "&", with "+" for a
 * blank and %XX escapes. Pure; any thread.
 */
#ifndef VELZARK_SIGNAL_FORM_BODY_H
#define VELZARK_SIGNAL_FORM_BODY_H

#include <string>
#include <utility>
#include <vector>

namespace vel {

using form_fields = std::vector<std::pair<std::string, std::string>>;

// Decodes every field in order. Returns 0, or -1 with *error naming the
// fault (a bad escape, a field without "=", an empty name).
int parse_form(const std::string &body, form_fields *fields, std::string *error);

// Takes the named fields, each required exactly once (others are ignored).
// Returns 0 with values in the order of names, or -1 with *error.
int take_form_fields(const form_fields &fields, const std::vector<std::string> &names,
                     std::vector<std::string> *values, std::string *error);

// The value of an optional field, or the empty text.
std::string form_field_or_empty(const form_fields &fields, const std::string &name);

}  // namespace vel

#endif
