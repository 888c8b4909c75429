// Hiding the password of a URL before it appears in a log line or an error
// text. A controller URL may carry "user:password@" in its authority; the
// password is replaced by "xxxxx" and nothing else of the text changes.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// "https://user:secret@host/x" gives "https://user:xxxxx@host/x". A URL
// without a password (none, or "user@host") is returned unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace agent
