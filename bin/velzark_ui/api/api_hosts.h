/*
 * api_hosts: where the web calls go and which browser pages the screens open.
 * The three hosts are build settings; tests pass base addresses of their own.
 */
#ifndef VELZARK_UI_API_HOSTS_H
#define VELZARK_UI_API_HOSTS_H

#include <cstdint>
#include <string>

namespace vel::ui {

// Base addresses with scheme and no trailing slash ("https://host:443").
struct api_hosts {
  std::string account_site;
  std::string signal_server;
  std::string report_server;
};

// The hosts built into the program, all over HTTPS.
api_hosts default_api_hosts();

// Pages of the account web site opened in the user's browser. Every one goes
// over HTTPS: the data-plan and own-topics pages carry the signed-in session
// as much as the others.
enum class account_page {
  signup,        // login screen, "Sign Up"
  find_pwd,      // login screen, "Forgot Password"
  edit_profile,  // drawer, "Edit Profile"
  buy_credits,   // drawer, "Buy Credits"
  buy_history,   // drawer, "Buy History"
  data_plan,     // drawer, "Data Plan"
  my_topics,     // problem report screen, "Check my topics"
};

std::string account_page_url(const api_hosts &hosts, account_page page);
// The forum topic that the report server opened for a problem report.
std::string topic_page_url(const api_hosts &hosts, int64_t forum_id, int64_t topic_id);

}  // namespace vel::ui

#endif
