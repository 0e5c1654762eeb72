/*
 * Development accounts and sign-in tokens (threads: see the header).
 */
#include "dev_accounts.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace vel {

namespace {

// Same length first, then a comparison whose time does not depend on
// where the texts differ.
bool same_secret(const std::string &a, const std::string &b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool parse_number(const std::string &text, double *out) {
  char *end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole word must be a number, so "5x" fails. Written as a negated range so that NaN, which
  // strtod accepts and which fails every comparison, is refused along with infinity and negative
  // values.
  if (text.empty() || *end != '\0' || !(value >= 0 && value < 1e12)) return false;
  *out = value;
  return true;
}

}  // namespace

int parse_dev_accounts(const std::string &text, std::vector<dev_account> *accounts,
                       std::string *error) {
  // Handed to *accounts only at the end, so the caller's list is unchanged on any error.
  std::vector<dev_account> out;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); number++) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Only the first word is tested for '#'; further along a line it is ordinary text.
    if (w.empty() || w[0][0] == '#') continue;
    std::string where = "line " + std::to_string(number) + ": ";
    if (w.size() < 2 || w.size() > 5) {
      *error = where + "expected USER PASSWORD [CREDITS [CURRENCY [V4_USER]]]";
      return -1;
    }
    dev_account a;
    a.username = w[0];
    a.password = w[1];
    double v4 = 0;
    // The cast drops the fraction, so 2.5 becomes 2, differs from itself and is refused. Credits
    // may have a fraction.
    if ((w.size() > 2 && !parse_number(w[2], &a.credits)) ||
        (w.size() > 4 && (!parse_number(w[4], &v4) || v4 != static_cast<long>(v4)))) {
      *error = where + "credits and V4_USER must be numbers, V4_USER a whole one";
      return -1;
    }
    if (w.size() > 3) a.currency = w[3];
    a.v4_user = static_cast<long>(v4);
    // sign_in() takes the first account of a name, so a second one could never be reached.
    if (std::any_of(out.begin(), out.end(),
                    [&](const dev_account &b) { return b.username == a.username; })) {
      *error = where + "user " + a.username + " is listed twice";
      return -1;
    }
    out.push_back(std::move(a));
  }
  if (out.empty()) {
    *error = "no account is listed";
    return -1;
  }
  *accounts = std::move(out);
  return 0;
}

dev_accounts::dev_accounts(std::vector<dev_account> accounts,
                           std::function<std::string()> new_token)
    : m_accounts(std::move(accounts)), m_new_token(std::move(new_token)) {}

// A password sign-in has to come first: it makes the user's token, and autologin is refused until
// then. Later password sign-ins return the same token.
sign_in_status dev_accounts::sign_in(const std::string &username, const std::string &secret,
                                     bool autologin, dev_account *account, std::string *token) {
  // Searched without the lock, since m_accounts is const and does not change after construction.
  auto it = std::find_if(m_accounts.begin(), m_accounts.end(),
                         [&](const dev_account &a) { return a.username == username; });
  if (it == m_accounts.end()) return sign_in_status::refused;
  // Held from the search for a token to its insertion, so two first sign-ins of one user at the
  // same time cannot make two tokens.
  vlck_guard lock(m_mutex);
  auto issued = m_tokens.find(username);
  if (autologin) {
    if (issued == m_tokens.end() || !same_secret(secret, issued->second))
      return sign_in_status::refused;
  } else {
    if (!same_secret(secret, it->password)) return sign_in_status::refused;
    if (issued == m_tokens.end()) {
      std::string fresh = m_new_token();
      // Nothing is stored on failure, so the next password sign-in asks for a token again.
      if (fresh.empty()) return sign_in_status::no_token;
      issued = m_tokens.emplace(username, std::move(fresh)).first;
    }
  }
  *account = *it;
  *token = issued->second;
  return sign_in_status::ok;
}

}  // namespace vel
