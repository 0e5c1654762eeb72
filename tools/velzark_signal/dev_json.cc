/*
 * JSON replies of the development endpoints. Pure; any thread.
 */
#include "dev_json.h"

#include <nlohmann/json.hpp>

namespace vel {

namespace {

using json = nlohmann::json;

std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string signin_reply(const dev_account &account, const std::string &token,
                         std::int64_t created) {
  // Keys the desktop program decodes but does not use get plain values, so
  // that a decoder expecting every key finds one of the right kind.
  json conf = {{"velmoor.fullvpn_sid", 0}, {"velmoor.fullvpn_vid", 0},  {"velmoor.fullvpn_xp", 0},
               {"velmoor.mtu", 1400},      {"velmoor.protomethod", ""}, {"velrift.compatv1", 0},
               {"velrift.rttmethod", ""}};
  json voucher = {{"auto_refresh", 0}, {"expire", ""}, {"expire_insecs", 0}, {"plan_type", 0}};
  json user = {{"activated", 1},
               {"alias_uid", 0},
               {"api_key", ""},
               {"conf", conf},
               {"items", json::array()},
               {"jwt", ""},
               {"lang", "en"},
               {"pay_credits", account.credits},
               {"pay_currency", account.currency},
               {"pay_exchange_rateto", 1.0},
               {"pay_lasttime", ""},
               {"token", token},
               {"username", account.username},
               {"v4_user", account.v4_user},
               {"v4_user_changable", ""},
               {"voucher", voucher}};
  return dump({{"status", 200}, {"created", created}, {"error", ""}, {"user", user}});
}

std::string signin_refusal(int status, const std::string &error) {
  return dump({{"status", status}, {"error", error}});
}

std::string report_reply(long forum_id, long topic_id) {
  return dump({{"status", 200}, {"msg", ""}, {"forum_id", forum_id}, {"topic_id", topic_id}});
}

std::string report_refusal(int status, const std::string &msg) {
  return dump({{"status", status}, {"msg", msg}});
}

}  // namespace vel
