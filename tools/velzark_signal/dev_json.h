/*
 * JSON replies of the development endpoints: the sign-in record with every
 * key that the desktop program decodes, and the problem-report record.
 * Pure; any thread.
 */
#ifndef VELZARK_SIGNAL_DEV_JSON_H
#define VELZARK_SIGNAL_DEV_JSON_H

#include <cstdint>
#include <string>

#include "dev_accounts.h"

namespace vel {

// created: seconds since 1970 of the sign-in.
std::string signin_reply(const dev_account &account, const std::string &token,
                         std::int64_t created);
// A refused sign-in: "status" (not 200) and the "error" text shown to the user.
std::string signin_refusal(int status, const std::string &error);

std::string report_reply(long forum_id, long topic_id);
// A report not taken: "status" (not 200) and the "msg" text shown to the user.
std::string report_refusal(int status, const std::string &msg);

}  // namespace vel

#endif
