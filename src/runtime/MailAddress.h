// Mail addresses as the service's mail sender takes them. Both the sender, which writes them
// into SMTP commands, and the alert-mail dialog, which must not store a setting the sender will
// always refuse, ask the same questions here.
#pragma once

#include <string>
#include <vector>

namespace Mail {

// Whether the text is a plain address (local part "@" domain) that can stand in MAIL FROM or
// RCPT TO: printable ASCII without blanks and without the characters that end or extend the
// command ("<", ">", "(", ")", "[", "]", ",", ";", ":", "\", quotes), one "@" with text on
// both sides.
bool isPlainAddress(const std::string& text);

// The addresses of a recipient field: separated by "," or ";", blanks around each taken away.
// Empty pieces (a trailing ";") are kept; they are no recipients.
void splitAddresses(const std::string& value, std::vector<std::string>& pieces);

}  // namespace Mail
