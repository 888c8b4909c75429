// The judgement of one controller reply, apart from the exchange that brought
// it: the envelope, the controller's verdict, and the data handed to a record
// decoder. Kept out of client.h so that the JSON library stays out of the
// client's users. Pure function; safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "agent/client/http_transport.h"
#include "model/json_read.h"
#include "toolkit/error.h"

namespace agent {

// Gets the data's value and its bytes as received (IDs are read from those).
using ReplyDecoder = std::function<toolkit::Status(const model::json::Json&, std::string_view)>;

// Reads the envelope from the body's first JSON value; a body that does not
// hold one fails with the reader's error, whatever the status. A status
// outside 200..299 or a code other than "1" gives an ApiError (client.h).
// Otherwise decode, when given, receives the data unless it is absent or null.
// Failures to read the envelope or the data are flagged kRetryable.
toolkit::Status DecodeReply(const HttpReply& reply, const ReplyDecoder& decode);

}  // namespace agent
