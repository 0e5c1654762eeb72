/*
 * api_records: the reply records of the account web site, the country list
 * and the report server, and their decoding from JSON text. Pure code: no I/O.
 *
 * Decoding rules shared by every record: an absent or null key leaves the
 * member empty; integers take a JSON number cut to an integer; reals take any
 * JSON number; texts take a string as it is, a number or boolean as its text
 * form; nested objects and lists decode element by element. A value of a kind
 * that cannot be converted (a text where a number is expected) fails the whole
 * decoding. Unknown keys are ignored.
 */
#ifndef VELZARK_UI_API_RECORDS_H
#define VELZARK_UI_API_RECORDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::ui {

struct api_signin_user_conf {
  std::optional<int64_t> fullvpn_sid;      // "velmoor.fullvpn_sid"
  std::optional<int64_t> fullvpn_vid;      // "velmoor.fullvpn_vid"
  std::optional<int64_t> fullvpn_xp;       // "velmoor.fullvpn_xp"
  std::optional<int64_t> mtu;              // "velmoor.mtu"
  std::optional<std::string> protomethod;  // "velmoor.protomethod"
  std::optional<int64_t> compatv1;         // "velrift.compatv1"
  std::optional<std::string> rttmethod;    // "velrift.rttmethod"
};

struct api_signin_user_item {
  std::optional<int64_t> active;
  std::optional<std::string> currency;
  std::optional<std::string> icon_path;
  std::optional<int64_t> iid;
  std::optional<std::string> name;
  std::optional<int64_t> price;
  std::optional<int64_t> remain_days;
  std::optional<int64_t> remain_hours;
  std::optional<int64_t> tdiff;
};

struct api_signin_user_voucher {
  std::optional<int64_t> auto_refresh;
  std::optional<std::string> expire;
  std::optional<int64_t> expire_insecs;
  std::optional<int64_t> plan_type;
};

struct api_signin_user {
  std::optional<int64_t> activated;
  std::optional<int64_t> alias_uid;
  std::optional<std::string> api_key;
  std::optional<api_signin_user_conf> conf;
  std::optional<std::vector<api_signin_user_item>> items;
  std::optional<std::string> jwt;
  std::optional<std::string> lang;
  std::optional<double> pay_credits;
  std::optional<std::string> pay_currency;
  std::optional<double> pay_exchange_rateto;
  std::optional<std::string> pay_lasttime;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<int64_t> v4_user;
  std::optional<std::string> v4_user_changable;
  std::optional<api_signin_user_voucher> voucher;
};

struct api_signin {
  std::optional<int64_t> status;  // 200 means success
  std::optional<int64_t> created;
  std::optional<std::string> error;  // shown when the sign-in is refused
  std::optional<api_signin_user> user;

  bool succeeded() const { return status == 200; }
};

struct api_country {
  std::optional<std::vector<std::string>> country_codes;  // absent: no list delivered
};

struct api_problem_report {
  std::optional<int64_t> status;  // 200 means the report was taken
  std::optional<std::string> msg;
  std::optional<int64_t> forum_id;
  std::optional<int64_t> topic_id;

  bool succeeded() const { return status == 200; }
};

// Each returns the record, or nothing with *error set to why the text did
// not decode (not JSON, not an object, a member of the wrong kind).
std::optional<api_signin> decode_api_signin(std::string_view json, std::string *error);
std::optional<api_country> decode_api_country(std::string_view json, std::string *error);
std::optional<api_problem_report> decode_api_problem_report(std::string_view json,
                                                            std::string *error);

}  // namespace vel::ui

#endif
