#include "toolkit/error.h"

#include <climits>
#include <cstring>

#include "toolkit/text.h"

namespace toolkit {

Error::Error(std::string message, unsigned flags)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, {}, flags})) {}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        unsigned flags) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(detail), {}, flags}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.message();
  return Error(std::make_shared<const Node>(
      Node{std::move(text), nullptr, {cause.node_}, cause.node_->flags}));
}

Error Error::Join(const Error& first, const Error& second) {
  std::string text = first.message() + "\n" + second.message();
  return Error(std::make_shared<const Node>(Node{std::move(text),
                                                 nullptr,
                                                 {first.node_, second.node_},
                                                 first.node_->flags | second.node_->flags}));
}

Error Error::WithFlags(unsigned flags) const {
  Node node = *node_;
  node.flags |= flags;
  return Error(std::make_shared<const Node>(std::move(node)));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += " ";
  // No call succeeds on a path longer than PATH_MAX, so only a path made from
  // outside input (a controller's working directory) is ever cut here.
  text += Excerpt(path, PATH_MAX);
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

}  // namespace toolkit
