// The JSON codec of the controller's wire records: request records are
// written as text with their keys in field order, response records are read
// from a parsed value with the strict rules of model/json_read.h.
//
// Writing: "omitted when empty" fields are left out when false or 0; IDs are
// JSON strings of their decimal text; bytes that are not valid UTF-8 inside
// text come out as U+FFFD. Floats must be finite (the caller checks).
// Reading: a null value leaves the holder untouched; a failure leaves the
// holder partly filled, and it is then not to be used.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "model/json_read.h"
#include "model/request.h"
#include "model/response.h"
#include "toolkit/error.h"
#include "toolkit/snowflake/id.h"

namespace model::wire {

std::string Encode(const request::RegisterRequest& r);
std::string Encode(const request::HeartbeatRequest& r);
std::string Encode(const request::MessageChunkEntry& r);
std::string Encode(const request::MessageChunkUploadRequest& r);
std::string Encode(const request::MessageResultRequest& r);
// The body of an acknowledgement: {"commandId":"<id>"}.
std::string EncodeAcknowledge(snowflake::ID command_id);

// Appends text as a JSON string (quotes included) to out.
void AppendJSONString(std::string& out, std::string_view text);

// raw is the text value was parsed from (see json::ObjectReader): IDs are
// read from their bytes as received.
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::RegisterResult& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandDispatch& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandControlStatus& out);

}  // namespace model::wire
