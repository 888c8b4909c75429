// Workspace: a turn's working directory, opened once and checked, confined
// to the workspace root.
//
// The controller names the directory as a path relative to the root. A
// project directory must already exist below the (link-resolved) root and
// be writable; an agent-managed workspace (.tovrel/conversations/<id>) is
// first created level by level with mode 0750, never through a symbolic link.
//
// The directory is resolved exactly once, into a descriptor (O_PATH): the
// check that it lies inside the root, the write probe and the CLI's start
// all work on that descriptor, never on the path again, so a directory
// swapped for a link meanwhile cannot lead them anywhere else.
//
// Ownership: a Workspace owns its descriptor and is move-only; the turn
// holds it while its CLI starts. Open keeps no state (the root is resolved
// afresh on each call) and is safe from any thread; a Workspace is read-only
// once opened.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/error.h"
#include "toolkit/fd.h"

namespace agent {

class Workspace {
 public:
  // The working directory below workspace_root, opened and checked: it lies
  // inside the root after resolving links, is a directory, and the agent can
  // create a file in it. An agent-managed workspace is created first.
  static toolkit::Result<Workspace> Open(const std::string& workspace_root,
                                         std::string_view working_directory);

  // The kernel's name for the directory when it was checked, for messages
  // only: by the time it is read it may name something else.
  const std::string& path() const { return path_; }
  // The checked directory itself; the CLI starts in it.
  int fd() const { return fd_.get(); }

 private:
  Workspace(std::string path, toolkit::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  toolkit::UniqueFd fd_;
};

// True when the cleaned path is exactly .tovrel/conversations/<id> with id a
// signed 64-bit decimal (optional sign) greater than zero.
bool IsAgentManagedWorkspace(std::string_view path);

// True when the target is the root or lies below it (lexically).
bool WithinRoot(std::string_view root, std::string_view target);

}  // namespace agent
