// Private to the LocalController sources: the reply a request is answered
// with while it is being built, and the JSON text form every reply uses.
// Not part of the controller's interface; include only from controller/*.cpp.
// Thread-safety: a Reply belongs to the one server worker handling its
// request; Dump is a pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "controller/local_controller.h"
#include "model/response.h"

namespace controller {

// Invalid UTF-8 is replaced rather than thrown on: a reply must always go out.
inline std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a poll hands out for the command.
model::response::CommandDispatch Dispatch(const CommandInfo& info);

// One reply in the making: the envelope's parts, or a verbatim body.
struct LocalController::Reply {
  int status = 200;
  std::string code = "1";
  std::string msg = "ok";
  std::string data = "null";  // raw JSON text
  std::optional<std::string> raw_body;

  void Refuse(int http_status, std::string message) {
    status = http_status;
    code = std::to_string(http_status);
    msg = std::move(message);
    data = "null";
  }
  std::string Body() const {
    if (raw_body) return *raw_body;
    return R"({"code":)" + Dump(Json(code)) + R"(,"msg":)" + Dump(Json(msg)) + R"(,"data":)" +
           data + "}";
  }
};

}  // namespace controller
