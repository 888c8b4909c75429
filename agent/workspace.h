// Confinement of a turn's working directory to the workspace root.
//
// The controller names the directory as a path relative to the root. A
// project directory must already exist below the (link-resolved) root and
// be writable; an agent-managed workspace (.tovrel/conversations/<id>) is
// created level by level with mode 0750, never through a symbolic link.
// The Executor members PrepareWorkingDirectory, CreateAgentManagedWorkspace
// and ResolveProjectWorkspace are declared in agent/executor.h and defined
// in workspace.cpp.
//
// A project directory is resolved exactly once, into a descriptor: the
// check that it lies inside the root, the write probe and the CLI's start
// all work on that descriptor, never on the path again, so a directory
// swapped for a link meanwhile cannot lead them anywhere else.
//
// Nothing here keeps state; the root is resolved afresh on each call. Safe
// from any thread, though only the turn thread calls it.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// True when the cleaned path is exactly .tovrel/conversations/<id> with id a
// signed 64-bit decimal (optional sign) greater than zero.
bool IsAgentManagedWorkspace(std::string_view path);

// True when the target is the root or lies below it (lexically).
bool WithinRoot(std::string_view root, std::string_view target);

}  // namespace agent
