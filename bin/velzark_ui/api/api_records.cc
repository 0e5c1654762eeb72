/*
 * api_records: decoding of the web replies into records. Each member is
 * converted by the kind the record declares; the first member of a wrong
 * kind stops the decoding with a text that names it.
 * Thread: any (pure code).
 */
#include "api_records.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vel::ui {
namespace {

using json = nlohmann::json;

// Thrown inside this file only; every public entry catches it.
struct decode_error {
  std::string what;
};

// The key and the expected kind become the error text that decode_text passes out: a list under
// "velmoor.mtu" gives: member "velmoor.mtu" is not an integer. Being noreturn, it lets text_form
// end on this call without a return value.
[[noreturn]] void fail(const std::string &key, const char *expected) {
  throw decode_error{"member \"" + key + "\" is not " + expected};
}

// Folds an absent key and a null value into one null result, on which the get overloads leave
// their field empty. The pointer leads into obj, so it is good only while the parsed document
// lives.
const json *member(const json &obj, const std::string &key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void get(const json &obj, const std::string &key, std::optional<int64_t> &out) {
  const json *v = member(obj, key);
  if (!v) return;
  // Integers are read directly, not by way of a double, which cannot hold every integer above
  // 2^53.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_float()) {
    // Cuts toward zero: 30.9 becomes 30 and -1.5 becomes -1. The bounds sit just inside the int64
    // limits of about 9.22e18, because casting a double beyond them is undefined; such a value
    // falls through to fail.
    double d = std::trunc(v->get<double>());
    // Outside int64 range an integer cannot hold it.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  fail(key, "an integer");
}

void get(const json &obj, const std::string &key, std::optional<double> &out) {
  const json *v = member(obj, key);
  if (!v) return;
  // Integers count as numbers too, so 5 is read as 5.0, while the string "5" fails.
  if (!v->is_number()) fail(key, "a number");
  out = v->get<double>();
}

// A string as it is, a number or boolean as its text form.
std::string text_form(const json &v, const std::string &key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  fail(key, "a text");
}

void get(const json &obj, const std::string &key, std::optional<std::string> &out) {
  const json *v = member(obj, key);
  if (v) out = text_form(*v, key);
}

// Declared ahead because the get templates below call it and its specialisations call get in turn.
// A specialisation must be declared before the first use that would instantiate it, so nested
// records come before the records that hold them.
template <class Record>
Record decode_object(const json &obj);

// Chosen for nested records: the plain overloads win for int64_t, double and string fields, and
// the list overload is more specialised for vectors.
template <class Record>
void get(const json &obj, const std::string &key, std::optional<Record> &out) {
  const json *v = member(obj, key);
  if (!v) return;
  if (!v->is_object()) fail(key, "an object");
  out = decode_object<Record>(*v);
}

template <class Element>
void get(const json &obj, const std::string &key, std::optional<std::vector<Element>> &out) {
  const json *v = member(obj, key);
  if (!v) return;
  if (!v->is_array()) fail(key, "a list");
  // Filled aside and moved to out only once every element has decoded. An empty JSON list gives an
  // empty vector, which differs from the empty optional of an absent key.
  std::vector<Element> list;
  for (const json &e : *v) {
    if constexpr (std::is_same_v<Element, std::string>) {
      // A null element fails the decoding here, unlike a null member, since elements do not pass
      // through member().
      list.push_back(text_form(e, key));
    } else {
      if (!e.is_object()) fail(key, "a list of objects");
      list.push_back(decode_object<Element>(e));
    }
  }
  out = std::move(list);
}

// The type of each field picks the get overload, so changing it in the header changes which JSON
// kinds are accepted. The dots belong to the key: "velmoor.mtu" is one flat name, not a path into
// a nested object.
template <>
api_signin_user_conf decode_object(const json &o) {
  api_signin_user_conf r;
  get(o, "velmoor.fullvpn_sid", r.fullvpn_sid);
  get(o, "velmoor.fullvpn_vid", r.fullvpn_vid);
  get(o, "velmoor.fullvpn_xp", r.fullvpn_xp);
  get(o, "velmoor.mtu", r.mtu);
  get(o, "velmoor.protomethod", r.protomethod);
  get(o, "velrift.compatv1", r.compatv1);
  get(o, "velrift.rttmethod", r.rttmethod);
  return r;
}

template <>
api_signin_user_item decode_object(const json &o) {
  api_signin_user_item r;
  get(o, "active", r.active);
  get(o, "currency", r.currency);
  get(o, "icon_path", r.icon_path);
  get(o, "iid", r.iid);
  get(o, "name", r.name);
  get(o, "price", r.price);
  get(o, "remain_days", r.remain_days);
  get(o, "remain_hours", r.remain_hours);
  get(o, "tdiff", r.tdiff);
  return r;
}

template <>
api_signin_user_voucher decode_object(const json &o) {
  api_signin_user_voucher r;
  get(o, "auto_refresh", r.auto_refresh);
  get(o, "expire", r.expire);
  get(o, "expire_insecs", r.expire_insecs);
  get(o, "plan_type", r.plan_type);
  return r;
}

// A wrong kind inside conf, items or voucher fails the whole sign-in, and the error names only the
// innermost key: a bad price in the second item is reported as "price", without its position.
template <>
api_signin_user decode_object(const json &o) {
  api_signin_user r;
  get(o, "activated", r.activated);
  get(o, "alias_uid", r.alias_uid);
  get(o, "api_key", r.api_key);
  get(o, "conf", r.conf);
  get(o, "items", r.items);
  get(o, "jwt", r.jwt);
  get(o, "lang", r.lang);
  get(o, "pay_credits", r.pay_credits);
  get(o, "pay_currency", r.pay_currency);
  get(o, "pay_exchange_rateto", r.pay_exchange_rateto);
  get(o, "pay_lasttime", r.pay_lasttime);
  get(o, "token", r.token);
  get(o, "username", r.username);
  get(o, "v4_user", r.v4_user);
  get(o, "v4_user_changable", r.v4_user_changable);
  get(o, "voucher", r.voucher);
  return r;
}

// The status is not looked at here: a refusal decodes like a success, and succeeded() tells them
// apart.
template <>
api_signin decode_object(const json &o) {
  api_signin r;
  get(o, "status", r.status);
  get(o, "created", r.created);
  get(o, "error", r.error);
  get(o, "user", r.user);
  return r;
}

template <>
api_country decode_object(const json &o) {
  api_country r;
  get(o, "country_codes", r.country_codes);
  return r;
}

template <>
api_problem_report decode_object(const json &o) {
  api_problem_report r;
  get(o, "status", r.status);
  get(o, "msg", r.msg);
  get(o, "forum_id", r.forum_id);
  get(o, "topic_id", r.topic_id);
  return r;
}

template <class Record>
std::optional<Record> decode_text(std::string_view text, std::string *error) {
  // The false turns off the parser's exceptions, so malformed text comes back as a discarded value
  // instead of a throw.
  json doc = json::parse(text, nullptr, false);
  std::string why;
  if (doc.is_discarded()) {
    why = "reply is not JSON";
  } else if (!doc.is_object()) {
    why = "reply is not a JSON object";
  } else {
    try {
      // A fail at any depth unwinds to the catch below, and the partly filled record is dropped.
      return decode_object<Record>(doc);
    } catch (const decode_error &e) {
      why = e.what;
    }
  }
  // Written on failure only; after a success the caller's string keeps its old content.
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

// The parameter json hides the type alias of the same name inside this function.
std::optional<api_signin> decode_api_signin(std::string_view json, std::string *error) {
  return decode_text<api_signin>(json, error);
}

std::optional<api_country> decode_api_country(std::string_view json, std::string *error) {
  return decode_text<api_country>(json, error);
}

std::optional<api_problem_report> decode_api_problem_report(std::string_view json,
                                                            std::string *error) {
  return decode_text<api_problem_report>(json, error);
}

}  // namespace vel::ui
