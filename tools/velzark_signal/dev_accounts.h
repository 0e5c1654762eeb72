/*
 * Development accounts of the reference server's sign-in endpoint: user
 * names, passwords and the account values that the desktop program shows,
 * read from a file named on the command line (none is built in), and the
 * sign-in tokens handed out while the server runs. For development and
 * tests only: passwords are kept as given.
 *
 * Threads: parsed on the main thread at start-up; sign_in() runs on any
 * HTTP worker (m_mutex guards the tokens).
 */
#ifndef VELZARK_SIGNAL_DEV_ACCOUNTS_H
#define VELZARK_SIGNAL_DEV_ACCOUNTS_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vlck.h"

namespace vel {

struct dev_account {
  std::string username;
  std::string password;
  double credits = 0;
  std::string currency = "USD";
  long v4_user = 0;  // selects the data-plan text of the desktop program
};

// Lines "USER PASSWORD [CREDITS [CURRENCY [V4_USER]]]" separated by blanks;
// blank lines and lines starting with "#" are skipped. Returns 0, or -1
// with *error naming the line (never showing a password).
int parse_dev_accounts(const std::string &text, std::vector<dev_account> *accounts,
                       std::string *error);

enum class sign_in_status { ok, refused, no_token };

class dev_accounts {
 public:
  // new_token: a fresh unguessable text, or the empty text on failure.
  dev_accounts(std::vector<dev_account> accounts, std::function<std::string()> new_token);
  dev_accounts(const dev_accounts &) = delete;
  dev_accounts &operator=(const dev_accounts &) = delete;

  // secret: the account's password, or with autologin the token of an
  // earlier sign-in. ok: *account and *token are filled; the token stays
  // the same for the user while the server runs.
  sign_in_status sign_in(const std::string &username, const std::string &secret, bool autologin,
                         dev_account *account, std::string *token);

  std::size_t size() const { return m_accounts.size(); }

 private:
  const std::vector<dev_account> m_accounts;
  const std::function<std::string()> m_new_token;
  vlck_mutex m_mutex;
  std::map<std::string, std::string> m_tokens GUARDED_BY(m_mutex);  // by user name
};

}  // namespace vel

#endif
