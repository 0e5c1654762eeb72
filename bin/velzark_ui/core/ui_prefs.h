/*
 * ui_prefs: the screens' persistent key-value store, one JSON object in
 * "$XDG_CONFIG_HOME/velzark/prefs.json" (~/.config when unset). The file holds
 * the sign-in token, so it is created mode 0600 in a 0700 folder, and every
 * change replaces it whole (temporary file, fsync, rename): a reader or a
 * crash never sees it half written. An unreadable or corrupt file is logged
 * and read as empty.
 * Thread: the UI thread.
 */
#ifndef VELZARK_UI_PREFS_H
#define VELZARK_UI_PREFS_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vel::ui {

inline constexpr const char *k_pref_remember_me = "remember_me";    // boolean
inline constexpr const char *k_pref_api_signin = "api_signin";      // raw sign-in reply
inline constexpr const char *k_pref_username = "username";          // typed user name
inline constexpr const char *k_pref_country_code = "country_code";  // chosen exit country
inline constexpr const char *k_pref_language = "language";          // "en" or "ko"
// The country code that means none chosen.
inline constexpr const char *k_no_country = "NN";

class ui_prefs {
 public:
  // The store's file under the user's configuration folder.
  static std::string default_path();

  explicit ui_prefs(std::string path = default_path());

  std::optional<bool> get_bool(const std::string &key) const;
  std::optional<std::string> get_string(const std::string &key) const;
  std::string get_string_or(const std::string &key, const std::string &fallback) const;

  // Each returns false (after a log line) when the file could not be
  // replaced; the value is kept in memory all the same.
  bool set_bool(const std::string &key, bool value);
  bool set_string(const std::string &key, const std::string &value);
  // Logout: every key goes, the saved language included.
  bool clear();

  const std::string &path() const { return m_path; }

 private:
  void load();
  bool save() const;

  std::string m_path;
  nlohmann::json m_values;
};

}  // namespace vel::ui

#endif
