/*
 * Checks SanitizeCliArgs against a table of argument lists and their expected forms, then
 * IsSensitiveArgKey on a few keys. Each case covers one family: --key=value and bare secret
 * options, the element after a bare secret option, secret words as whole parts of an option name
 * or only inside a longer part, Unicode case mapping, headers, overrides holding header maps, URL
 * user info and query values, and lists with nothing to hide. The loop also checks that the list
 * passed in still holds its original elements.
 */
#include "agent/cli/arg_redaction.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using Args = std::vector<std::string>;

// In the first case --password is last and has no following element, so nothing is hidden; in the
// second, -X and --verbose are hidden only because they follow bare secret options, while
// --client-secret and --use-token stay visible as names; in the fifth, --author and --compass=n
// show that auth and pass inside a longer part are not secret words.
TEST(ArgRedactionTest, SanitizeHidesSecrets) {
  struct Case {
    std::string name;
    Args in, want;
  } cases[] = {
      {"the usual forms",
       {"--api-key=abc", "--token", "t0k", "-c", "api_key=xyz", "--model=o3", "-c", "model=m",
        "--Client-Secret", "s", "--password"},
       {"--api-key=<redacted>", "--token", "<redacted>", "-c", "api_key=<redacted>", "--model=o3",
        "-c", "model=m", "--Client-Secret", "<redacted>", "--password"}},
      // The element after a bare secret option is hidden whatever it holds,
      // and is still examined as an option in its own turn.
      {"options after a bare secret option",
       {"--no-keychain", "--api-key", "hunter2", "--client-secret", "-X", "--use-token",
        "--verbose", "plain"},
       {"--no-keychain", "<redacted>", "<redacted>", "--client-secret", "<redacted>", "--use-token",
        "<redacted>", "plain"}},
      {"new secret words",
       {"--passwd", "p1", "--ssh-passphrase", "p2", "--authorization", "p3", "--PASSWD=p4",
        "--bearer", "b1", "--cookie", "session=c1"},
       {"--passwd", "<redacted>", "--ssh-passphrase", "<redacted>", "--authorization", "<redacted>",
        "--PASSWD=<redacted>", "--bearer", "<redacted>", "--cookie", "<redacted>"}},
      {"auth and pass as whole parts",
       {"--pass", "p1", "--db-pass", "p2", "--auth", "p3", "--basic_auth=p4", "--proxy.pass", "p5",
        "--AUTH-header", "p6"},
       {"--pass", "<redacted>", "--db-pass", "<redacted>", "--auth", "<redacted>",
        "--basic_auth=<redacted>", "--proxy.pass", "<redacted>", "--AUTH-header", "<redacted>"}},
      {"auth and pass inside a longer part",
       {"--dangerously-bypass-approvals-and-sandbox", "exec", "--oauth-client", "c",
        "--passthrough", "x", "--author", "me", "--compass=n"},
       {"--dangerously-bypass-approvals-and-sandbox", "exec", "--oauth-client", "c",
        "--passthrough", "x", "--author", "me", "--compass=n"}},
      {"letter case by Unicode simple case mapping",
       {"--\u017Fecret", "s1", "--api-\u212Aey=s2", "--p\u0131n"},
       {"--\u017Fecret", "<redacted>", "--api-\u212Aey=<redacted>", "--p\u0131n"}},
      // A header holds its own value: what follows it is no secret's value.
      {"headers",
       {"--header", "Authorization: Bearer X", "-H", "X-Api-Key:X", "--model", "m", "-H",
        "Accept: text/plain", "-H", "Cookie: a=1; b=2", "-H", "X-Bearer  :  X",
        "Authorization: Bearer abc=="},
       {"--header", "Authorization: <redacted>", "-H", "X-Api-Key:<redacted>", "--model", "m", "-H",
        "Accept: text/plain", "-H", "Cookie: <redacted>", "-H", "X-Bearer  :  <redacted>",
        "Authorization: <redacted>"}},
      {"headers inside overrides",
       {"-c", R"(model_providers.m.http_headers={"Authorization"="Bearer X", "X-Trace"="t"})", "-c",
        "model_providers.m.http_headers={ X-Api-Key = 'X' }", "-c", "extra=Authorization: Bearer X",
        R"({"headers":{"x-api-key":"X \"q\"","a":"b"}})", R"(-c=headers={\"token\":\"X\"})"},
       {"-c", R"(model_providers.m.http_headers={"Authorization"="<redacted>", "X-Trace"="t"})",
        "-c", "model_providers.m.http_headers={ X-Api-Key = '<redacted>' }", "-c",
        "extra=Authorization: <redacted>", R"({"headers":{"x-api-key":"<redacted>","a":"b"}})",
        R"(-c=headers={\"token\":\"<redacted>\"})"}},
      {"URLs",
       {"--base-url", "https://user:X@host/v1", "-c", "model_providers.m.base_url=https://u:X@h",
        "--proxy=http://tok3n@proxy:8080", "https://a@b:X@host?x=1",
        "https://host/a?model=m&access_token=X&b=1#frag", "https://h/?api%5Fkey=X&Key=Y",
        "https://host/p@q", "http://[::1]:80/", "git@host:repo"},
       {"--base-url", "https://<redacted>@host/v1", "-c",
        "model_providers.m.base_url=https://<redacted>@h", "--proxy=http://<redacted>@proxy:8080",
        "https://<redacted>@host?x=1", "https://host/a?model=m&access_token=<redacted>&b=1#frag",
        "https://h/?api%5Fkey=<redacted>&Key=<redacted>", "https://host/p@q", "http://[::1]:80/",
        "git@host:repo"}},
      {"nothing to hide",
       {"-p", "--output-format", "stream-json", "--allowedTools", "Bash(git:*)",
        "https://host:8443/x", "12:30", "--permission-mode=acceptEdits"},
       {"-p", "--output-format", "stream-json", "--allowedTools", "Bash(git:*)",
        "https://host:8443/x", "12:30", "--permission-mode=acceptEdits"}},
  };
  for (const auto& c : cases) {
    // Compared against after the call, proving the input list still holds the same elements once
    // sanitised.
    const Args copy = c.in;
    EXPECT_EQ(SanitizeCliArgs(c.in), c.want) << c.name;
    EXPECT_EQ(c.in, copy) << c.name;
  }
  // Surrounding white space, Unicode spaces such as U+3000 and U+00A0 included, is trimmed, letter
  // case is ignored, and a key needs no leading dashes, as "credentials" shows.
  EXPECT_TRUE(IsSensitiveArgKey("  --GitHub-Token "));
  EXPECT_TRUE(IsSensitiveArgKey("credentials"));
  EXPECT_TRUE(IsSensitiveArgKey("\u3000--pass\u00a0"));
  // A plain option name is the negative control.
  EXPECT_FALSE(IsSensitiveArgKey("--model"));
}

}  // namespace
}  // namespace agent
