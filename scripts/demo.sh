#!/usr/bin/env bash
# One conversation turn end to end on this machine: sets the machine up,
# builds the agent and the demo driver (the -O2 release flavour the package
# is made from), starts the local controller on loopback and the agent
# against it, submits one turn with the prompt given here (or a default one),
# shows the streamed output as it arrives and the final result, and stops the
# agent with SIGTERM.
#
#   scripts/demo.sh ["prompt"]
#
# The CLI: a real `codex` (or else `claude`) on PATH is used when the demo
# does not run as root; as root the agent runs as uid 65534, which has no
# login for them, so the bundled stand-in (scripts/stand-in-cli.sh) answers
# instead. DEMO_CLI=codex|claude|stand-in overrides the choice.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prompt="${1:-Hello agent, where are you running?}"

"$root/scripts/setup.sh"
if [[ ${DEMO_CLI:-} == codex || ${DEMO_CLI:-} == claude ]] && ! command -v "$DEMO_CLI" >/dev/null; then
  echo "demo failed: DEMO_CLI=$DEMO_CLI, but no $DEMO_CLI is installed (not found on PATH)" >&2
  exit 1
fi
echo "== building remote-agent and agent-demo (build/release, -O2; the first build takes a few minutes)"
build_log="$(mktemp)"
# Progress as it happens; the whole output only when the build fails.
set +e
"$root/scripts/build.sh" release remote-agent agent-demo 2>&1 | tee "$build_log" |
  sed -un 's/^\(\[ *[0-9]*%\] \)\(Building\|Linking\)/   \1\2/p'
build_status=${PIPESTATUS[0]}
set -e
if ((build_status != 0)); then
  echo "== the build failed (status $build_status); its output:"
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

work="$(mktemp -d /tmp/remote-agent-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -p "$work/bin" "$work/workspace" "$work/home" "$work/logs"
cp "$root/build/release/remote-agent" "$work/bin/remote-agent"

choice="${DEMO_CLI:-auto}"
if [[ "$choice" == auto ]]; then
  choice=stand-in
  if [[ $(id -u) -ne 0 ]]; then
    if command -v codex >/dev/null; then choice=codex
    elif command -v claude >/dev/null; then choice=claude
    fi
  elif command -v codex >/dev/null || command -v claude >/dev/null; then
    echo "== a real CLI is installed, but as root the agent runs as uid 65534 without its login;"
    echo "   using the stand-in (DEMO_CLI=codex or DEMO_CLI=claude tries the real one)"
  fi
fi
case "$choice" in
  codex) cli_type=CODEX; cli_command="$(command -v codex)"
    echo "== CLI: the real Codex CLI, $cli_command" ;;
  claude) cli_type=CLAUDE; cli_command="$(command -v claude)"
    echo "== CLI: the real Claude CLI, $cli_command" ;;
  stand-in) cli_type=CODEX; cli_command="$work/bin/stand-in-cli"
    install -m 0755 "$root/scripts/stand-in-cli.sh" "$cli_command"
    echo "== CLI: the bundled stand-in (scripts/stand-in-cli.sh), speaking the Codex CLI's JSON events" ;;
  *) echo "DEMO_CLI must be codex, claude or stand-in" >&2; exit 2 ;;
esac

if [[ $(id -u) -eq 0 ]]; then
  chown 65534:65534 "$work/workspace" "$work/home" "$work/logs"
fi

status=0
"$root/build/release/agent-demo" --agent "$work/bin/remote-agent" --dir "$work" \
  --cli-type "$cli_type" --cli-command "$cli_command" --prompt "$prompt" --timeout 45 \
  </dev/null || status=$?
if ((status != 0)); then
  echo "demo failed (status $status): see the lines starting with \"== demo failed\" above" >&2
  exit "$status"
fi
