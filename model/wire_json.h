// The JSON codec of the controller's wire records, both sides of it: the
// agent writes request records and reads response records; the local
// controller reads request records and writes response records. Records are
// written as text with their keys in field order and read from a parsed
// value with the strict rules of model/json_read.h, so each key is spelled
// here alone.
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
void AppendJsonString(std::string& out, std::string_view text);

// raw is the text value was parsed from (see json::ObjectReader): IDs are
// read from their bytes as received.
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::RegisterResult& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandDispatch& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       response::CommandControlStatus& out);

// The controller's side. A chunk list that is not a JSON array is read as
// no chunks (the batch is then refused for its size).
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::RegisterRequest& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::HeartbeatRequest& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::MessageChunkUploadRequest& out);
toolkit::Status Decode(const json::Json& value, std::string_view raw,
                       request::MessageResultRequest& out);
// The body of an acknowledgement, as EncodeAcknowledge writes it.
toolkit::Status DecodeAcknowledge(const json::Json& value, std::string_view raw,
                                  snowflake::ID& command_id);
std::string Encode(const response::RegisterResult& r);
std::string Encode(const response::CommandDispatch& r);
std::string Encode(const response::CommandControlStatus& r);

}  // namespace model::wire
