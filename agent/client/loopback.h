// Whether a controller URL names this machine, so that the client reaches it
// directly and never through a proxy named in the environment (which would
// see the registration token).
//
// The host is judged as libcurl's URL parser reports it (curl_url), since
// that is the host libcurl connects to: "localhost" regardless of ASCII
// letter case and of one trailing dot; an IPv4 address in 127.0.0.0/8, in
// any form libcurl accepts ("127.1", "2130706433" and "0x7f.1" all come back
// as "127.0.0.1"); "::1" and the IPv4-mapped "::ffff:127.x.y.z". Any other
// name, "127.anything.example" included, is not loopback.
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace agent {

bool IsLoopbackUrl(std::string_view url);

}  // namespace agent
