// Form-encoded bodies of the development endpoints: decoding, and the
// clear refusals of malformed forms.
#include "form_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

// Checks the two steps by which a form body becomes values: parse_form splits and decodes it into
// name and value pairs, and take_form_fields then picks the required ones by name.
// form_field_or_empty is for optional fields and gives an empty string when there is none. The
// first two return 0, or -1 with a reason.
TEST(FormBody, DecodesFieldsInOrder) {
  struct good_case {
    const char *body;
    form_fields fields;
  };
  // An empty body is a valid form without fields. Only the first = separates, so a=1=2 gives the
  // value 1=2.
  const std::vector<good_case> cases = {
      {"", {}},
      {"username=dev&password=s3cret", {{"username", "dev"}, {"password", "s3cret"}}},
      {"reason=it+broke%21&logmsg=%3D%3D%3E+Username%3A+dev%0Aline",
       {{"reason", "it broke!"}, {"logmsg", "==> Username: dev\nline"}}},
      {"reason=&logmsg=x", {{"reason", ""}, {"logmsg", "x"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"name=%ed%95%9c", {{"name", "\xed\x95\x9c"}}},  // UTF-8 as sent
  };
  for (const good_case &c : cases) {
    form_fields fields;
    std::string error;
    ASSERT_EQ(parse_form(c.body, &fields, &error), 0) << c.body << ": " << error;
    EXPECT_EQ(fields, c.fields) << c.body;
  }
}

TEST(FormBody, MalformedFormsAreRefusedWithAReason) {
  // The empty piece between two & signs counts as field 2. A value may be empty, but a name may
  // not. An escape needs two hex digits, so %4 and % are refused.
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"username", "form field 1 is not NAME=VALUE"},
      {"username=a&&password=b", "form field 2 is not NAME=VALUE"},
      {"=value", "form field 1 is not NAME=VALUE"},
      {"a=%zz", "form field 1 has a bad %-escape"},
      {"a=b&c=%4", "form field 2 has a bad %-escape"},
      {"a=%", "form field 1 has a bad %-escape"},
  };
  for (const auto &[body, reason] : cases) {
    form_fields fields;
    std::string error;
    EXPECT_EQ(parse_form(body, &fields, &error), -1) << body;
    EXPECT_EQ(error, reason) << body;
  }
}

TEST(FormBody, TakesEachNamedFieldExactlyOnce) {
  form_fields fields = {{"autologin", "ON"}, {"username", "dev"}, {"password", "t"}};
  std::vector<std::string> values;
  std::string error;
  // Values come back in the order asked for, and a field not asked for, here autologin, is no
  // error.
  ASSERT_EQ(take_form_fields(fields, {"username", "password"}, &values, &error), 0);
  EXPECT_EQ(values, (std::vector<std::string>{"dev", "t"}));
  EXPECT_EQ(form_field_or_empty(fields, "autologin"), "ON");
  EXPECT_EQ(form_field_or_empty(fields, "absent"), "");

  EXPECT_EQ(take_form_fields(fields, {"username", "reason"}, &values, &error), -1);
  EXPECT_EQ(error, "form field \"reason\" is missing");
  // The list can hold a name twice; the repetition is refused only when that field is taken.
  fields.emplace_back("username", "other");
  EXPECT_EQ(take_form_fields(fields, {"username"}, &values, &error), -1);
  EXPECT_EQ(error, "form field \"username\" is given more than once");
}

}  // namespace
}  // namespace vel
