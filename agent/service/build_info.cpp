/*
 * Builds the version line from facts fixed when this file is compiled. Preprocessor tests pick the
 * architecture and the compiler, and add a suffix when an address or thread sanitizer is on. The
 * revision comes from a macro that stays empty unless the build defines it. VersionLine joins
 * these in a fixed order and adds the revision clause only when it is non-empty.
 */
#include "agent/service/build_info.h"

// Set by the build for this file alone, from the checkout it configured.
#ifndef REMOTE_AGENT_REVISION
#define REMOTE_AGENT_REVISION ""
#endif

namespace agent {

namespace {

std::string Compiler() {
#if defined(__clang__)
  // The literal joins the compiler's own version macro at compile time, so the text names the
  // exact compiler that built this file.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

// An instrumented build behaves and performs differently: say so.
std::string Instrumentation() {
#if defined(__SANITIZE_ADDRESS__)
  return ", address-sanitizer";
#elif defined(__SANITIZE_THREAD__)
  return ", thread-sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return ", address-sanitizer";
#elif __has_feature(thread_sanitizer)
  return ", thread-sanitizer";
#else
  return "";
#endif
#else
  return "";
#endif
}

}  // namespace

std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string VersionLine() {
  // The instrumentation text brings its own leading comma. With no revision this gives, for
  // example, "remote-agent 1.0.0 (linux/amd64, gcc 12.2.0)".
  std::string line = "remote-agent " + std::string(kAgentVersion) + " (linux/" +
                     std::string(BuildArchitecture()) + ", " + Compiler() + Instrumentation();
  std::string revision = REMOTE_AGENT_REVISION;
  if (!revision.empty()) line += ", revision " + revision;
  return line + ")";
}

}  // namespace agent
