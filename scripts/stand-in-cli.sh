#!/bin/sh
# A stand-in for the codex and claude CLIs, for trying the agent on a machine
# without them. It reads the prompt from standard input and answers by
# echoing it, printing a few lines over about two seconds so that the
# streaming can be watched. With --json among its arguments it speaks the
# Codex CLI's JSON event lines; otherwise plain text like `claude -p`.
# "--version" prints a version line, as the agent's Codex probe expects.
set -u

for arg in "$@"; do
  if [ "$arg" = "--version" ]; then
    echo "stand-in-cli 1.0.0"
    exit 0
  fi
done

json=0
for arg in "$@"; do
  [ "$arg" = "--json" ] && json=1
done

prompt=$(cat)
[ -n "$prompt" ] || prompt="(empty prompt)"

# The prompt as the body of a JSON string (other control characters dropped).
json_text() {
  printf '%s\n' "$1" | tr -d '\001-\010\013-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e "s/$(printf '\t')/\\\\t/g" |
    awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print }'
}

if [ "$json" -eq 1 ]; then
  echo '{"type":"thread.started","thread_id":"stand-in"}'
  echo '{"type":"turn.started"}'
  sleep 0.5
  echo '{"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"Reading the prompt"}}'
  sleep 0.5
  echo '{"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"pwd","aggregated_output":"","exit_code":null,"status":"in_progress"}}'
  sleep 0.5
  printf '{"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"pwd","aggregated_output":"%s\\n","exit_code":0,"status":"completed"}}\n' "$(json_text "$(pwd)")"
  sleep 0.5
  printf '{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"You said: %s"}}\n' "$(json_text "$prompt")"
  echo '{"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":0}}'
else
  echo "Thinking about the prompt..."
  sleep 0.7
  echo "Working in $(pwd)"
  sleep 0.7
  echo "Almost done."
  sleep 0.6
  printf 'You said: %s\n' "$prompt"
fi
