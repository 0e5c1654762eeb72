/*
 * api_hosts: the built-in hosts and the browser pages of the account site.
 * Thread: any (pure code).
 */
#include "api_hosts.h"

#include "zark_build.h"

namespace vel::ui {

// Builds the base addresses from the build settings and joins browser page addresses onto the
// account site by plain concatenation. No slash is added, removed or escaped, so each path starts
// with its own and a base must end without one.
api_hosts default_api_hosts() {
  return {std::string("https://") + ZARK_ACCOUNT_SITE, std::string("https://") + ZARK_SIGNAL_SERVER,
          std::string("https://") + ZARK_REPORT_SERVER};
}

std::string account_page_url(const api_hosts &hosts, account_page page) {
  // Stays empty for a value outside the enumerators, which yields the bare site address. Without a
  // default case, compilers that check enum switches can point out an enumerator left out here.
  const char *path = "";
  switch (page) {
    case account_page::signup:
      path = "/signup";
      break;
    case account_page::find_pwd:
      path = "/find_pwd";
      break;
    case account_page::edit_profile:
      path = "/admin/user/modify";
      break;
    case account_page::buy_credits:
      path = "/admin/credits/buy";
      break;
    case account_page::buy_history:
      path = "/admin/credits/history";
      break;
    case account_page::data_plan:
      path = "/admin/user/dataplan/modify";
      break;
    case account_page::my_topics:
      path = "/forums/iwrote";
      break;
  }
  return hosts.account_site + path;
}

// Forum 3 and topic 42 give the account site followed by /forums/3/topics/42.
std::string topic_page_url(const api_hosts &hosts, int64_t forum_id, int64_t topic_id) {
  return hosts.account_site + "/forums/" + std::to_string(forum_id) + "/topics/" +
         std::to_string(topic_id);
}

}  // namespace vel::ui
