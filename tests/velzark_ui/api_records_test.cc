// Decoding of the web replies into records: kinds, absence and failure.
#include "api_records.h"

#include <gtest/gtest.h>

namespace vel::ui {
namespace {

// One reply holds scalars, a nested object, a list of objects and an object of unknown name, so a
// single decode runs through each depth. The "unknown" member must be passed over without failing
// the reply.
TEST(api_records, SigninDecodesEveryLevel) {
  std::string err;
  auto r = decode_api_signin(R"({
    "status": 200, "created": 1700000000, "error": null,
    "user": {"username": "mina", "token": "t0k", "pay_credits": 5, "pay_currency": "USD",
             "v4_user": 0, "alias_uid": 7.9, "api_key": 1234,
             "conf": {"velmoor.mtu": 1000, "velrift.rttmethod": "ping"},
             "items": [{"iid": 3, "name": "Plan", "price": 10}],
             "voucher": {"plan_type": 2, "expire": "2026-01-01"},
             "unknown": {"deep": [1, 2]}}})",
                             &err);
  // The lines below dereference r, so a failed decode has to end the test here; err then shows the
  // decoder's reason.
  ASSERT_TRUE(r) << err;
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->created, 1700000000);
  // The reply does contain "error", but as null, which counts the same as leaving the member out.
  EXPECT_FALSE(r->error);
  ASSERT_TRUE(r->user);
  const auto &u = *r->user;
  EXPECT_EQ(u.username, "mina");
  EXPECT_EQ(u.token, "t0k");
  EXPECT_EQ(u.pay_credits, 5.0);  // an integer read as a real
  EXPECT_EQ(u.v4_user, 0);
  EXPECT_EQ(u.alias_uid, 7);     // fraction cut off
  EXPECT_EQ(u.api_key, "1234");  // a number's text form
  // The dotted keys "velmoor.mtu" and "velrift.rttmethod" fill the fields mtu and rttmethod.
  ASSERT_TRUE(u.conf);
  EXPECT_EQ(u.conf->mtu, 1000);
  EXPECT_EQ(u.conf->rttmethod, "ping");
  ASSERT_TRUE(u.items);
  ASSERT_EQ(u.items->size(), 1u);
  EXPECT_EQ((*u.items)[0].price, 10);
  EXPECT_EQ(u.voucher->plan_type, 2);
  EXPECT_FALSE(u.jwt);
}

struct failing_case {
  const char *name;
  const char *json;
};

// A wrong kind at any depth rejects the whole reply, even beside a good status of 200, so a caller
// never gets a half-filled record. The leniency is one-way: the number 1234 is taken for the text
// api_key, but the text "200" is not taken for the number status.
TEST(api_records, SigninOfAWrongKindFailsWhole) {
  // In the "huge integer" row, 1e300 is a valid JSON number that a double can hold but no 64-bit
  // integer can, so it must fail rather than be cut to fit.
  const failing_case cases[] = {
      {"credits as text", R"({"status": 200, "user": {"pay_credits": "5"}})"},
      {"status as text", R"({"status": "200"})"},
      {"status as boolean", R"({"status": true})"},
      {"user as list", R"({"status": 200, "user": []})"},
      {"items not a list", R"({"user": {"items": {"iid": 1}}})"},
      {"item not an object", R"({"user": {"items": [3]}})"},
      {"nested conf member", R"({"user": {"conf": {"velmoor.mtu": "1000"}}})"},
      {"text member as object", R"({"error": {"a": 1}})"},
      {"huge integer", R"({"status": 1e300})"},
      {"not JSON", "<html>502 Bad Gateway</html>"},
      {"not an object", "[200]"},
      {"empty body", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh err for each case proves that the message came from this call and not from an
    // earlier one.
    std::string err;
    EXPECT_FALSE(decode_api_signin(c.json, &err));
    EXPECT_FALSE(err.empty());
  }
}

// Decoding and success are separate: a 401 reply decodes into a full record, and only succeeded()
// tells that the sign-in was refused. With no status at all, succeeded() is false too.
TEST(api_records, SigninWithoutUserOrStatus) {
  std::string err;
  auto r = decode_api_signin(R"({"status": 401, "error": "Wrong password."})", &err);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->succeeded());
  EXPECT_FALSE(r->user);
  EXPECT_EQ(r->error, "Wrong password.");
  auto empty = decode_api_signin("{}", &err);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->status);
  EXPECT_FALSE(empty->succeeded());
}

// Scalars in the list become text, so 5 gives "5" and true gives "true", and letter case is kept.
// A missing or null list leaves the field empty, while a bare string or a list inside the list
// fails the decode.
TEST(api_records, CountryListTakesEachElementsTextForm) {
  std::string err;
  auto r = decode_api_country(R"({"country_codes": ["us", "KR", 5, true]})", &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->country_codes, (std::vector<std::string>{"us", "KR", "5", "true"}));
  auto none = decode_api_country("{}", &err);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->country_codes);
  auto nulled = decode_api_country(R"({"country_codes": null})", &err);
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->country_codes);
  EXPECT_FALSE(decode_api_country(R"({"country_codes": "KR"})", &err));
  EXPECT_FALSE(decode_api_country(R"({"country_codes": [["KR"]]})", &err));
}

// A refusal such as 429 still decodes, which is how its msg reaches the caller; a quoted topic_id
// fails.
TEST(api_records, ProblemReportReply) {
  std::string err;
  auto ok = decode_api_problem_report(R"({"status": 200, "forum_id": 4, "topic_id": 812})", &err);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded());
  EXPECT_EQ(ok->forum_id, 4);
  EXPECT_EQ(ok->topic_id, 812);
  auto refused = decode_api_problem_report(R"({"status": 429, "msg": "Too many reports."})", &err);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->succeeded());
  EXPECT_EQ(refused->msg, "Too many reports.");
  EXPECT_FALSE(decode_api_problem_report(R"({"topic_id": "812"})", &err));
}

}  // namespace
}  // namespace vel::ui
