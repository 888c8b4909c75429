// printf-style formatting of log lines and error texts with the verbs the
// agent's log uses: %s plain text, %q quoted text or quoted list (see
// quote.h), %v an error's text (or plain text), %t true/false, %d a decimal
// integer, %% a percent sign. %s and %v escape control characters and
// invalid UTF-8 in their argument (EscapeControls), so every formatted line
// stays one line whatever text it shows; the format itself is kept as is. A verb that does not fit
// its argument, or a missing argument, is written as "%!verb(...)" rather than failing. Pure
// functions; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.h"

namespace toolkit {

class FormatArg {
 public:
  enum class Kind { kText, kList, kBool, kInt };

  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const Error& err) : kind_(Kind::kText), text_(err.message()) {}
  FormatArg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(&list) {}
  FormatArg(bool value) : kind_(Kind::kBool), int_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T value)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(value)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  const std::vector<std::string>& list() const { return *list_; }
  int64_t integer() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  int64_t int_ = 0;
};

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

}  // namespace toolkit
