// Strict decoding of the configuration file's YAML into a Config: a mapping at
// the top (or nothing at all), exact keys only, no key twice, and values of
// the right kind. Every offending line is listed in the one error returned.
//
// libyaml's event parser is used rather than a document tree: it reports
// syntax faults such as an unterminated quote (which tree readers may accept
// silently), and it keeps no recursion, so deeply nested input cannot exhaust
// the stack. Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "agent/service/config.h"
#include "toolkit/error.h"

namespace agent {

// Fills only the fields present in text; hostname and sourcePath are never set.
toolkit::Status DecodeConfigYaml(std::string_view text, Config& out);

}  // namespace agent
