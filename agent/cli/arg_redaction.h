// Hiding secrets in a CLI's arguments before they appear in a log line. The
// CLI itself always receives its arguments unchanged; only the logged copy
// is redacted, each hidden value replaced by "<redacted>".
//
// What is hidden:
//   - the value of a "NAME=value" element whose NAME is secret-looking;
//   - inside any element, the value after a secret-looking name followed by
//     ":" or "=" (a header such as "Authorization: Bearer X", a member of an
//     inline table or JSON object such as {"X-Api-Key"="X"}): a quoted value
//     up to its closing quote, any other up to the end of the element, or in
//     a URL query up to the next "&" or "#";
//   - the whole user information of every URL ("https://<redacted>@host": a
//     token may stand as the user name);
//   - the whole element after a bare secret-looking option (one in which
//     nothing was hidden, such as "--api-key" or "--cookie"), whatever it
//     holds, even when it starts with "-". That element is still examined as
//     an option in its own right by its original text, so
//     "--no-keychain --api-key X" hides both "--api-key" and "X".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

// A copy for the log with secrets replaced by "<redacted>"; args is unchanged.
std::vector<std::string> SanitizeCliArgs(const std::vector<std::string>& args);

// True when the option names a secret: after trimming, dropping leading "-"
// and folding letter case, it contains "token", "key", "secret", "password",
// "passwd", "passphrase", "credential", "authorization", "cookie" or
// "bearer", or one of the parts it splits into at "-", "_" and "." is "auth"
// or "pass".
bool IsSensitiveArgKey(std::string_view option);

// One element with the secrets inside it hidden (everything above but the
// rule for the element after a bare option).
std::string RedactArgument(std::string_view arg);

}  // namespace agent
