#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: its contents
# and their modes, its control data and maintainer scripts, lintian (no
# errors), systemd-analyze verify and security (an exposure no worse than
# the units' hardening reached, and the cgroup delegation the agent needs) on
# both units, and, as root, a dpkg -i /
# dpkg --purge round trip that leaves the machine as it found it (skipped
# with a message when not root, or when anything of the package is already
# on the machine). Ends with one line: "package test: passed" or
# "package test: FAILED ...".
#
#   scripts/package-test.sh      PACKAGE_TEST_BUDGET=seconds bounds the run (default 1800)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ -z ${PACKAGE_TEST_INNER:-} ]]; then
  budget="${PACKAGE_TEST_BUDGET:-1800}"
  # SIGTERM at the budget lets the round trip purge what it installed.
  PACKAGE_TEST_INNER=1 timeout --kill-after=120 "$budget" "$0" "$@"
  rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "package test: FAILED (the time budget of ${budget}s ran out)"
  fi
  exit $((rc == 0 ? 0 : 1))
fi

failures=()
pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures+=("$*")
}
finish() {
  if ((${#failures[@]})); then
    echo "package test: FAILED (${#failures[@]}): $(IFS=';'; echo "${failures[*]}")"
    exit 1
  fi
  echo "package test: passed"
  exit 0
}
trap 'exit 143' TERM

tmp="$(mktemp -d)"
installed=""
cleanup() {
  if [[ -n $installed ]]; then
    echo "== purging the package installed by this test"
    dpkg --purge remote-agent >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== package: scripts/package.sh"
deb="$("$root/scripts/package.sh" "$tmp/out" | tail -n 1)"
if [[ ! -f $deb ]]; then
  fail "scripts/package.sh did not build a package"
  finish
fi
pass "built $(basename "$deb")"

echo "== contents and modes (dpkg-deb --contents)"
declare -A want=(
  [./usr/bin/remote-agent]=-rwxr-xr-x
  [./lib/systemd/system/remote-agent.service]=-rw-r--r--
  [./usr/lib/systemd/user/remote-agent.service]=-rw-r--r--
  [./etc/remote-agent/remote-agent.yaml]=-rw-r-----
  [./etc/logrotate.d/remote-agent]=-rw-r--r--
  [./usr/share/man/man1/remote-agent.1.gz]=-rw-r--r--
  [./usr/share/doc/remote-agent/copyright]=-rw-r--r--
  [./usr/share/doc/remote-agent/changelog.gz]=-rw-r--r--
  [./usr/share/doc/remote-agent/README.md]=-rw-r--r--
  [./usr/share/doc/remote-agent/examples/remote-agent.yaml]=-rw-r--r--
)
declare -A got=()
while read -r mode owner _ _ _ path _; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner, not root/root"
  if [[ $mode == d* ]]; then
    [[ $mode == drwxr-xr-x ]] || fail "directory $path has mode $mode"
    continue
  fi
  got[$path]=$mode
  [[ -n ${want[$path]:-} ]] || fail "unexpected file in the package: $path"
done < <(dpkg-deb --contents "$deb")
for path in "${!want[@]}"; do
  if [[ -z ${got[$path]:-} ]]; then
    fail "missing from the package: $path"
  elif [[ ${got[$path]} != "${want[$path]}" ]]; then
    fail "$path has mode ${got[$path]}, want ${want[$path]}"
  fi
done
pass "contents and modes"

echo "== control data and maintainer scripts"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libc6 libcurl4 libssl3 libyaml-0-2 adduser ca-certificates; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $depends"
done
control="$tmp/control"
dpkg-deb --control "$deb" "$control"
if [[ "$(cat "$control/conffiles")" != $'/etc/remote-agent/remote-agent.yaml\n/etc/logrotate.d/remote-agent' ]]; then
  fail "conffiles: $(tr '\n' ' ' <"$control/conffiles")"
fi
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "$script is missing or not executable"
  sh -n "$control/$script" || fail "$script: shell syntax"
  # The operator enables and starts the service, never the package.
  if grep -En '(systemctl|deb-systemd-invoke|deb-systemd-helper)[^#]*[[:space:]](enable|start|restart|reload-or-restart)([[:space:]]|$)' \
    "$control/$script"; then
    fail "$script enables or starts the service"
  fi
done
pass "control data: Depends: $depends"

echo "== lintian"
if lintian --fail-on error --tag-display-limit 0 "$deb"; then
  pass "lintian reports no errors"
else
  fail "lintian reports errors"
fi
if dpkg-deb --contents "$deb" | grep -q 'lintian/overrides'; then
  fail "the package ships lintian overrides"
fi

echo "== systemd-analyze verify (units from the package)"
extract="$tmp/extract"
dpkg-deb -x "$deb" "$extract"
# The units name /usr/bin/remote-agent: point copies at the unpacked binary.
mkdir -p "$tmp/units/system" "$tmp/units/user"
sed "s|/usr/bin/remote-agent|$extract/usr/bin/remote-agent|" \
  "$extract/lib/systemd/system/remote-agent.service" >"$tmp/units/system/remote-agent.service"
sed "s|/usr/bin/remote-agent|$extract/usr/bin/remote-agent|" \
  "$extract/usr/lib/systemd/user/remote-agent.service" >"$tmp/units/user/remote-agent.service"
verify() {  # verify system|user UNIT-FILE [--man=no]
  local scope=$1 unit=$2
  shift 2
  local out
  mkdir -p "$tmp/xdg"
  chmod 0700 "$tmp/xdg"
  out="$(XDG_RUNTIME_DIR="$tmp/xdg" systemd-analyze "--$scope" verify "$@" "$unit" 2>&1)"
  local rc=$?
  [[ -n $out ]] && echo "$out"
  # verify also reports other units of this machine; only ours count.
  if ((rc != 0)) || grep -q "remote-agent.service" <<<"$out"; then
    fail "systemd-analyze --$scope verify $(basename "$(dirname "$unit")")/$(basename "$unit")"
  else
    pass "systemd-analyze --$scope verify $unit"
  fi
}
verify system "$tmp/units/system/remote-agent.service" --man=no
verify user "$tmp/units/user/remote-agent.service" --man=no

echo "== systemd-analyze security (units from the package)"
# Each unit's exposure must stay at or below what its hardening reached (out
# of 100: 45 is 4.5 "OK"). The user unit counts as root offline, since a user
# manager names no User=, so its capabilities weigh in although it has none.
security() {  # security system|user UNIT-FILE MAX-EXPOSURE
  local scope=$1 unit=$2 max=$3
  local out
  out="$(XDG_RUNTIME_DIR="$tmp/xdg" systemd-analyze "--$scope" security --offline=true \
    --threshold="$max" "$unit" 2>&1)"
  local rc=$?
  local level
  level="$(sed -n 's/^.*Overall exposure level for [^:]*: //p' <<<"$out")"
  if ((rc != 0)); then
    fail "systemd-analyze --$scope security: $level, above $max/100"
  else
    pass "systemd-analyze --$scope security: $level"
  fi
}
security system "$tmp/units/system/remote-agent.service" 45
security user "$tmp/units/user/remote-agent.service" 76
# The agent contains each turn in a cgroup of its own below the unit's, which
# needs the unit's cgroup delegated and writable.
for unit in "$tmp/units/system/remote-agent.service" "$tmp/units/user/remote-agent.service"; do
  name="$(basename "$(dirname "$unit")")/$(basename "$unit")"
  grep -qx 'Delegate=yes' "$unit" || fail "$name lacks Delegate=yes"
  if grep -q '^ProtectControlGroups=' "$unit"; then
    fail "$name sets ProtectControlGroups=, which makes the delegated cgroup read-only"
  fi
done

echo "== install round trip (dpkg -i, dpkg --purge)"
owned=(/usr/bin/remote-agent /lib/systemd/system/remote-agent.service
  /usr/lib/systemd/user/remote-agent.service /etc/remote-agent /etc/logrotate.d/remote-agent
  /var/lib/remote-agent /var/log/remote-agent /usr/share/doc/remote-agent
  /usr/share/man/man1/remote-agent.1.gz)
present() {
  local p
  for p in "${owned[@]}"; do [[ -e $p ]] && echo "$p"; done
  getent passwd remote-agent >/dev/null && echo "user remote-agent"
  getent group remote-agent >/dev/null && echo "group remote-agent"
  dpkg-statoverride --list /etc/remote-agent/remote-agent.yaml >/dev/null && echo "statoverride"
  dpkg-query -W -f='${Status}' remote-agent 2>/dev/null | grep -qv 'not-installed' &&
    echo "package remote-agent"
}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the install round trip needs root"
elif [[ -n "$(present)" ]]; then
  echo "skipped: the machine already has parts of the package: $(present | tr '\n' ' ')"
else
  installed=yes
  if ! dpkg -i "$deb"; then
    fail "dpkg -i"
  else
    pass "dpkg -i"
    entry="$(getent passwd remote-agent)"
    IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
    [[ $uid -lt 1000 && $home == /var/lib/remote-agent && $shell == */nologin ]] ||
      fail "service user: $entry"
    for check in "/var/lib/remote-agent remote-agent:remote-agent 750" \
      "/var/lib/remote-agent/workspaces remote-agent:remote-agent 750" \
      "/var/log/remote-agent remote-agent:remote-agent 750" \
      "/etc/remote-agent/remote-agent.yaml root:remote-agent 640"; do
      read -r path owner mode <<<"$check"
      actual="$(stat -c '%U:%G %a' "$path" 2>&1)"
      [[ $actual == "$owner $mode" ]] || fail "$path is $actual, want $owner $mode"
    done
    if compgen -G "/etc/systemd/system/*.wants/remote-agent.service" >/dev/null; then
      fail "the service was enabled by the installation"
    fi
    /usr/bin/remote-agent -version | grep -q '^remote-agent 1\.0\.0 ' || fail "remote-agent -version"
    verify system /lib/systemd/system/remote-agent.service
    verify user /usr/lib/systemd/user/remote-agent.service
    as_service() { setpriv --reuid=remote-agent --regid=remote-agent --init-groups env -i \
      HOME=/var/lib/remote-agent PATH=/usr/bin:/bin "$@"; }
    # The sample configuration is read by the service user and refused
    # until it is filled in.
    out="$(cd /var/lib/remote-agent && as_service /usr/bin/remote-agent -check \
      -c /etc/remote-agent/remote-agent.yaml)"
    [[ $? -eq 1 && $out == *"controller-url must be an HTTP or HTTPS URL"* ]] ||
      fail "-check of the unconfigured sample: $out"
    # Configured: the package's directories serve for the workspaces and the log.
    printf 'controller-url: http://127.0.0.1:9\nregistration-token: "t"\n' \
      >>/etc/remote-agent/remote-agent.yaml
    out="$(cd /var/lib/remote-agent && as_service /usr/bin/remote-agent -check \
      -c /etc/remote-agent/remote-agent.yaml)"
    [[ $out == *'ok: workspace-root "/var/lib/remote-agent/workspaces" is a writable directory'* &&
      $out == *'ok: log-file "/var/log/remote-agent/remote-agent.log" would be created'* ]] ||
      fail "-check of the configured sample: $out"
    edited="$(cat /etc/remote-agent/remote-agent.yaml)"
    if dpkg -i "$deb" >/dev/null; then
      [[ "$(cat /etc/remote-agent/remote-agent.yaml)" == "$edited" ]] ||
        fail "reinstalling replaced the edited configuration"
      actual="$(stat -c '%U:%G %a' /etc/remote-agent/remote-agent.yaml)"
      [[ $actual == "root:remote-agent 640" ]] || fail "after reinstalling the configuration is $actual"
    else
      fail "dpkg -i a second time"
    fi
    if command -v logrotate >/dev/null; then
      logrotate -d /etc/logrotate.d/remote-agent >/dev/null 2>&1 || fail "logrotate -d"
    fi
    pass "installed state"
  fi
  if dpkg --purge remote-agent; then
    installed=""
    left="$(present)"
    if [[ -n $left ]]; then
      fail "left after purge: $(tr '\n' ' ' <<<"$left")"
    else
      pass "dpkg --purge left the machine as it was"
    fi
  else
    fail "dpkg --purge"
  fi
fi

finish
