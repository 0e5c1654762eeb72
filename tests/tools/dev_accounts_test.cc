// Development accounts: the file's lines, and sign-in with a password or
// with the token of an earlier sign-in.
#include "dev_accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel {
namespace {

// Checks the reading of account lines by parse_dev_accounts and, separately, the sign-in rules of
// dev_accounts. The DevSignIn fixture supplies the token generator and owns the state behind it,
// so a test can make it fail and can tell from the number in a token how often one was issued. A
// password sign-in yields a token, which a later autologin sign-in presents in place of the
// password.
TEST(DevAccounts, FileLinesGiveAccountsWithDefaults) {
  std::vector<dev_account> accounts;
  std::string error;
  ASSERT_EQ(parse_dev_accounts("# development accounts\n\n"
                               "dev devpass\n"
                               "  rich  pw2  12.5  EUR  3  \n",
                               &accounts, &error),
            0)
      << error;
  // Checked before the indexing below. The first account line has only a name and a password, so
  // its other members show the defaults.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].username, "dev");
  EXPECT_EQ(accounts[0].password, "devpass");
  EXPECT_EQ(accounts[0].credits, 0.0);
  EXPECT_EQ(accounts[0].currency, "USD");
  EXPECT_EQ(accounts[0].v4_user, 0);
  EXPECT_EQ(accounts[1].username, "rich");
  EXPECT_EQ(accounts[1].credits, 12.5);
  EXPECT_EQ(accounts[1].currency, "EUR");
  EXPECT_EQ(accounts[1].v4_user, 3);
}

TEST(DevAccounts, BadFilesAreRefusedWithoutShowingPasswords) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"", "no account is listed"},
      {"# only a comment\n", "no account is listed"},
      {"lonely\n", "line 1: expected USER PASSWORD"},
      {"a b 1 USD 2 extra\n", "line 1: expected USER PASSWORD"},
      {"a secretpw lots\n", "line 1: credits and V4_USER must be numbers"},
      {"a secretpw -1\n", "line 1: credits and V4_USER must be numbers"},
      {"a secretpw 1 USD 1.5\n", "line 1: credits and V4_USER must be numbers"},
      {"a secretpw\n\na otherpw\n", "line 3: user a is listed twice"},
  };
  for (const auto &[text, reason] : cases) {
    std::vector<dev_account> accounts;
    std::string error;
    EXPECT_EQ(parse_dev_accounts(text, &accounts, &error), -1) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
    // The password stands on the refused line itself, so a message that quoted the line would
    // reveal it.
    EXPECT_EQ(error.find("secretpw"), std::string::npos) << error;
    EXPECT_EQ(error.find("otherpw"), std::string::npos) << error;
  }
}

class DevSignIn : public ::testing::Test {
 protected:
  DevSignIn()
      : accounts({{"dev", "devpass", 1.5, "USD", 2}, {"other", "pw", 0, "USD", 0}}, [this] {
          // Reads the members at each call, so a test can change next_token later. An empty one
          // gives no token and uses up no number; otherwise the results are tok-1, tok-2 and so
          // on.
          return next_token.empty() ? std::string() : next_token + "-" + std::to_string(++issued);
        }) {}
  sign_in_status sign_in(const std::string &user, const std::string &secret, bool autologin) {
    // Cleared first, so a token found afterwards comes from this call and not from an earlier one.
    token.clear();
    return accounts.sign_in(user, secret, autologin, &account, &token);
  }
  // This and the counter are declared before accounts, so they are initialized before the object
  // whose generator uses them.
  std::string next_token = "tok";
  int issued = 0;
  dev_accounts accounts;
  dev_account account;
  std::string token;
};

TEST_F(DevSignIn, PasswordThenTokenSignInTheSameAccount) {
  ASSERT_EQ(sign_in("dev", "devpass", false), sign_in_status::ok);
  EXPECT_EQ(account.username, "dev");
  EXPECT_EQ(account.credits, 1.5);
  EXPECT_EQ(token, "tok-1");
  // A second sign-in keeps the token, so another device's stays valid.
  ASSERT_EQ(sign_in("dev", "devpass", false), sign_in_status::ok);
  // Another call of the generator would have given tok-2.
  EXPECT_EQ(token, "tok-1");
  ASSERT_EQ(sign_in("dev", "tok-1", true), sign_in_status::ok);
  EXPECT_EQ(token, "tok-1");
}

TEST_F(DevSignIn, WrongSecretsAreRefused) {
  ASSERT_EQ(sign_in("dev", "devpass", false), sign_in_status::ok);
  struct refused_case {
    const char *user, *secret;
    bool autologin;
  };
  // In the last case the secret is empty and so is the user's token state; the two must not count
  // as a match.
  const std::vector<refused_case> cases = {
      {"dev", "devpas", false},    // a prefix of the password
      {"dev", "devpass ", false},  // the password and more
      {"dev", "", false},         {"nobody", "devpass", false},
      {"dev", "devpass", true},  // the password is not a token
      {"other", "tok-1", true},  // another user's token
      {"other", "", true},       // no token issued yet
  };
  for (const refused_case &c : cases) {
    EXPECT_EQ(sign_in(c.user, c.secret, c.autologin), sign_in_status::refused)
        << c.user << " " << c.secret << " " << c.autologin;
    EXPECT_EQ(token, "");
  }
}

TEST_F(DevSignIn, NoTokenNoSignIn) {
  // The password is right, but the generator now returns an empty string. The failure leaves
  // nothing behind: once tokens are available, the same sign-in succeeds.
  next_token.clear();
  EXPECT_EQ(sign_in("dev", "devpass", false), sign_in_status::no_token);
  next_token = "tok";
  EXPECT_EQ(sign_in("dev", "devpass", false), sign_in_status::ok);
}

}  // namespace
}  // namespace vel
