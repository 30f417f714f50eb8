#pragma once
// The HTML pages the user's browser lands on after a sign-in or a calendar
// consent. Every text put into a page is HTML-escaped.

#include <string>
#include <string_view>

namespace postwarden::signin {

// "Signed in — Ostrafen": the check mark card that closes its window.
std::string signin_success_page();
// A plain page holding one message (escaped), e.g. "Sign-in failed: ...".
std::string message_page(const std::string& message);
// "Calendar connected — Ostrafen".
std::string calendar_connected_page();

enum class CalendarHelp { None, GmailAccess, CalendarScope };
// Which help paragraph a calendar failure gets.
CalendarHelp calendar_help_for(const std::string& error_text, bool insufficient_scope);
// "Sign-in failed — Ostrafen" with the escaped error and the help paragraph.
std::string calendar_failure_page(const std::string& error_text, CalendarHelp help);

}  // namespace postwarden::signin
