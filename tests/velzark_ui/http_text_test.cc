// Form encoding of requests and character-set decoding of replies.
#include <gtest/gtest.h>

#include "api_hosts.h"
#include "http_client.h"

namespace vel::ui {
namespace {

TEST(form_encoding, KeepsOrderAndEscapesAllButUnreservedBytes) {
  struct row {
    form_fields fields;
    const char *body;
  };
  // A space becomes +, so a real + must be sent as %2B to stay distinct, and & and = inside a
  // value are escaped so they cannot start another field. Escaping goes byte by byte: 한 is three
  // UTF-8 bytes and gives %ED%95%9C. An empty value keeps its key and equals sign.
  const row rows[] = {
      {{{"username", "mina"}, {"password", "pw"}}, "username=mina&password=pw"},
      {{{"autologin", "ON"}, {"username", "a b"}, {"password", ""}},
       "autologin=ON&username=a+b&password="},
      {{{"reason", "x&y=z+1%"}}, "reason=x%26y%3Dz%2B1%25"},
      {{{"logmsg", "l1\nl2\r"}}, "logmsg=l1%0Al2%0D"},
      {{{"u", "한"}}, "u=%ED%95%9C"},
      {{{"k", "*-._~/"}}, "k=*-._%7E%2F"},
      {{}, ""},
  };
  for (const auto &r : rows) EXPECT_EQ(form_encode(r.fields), r.body);
}

TEST(reply_text, DecodesByTheNamedCharsetElseLatin1) {
  struct row {
    const char *name;
    std::string body;
    const char *content_type;
    const char *text;
  };
  // The result is UTF-8 whatever came in: C7 D1 in EUC-KR gives 한. Without a named charset each
  // byte becomes one character, so C3 A9 turns into the two characters Ã© and not é.
  const row rows[] = {
      {"utf-8 named", "\xED\x95\x9C", "application/json; charset=utf-8", "한"},
      {"quoted and upper case", "\xED\x95\x9C", "application/json; Charset=\"UTF-8\"", "한"},
      {"euc-kr named", "\xC7\xD1", "text/html; charset=euc-kr", "한"},
      {"none named: Latin-1", "\xC3\xA9", "application/json", "Ã©"},
      {"no header: Latin-1", "\xE9", "", "é"},
      {"unknown charset: Latin-1", "\xE9", "text/plain; charset=x-nonsense", "é"},
      {"plain ASCII", R"({"status":200})", "application/json", R"({"status":200})"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decode_body_text(r.body, r.content_type), r.text);
  }
}

TEST(account_pages, EveryPageGoesOverHttps) {
  api_hosts hosts = default_api_hosts();
  for (auto page : {account_page::signup, account_page::find_pwd, account_page::edit_profile,
                    account_page::buy_credits, account_page::buy_history, account_page::data_plan,
                    account_page::my_topics}) {
    std::string url = account_page_url(hosts, page);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  }
  // Replacing the host makes the expected addresses independent of the defaults and shows that the
  // path is joined straight onto it.
  hosts.account_site = "https://acct.test";
  EXPECT_EQ(account_page_url(hosts, account_page::data_plan),
            "https://acct.test/admin/user/dataplan/modify");
  EXPECT_EQ(account_page_url(hosts, account_page::my_topics), "https://acct.test/forums/iwrote");
  EXPECT_EQ(topic_page_url(hosts, 4, 812), "https://acct.test/forums/4/topics/812");
}

}  // namespace
}  // namespace vel::ui
