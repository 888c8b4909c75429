#!/usr/bin/env bash
# Builds the Debian package of the agent from the production build
# (scripts/build.sh release: -O2, Debian's hardening flags), for Debian 12:
#   /usr/bin/remote-agent                       the agent, stripped
#   /lib/systemd/system/remote-agent.service    the system unit
#   /usr/lib/systemd/user/remote-agent.service  the user unit
#   /etc/remote-agent/remote-agent.yaml         sample configuration (conffile, 0640)
#   /etc/logrotate.d/remote-agent               log rotation with SIGHUP (conffile)
#   /usr/share/man/man1/remote-agent.1.gz, /usr/share/doc/remote-agent/
# with the maintainer scripts of packaging/debian. Runtime dependencies are
# computed by dpkg-shlibdeps. Prints the .deb's path on its last line.
#
#   scripts/package.sh [output-directory]      (default: build/package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/package}"
maintainer="remote-agent maintainers <maintainers@users.noreply.c-seed-5bf084a4.example>"

echo "== building the release flavour (build/release)" >&2
"$root/scripts/build.sh" release remote-agent >&2
build="$root/build/release"

version="$("$build/remote-agent" -version | awk '{print $2}')"
arch="$(dpkg --print-architecture)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps expects the tree where a source package would stage it.
stage="$work/src/debian/remote-agent"

echo "== staging the package tree" >&2
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
# Debian 12 keeps system units in /lib and user units in /usr/lib. Moved
# here rather than set in the build's cache, which a later
# "cmake --install build/release --prefix ..." would then still follow.
install -d "$stage/lib/systemd/system" "$stage/usr/lib/systemd/user"
mv "$stage/usr/lib/systemd/system/remote-agent.service" "$stage/lib/systemd/system/"
mv "$stage/usr/share/systemd/user/remote-agent.service" "$stage/usr/lib/systemd/user/"
rmdir "$stage/usr/lib/systemd/system" "$stage/usr/share/systemd/user" "$stage/usr/share/systemd"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$stage/usr/bin/remote-agent"
doc="$stage/usr/share/doc/remote-agent"
mkdir -p "$doc/examples"
mv "$doc/remote-agent.yaml" "$doc/examples/remote-agent.yaml"
install -m 0644 "$root/packaging/debian/copyright" "$doc/copyright"
gzip -9n -c "$root/packaging/debian/changelog" >"$doc/changelog.gz"
gzip -9n "$stage/usr/share/man/man1/remote-agent.1"
install -d -m 0755 "$stage/etc/remote-agent" "$stage/etc/logrotate.d"
# Root's until the postinst hands it to the group remote-agent, which does
# not exist yet: it holds the registration token.
install -m 0640 "$root/packaging/remote-agent.yaml" "$stage/etc/remote-agent/remote-agent.yaml"
install -m 0644 "$root/packaging/logrotate" "$stage/etc/logrotate.d/remote-agent"
# Whatever umask this ran under, the tree is what the package promises.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr/share" "$stage/usr/lib" "$stage/lib" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/remote-agent"

echo "== computing dependencies (dpkg-shlibdeps)" >&2
mkdir -p "$stage/DEBIAN"
printf 'Source: remote-agent\n\nPackage: remote-agent\nArchitecture: any\n' \
  >"$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O debian/remote-agent/usr/bin/remote-agent)"
shlibs="${shlibs#shlibs:Depends=}"
depends="$shlibs, adduser, ca-certificates"

size="$(du -k -s --apparent-size --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  "$root/packaging/debian/control.in" >"$stage/DEBIAN/control"
install -m 0644 "$root/packaging/debian/conffiles" "$stage/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$root/packaging/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$(cd "$out" && pwd)/remote-agent_${version}_${arch}.deb"
echo "== writing the package" >&2
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
