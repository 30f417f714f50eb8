/*
 * Builds the whole HTML pages shown in the browser after a sign-in or a calendar consent. The
 * styled pages hand their body to one shared card template, while the plain message page is
 * written out on its own. For a calendar failure, the error text is first turned into a help kind,
 * and both then go to the page builder.
 */
#include "auth_pages.h"

#include "text_util.h"

namespace postwarden::signin {
namespace {

constexpr const char* kPermissionsUrl = "https://myaccount.google.com/permissions";

// The title is escaped here, but background and body go in as raw markup, so each caller must
// escape outside text before it becomes part of body.
std::string page(const std::string& title, const std::string& background, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + text::html_escape(title) +
         "</title><style>body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;background:" +
         background +
         ";display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}"
         ".card{background:#fff;border-radius:12px;padding:32px 40px;max-width:560px;text-align:center;"
         "box-shadow:0 4px 24px rgba(0,0,0,.08)}.mark{font-size:48px}</style></head><body><div class=\"card\">" +
         body + "</div></body></html>\n";
}

// Closes the window 1.5 seconds after it runs; the failure page leaves it out and so stays open to
// be read.
constexpr const char* kCloseScript = "<script>setTimeout(function(){window.close();},1500);</script>";

}  // namespace

std::string signin_success_page() {
  return page("Signed in \u2014 Ostrafen", "#f0f4ff",
              "<div class=\"mark\">\u2713</div><h1>You're signed in!</h1><p>Return to the Ostrafen app \u2014 it "
              "picks up sign-in automatically. You can close this tab.</p>" +
                  std::string(kCloseScript));
}

std::string message_page(const std::string& message) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Ostrafen</title></head><body><p>" +
         text::html_escape(message) + "</p></body></html>\n";
}

std::string calendar_connected_page() {
  return page("Calendar connected \u2014 Ostrafen", "#f0f4ff",
              "<div class=\"mark\">\u2713</div><h1>Google Calendar connected</h1><p>You can close this tab and "
              "return to Ostrafen to pick a calendar.</p>" +
                  std::string(kCloseScript));
}

// Matching is case-sensitive and the Gmail texts are tested first. An error holding "Gmail access"
// therefore gets GmailAccess even when insufficient_scope is true.
CalendarHelp calendar_help_for(const std::string& error_text, bool insufficient_scope) {
  if (error_text.find("Scope has changed") != std::string::npos ||
      error_text.find("Gmail access") != std::string::npos ||
      error_text.find("Gmail API rejected") != std::string::npos)
    return CalendarHelp::GmailAccess;
  if (insufficient_scope || error_text.find("calendar list permission") != std::string::npos)
    return CalendarHelp::CalendarScope;
  return CalendarHelp::None;
}

// With CalendarHelp::None the page holds just the escaped error and the advice to try again.
std::string calendar_failure_page(const std::string& error_text, CalendarHelp help) {
  std::string body = "<div class=\"mark\">\u2717</div><h1>Sign-in failed</h1><p>" + text::html_escape(error_text) +
                     " Close this tab and try again.</p>";
  // Fixed markup, so it joins the body unescaped; escaping it would show the tags as text.
  const std::string link = std::string("<a href=\"") + kPermissionsUrl + "\">Google Account page</a>";
  if (help == CalendarHelp::GmailAccess) {
    body += "<p>Remove Ostrafen on the " + link +
            " that lists the apps with access to your account, then sign in again and allow Gmail on every section "
            "of the consent screen. In Google Cloud Console, add the Gmail API scopes to the OAuth consent screen "
            "and, while the app is in testing, add this account as a test user.</p>";
  } else if (help == CalendarHelp::CalendarScope) {
    body += "<p>Enable the Google Calendar API in the Google Cloud project, add the scope "
            "calendar.calendarlist.readonly to the OAuth consent screen, remove Ostrafen on the " + link +
            " that lists the apps with access to your account, and reconnect Google Calendar.</p>";
  }
  return page("Sign-in failed \u2014 Ostrafen", "#fff0f0", body);
}

}  // namespace postwarden::signin
