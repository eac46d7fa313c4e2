#!/usr/bin/env bash
# Builds the Debian package of Orvel VPN from programs that are already built:
#   packaging/linux/build-deb.sh BUILD_DIR OUT_DIR [ENGINES_DIR]
# BUILD_DIR/bin holds orvel-service and orvel-vpn. ENGINES_DIR, when given, holds the outside
# programs OrvelRouting and OrvelBypass, which go next to the service (it looks for them in its
# own folder first). Writes OUT_DIR/orvel-vpn_<version>_amd64.deb and prints its path.
# Needs dpkg-dev (dpkg-shlibdeps, dpkg-gencontrol) and binutils; no root (file owners are set by
# dpkg-deb --root-owner-group).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  sed -n '2,8p' "$0" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
engines=${3:-}
if [ -n "$engines" ]; then engines=$(cd "$engines" && pwd); fi

# The one place the version is set: the project's CMakeLists.txt.
version=$(sed -n 's/^set(ORVEL_VERSION "\([^"]*\)")$/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "build-deb: no ORVEL_VERSION in CMakeLists.txt" >&2
  exit 1
fi
package=orvel-vpn
maintainer=${ORVEL_DEB_MAINTAINER:-"Orvel VPN developers <packages@orvel-vpn.example.com>"}
libdir=/usr/lib/$package

for program in orvel-service orvel-vpn orvel-vpn-window orvelctl; do
  if [ ! -x "$build/bin/$program" ]; then
    echo "build-deb: $build/bin/$program is missing (build first)" >&2
    exit 1
  fi
done

# The test stand-ins answer like the outside programs but tunnel nothing; they are never shipped.
# They are recognised by the names of the environment variables that steer them.
is_standin() {
  grep -q -a -E 'ORVEL_(BYPASS_)?STANDIN_' "$1"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The staged tree sits where Debian's tools expect a package's files: debian/<package>/.
stage=$work/src/debian/$package
umask 022

strip_program() {
  # As Debian's own packages do: no debugging symbols, no compiler notes.
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$1"
}

# Programs.
install -d "$stage$libdir"
for program in orvel-service orvel-vpn orvel-vpn-window orvelctl; do
  install -m 0755 "$build/bin/$program" "$stage$libdir/$program"
  strip_program "$stage$libdir/$program"
done
# The command-line client on the PATH, with its manual page and bash completion.
install -d "$stage/usr/bin" "$stage/usr/share/man/man1" "$stage/usr/share/bash-completion/completions"
ln -s "../lib/$package/orvelctl" "$stage/usr/bin/orvelctl"
gzip -9nc "$here/orvelctl.1" >"$stage/usr/share/man/man1/orvelctl.1.gz"
chmod 0644 "$stage/usr/share/man/man1/orvelctl.1.gz"
install -m 0644 "$here/orvelctl.bash-completion" "$stage/usr/share/bash-completion/completions/orvelctl"
shipped_engines=()
if [ -n "$engines" ]; then
  for engine in OrvelRouting OrvelBypass; do
    src=$engines/$engine
    if [ ! -f "$src" ]; then
      echo "build-deb: $src is missing" >&2
      exit 1
    fi
    if is_standin "$src"; then
      echo "build-deb: $src is a test stand-in, not the real program; refusing to package it" >&2
      exit 1
    fi
    install -m 0755 "$src" "$stage$libdir/$engine"
    if file -b "$src" | grep -q '^ELF .*, not stripped'; then strip_program "$stage$libdir/$engine"; fi
    shipped_engines+=("$engine")
  done
fi

# The service unit, the polkit rule and the desktop entry: the files install.sh installs, with
# the package's program folder in place of /opt/orvel-vpn.
relocate() {
  sed -e "s|/opt/orvel-vpn/bin/|$libdir/|g" \
      -e "s|^WorkingDirectory=/opt/orvel-vpn\$|WorkingDirectory=$libdir|" \
      -e "s|file:///opt/orvel-vpn/README.md|file:///usr/share/doc/$package/README.md.gz|" "$1"
}
install -d "$stage/lib/systemd/system" "$stage/usr/share/polkit-1/rules.d" \
  "$stage/usr/share/applications"
relocate "$here/orvel-service.service" >"$stage/lib/systemd/system/orvel-service.service"
install -m 0644 "$here/50-orvel-vpn.rules" "$stage/usr/share/polkit-1/rules.d/50-orvel-vpn.rules"
relocate "$here/orvel-vpn.desktop" >"$stage/usr/share/applications/orvel-vpn.desktop"
if grep -l /opt/ "$stage/lib/systemd/system/orvel-service.service" \
     "$stage/usr/share/applications/orvel-vpn.desktop"; then
  echo "build-deb: a path under /opt is left in the files above" >&2
  exit 1
fi

# What lintian would otherwise report, each with the reason in the file.
install -D -m 0644 "$here/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/$package"

# Icons.
for size in 16 24 32 48 64 256; do
  install -D -m 0644 "$root/resources/icons/orvel-$size.png" \
    "$stage/usr/share/icons/hicolor/${size}x${size}/apps/orvel-vpn.png"
done
install -D -m 0644 "$root/resources/icons/orvel.svg" \
  "$stage/usr/share/icons/hicolor/scalable/apps/orvel-vpn.svg"

# Documentation: the statement of terms, changelog (a native package: changelog.gz), the README.
doc=$stage/usr/share/doc/$package
install -d "$doc"
# Debian wants a statement of terms in every package. The project has not chosen a licence yet,
# so the file says where the programs come from and claims nothing more.
{
  echo "orvel-vpn: the Orvel VPN desktop client and its background service,"
  echo "built from the Orvel VPN source tree by scripts/package.sh."
  echo
  echo "The terms under which these programs may be used and passed on are those"
  echo "stated by the Orvel VPN project; this package adds none of its own."
  if ((${#shipped_engines[@]})); then
    echo
    echo "Also shipped: ${shipped_engines[*]/#/${libdir#/}/}"
    echo "The routing engine (OrvelRouting) and the bypass proxy (OrvelBypass) are"
    echo "outside programs added when this package was built; their own licences"
    echo "apply to them."
  fi
} >"$doc/copyright"
# The changelog's date is that of the last commit, so that a rebuild of the same tree gives the
# same file.
date_epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$date_epoch}
changelog=$work/src/debian/changelog
cat >"$changelog" <<EOT
$package ($version) unstable; urgency=medium

  * Release $version. What it contains: README.md in this folder.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOT
gzip -9nc "$changelog" >"$doc/changelog.gz"
gzip -9nc "$root/README.md" >"$doc/README.md.gz"
chmod 0644 "$doc"/*.gz

# Control data: Depends from the libraries the shipped programs link (dpkg-shlibdeps), the size
# from the staged tree (dpkg-gencontrol).
sed "s|@MAINTAINER@|$maintainer|" "$here/debian/control.in" >"$work/src/debian/control"
elves=()
for f in "$stage$libdir"/*; do
  if file -b "$f" | grep -q '^ELF .*dynamically linked'; then elves+=("$f"); fi
done
install -d -m 0755 "$stage/DEBIAN"
(cd "$work/src" && dpkg-shlibdeps -Tdebian/substvars "${elves[@]}")
(cd "$work/src" && dpkg-gencontrol -p"$package" -P"$stage" -Tdebian/substvars -fdebian/files)
for script in prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done
# The postinst carries the data directory's layout script (the one install.sh runs) in itself.
awk -v layout="$here/data-layout.sh" '
  /#@DATA_LAYOUT@$/ {
    while ((getline line < layout) > 0) if (line !~ /^#!/) print line
    close(layout)
    next
  }
  { print }' "$here/debian/postinst" >"$work/postinst"
if grep -q '@DATA_LAYOUT@' "$work/postinst" || ! grep -q '^real_dir()' "$work/postinst"; then
  echo "build-deb: the data directory's layout did not go into the postinst" >&2
  exit 1
fi
install -m 0755 "$work/postinst" "$stage/DEBIAN/postinst"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

deb=$out/${package}_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
