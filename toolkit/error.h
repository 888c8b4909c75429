// Error values used across the agent: every fallible function returns one of
// these (through Result<T> or Status) instead of throwing.
//
// An Error is an immutable, cheaply copied handle. Its text is what the user
// or the log sees. It may carry a typed detail (for example the controller's
// verdict) and may wrap causes, so callers can ask "is this, or does this
// wrap, an error of kind D?" with As<D>(). Two handles are Same() when they
// are copies of one original, which is how the cancellation errors of the
// context tree are recognised by identity.
//
// Flags say what the code that made the error knows about the failure, for
// callers deciding what to do next: they ask Has() instead of reading the
// text. A failure may be several things at once (an authentication failure
// is also worth retrying), so these are bits, not one kind. Wrapping keeps
// them.
//
// Thread-safety: immutable after construction; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace toolkit {

// Base of typed details. A detail type derives from this and is recovered
// with Error::As<D>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  enum Flag : unsigned {
    // The peer no longer accepts the credentials the request carried.
    kAuthentication = 1u << 0,
    // The same request may succeed when sent again: it never got an answer,
    // the answer could not be read, or the peer said so.
    kRetryable = 1u << 1,
    // The peer answered and refused the request.
    kRefused = 1u << 2,
  };

  // A plain error with the given text and flags (Flag values or-ed).
  explicit Error(std::string message, unsigned flags = 0);

  // An error with a typed detail; the text is the given message.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          unsigned flags = 0);

  // prefix + cause's text; As<D>() still finds the cause's detail, and the
  // cause's flags are kept.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // Both texts joined by a line break; As<D>() searches both, and the flags
  // are those of either.
  static Error Join(const Error& first, const Error& second);

  // This error with flags added: same text, detail and causes, a new
  // original for Same().
  Error WithFlags(unsigned flags) const;

  const std::string& message() const { return node_->message; }

  bool Has(Flag flag) const { return (node_->flags & flag) != 0; }
  unsigned flags() const { return node_->flags; }

  // The detail of this error or of the first wrapped error that has one of type D.
  template <class D>
  const D* As() const {
    return AsImpl<D>(*node_);
  }

  // True when both handles come from the same original error value.
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<std::shared_ptr<const Node>> causes;
    unsigned flags = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  template <class D>
  static const D* AsImpl(const Node& node) {
    if (auto* d = dynamic_cast<const D*>(node.detail.get())) return d;
    for (const auto& cause : node.causes) {
      if (auto* d = AsImpl<D>(*cause)) return d;
    }
    return nullptr;
  }

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The text of errno as strerror gives it ("No such file or directory").
std::string ErrnoText(int err);

// A file-system style error naming the operation and path, with the system's
// reason: "open /a/b: No such file or directory". A path longer than
// PATH_MAX is shown as an excerpt.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace toolkit
