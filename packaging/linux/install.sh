#!/usr/bin/env bash
# Installs Orvel VPN from a build tree on this machine (run as root):
#   sudo packaging/linux/install.sh [build dir]    (default: build)
# Puts the programs into /opt/orvel-vpn/bin, the service unit into systemd, the desktop entry,
# icons and polkit rule in place, and makes the data directory /var/lib/OrvelVPN (data-layout.sh)
# for the group "orvel". Add desktop users to that group: usermod -aG orvel <user>.
# The routing engine and the bypass proxy are not part of this build: put them next to the
# programs as /opt/orvel-vpn/bin/OrvelRouting and /opt/orvel-vpn/bin/OrvelBypass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
prefix=/opt/orvel-vpn
group=orvel

if [ "$(id -u)" -ne 0 ]; then
  echo "install: run as root" >&2
  exit 1
fi

groupadd -f "$group"
install -d -m 0755 "$prefix/bin"
for program in orvel-service orvel-vpn orvel-vpn-window; do
  if [ -x "$build/bin/$program" ]; then
    install -m 0755 "$build/bin/$program" "$prefix/bin/$program"
  fi
done
install -m 0644 "$root/README.md" "$prefix/README.md"

# The data directory: the group's users write config/ and assets/, only the service writes the
# rest (an older group-writable layout is mended; data-layout.sh says how).
"$here/data-layout.sh" /var/lib/OrvelVPN "$group"

install -m 0644 "$here/orvel-service.service" /etc/systemd/system/orvel-service.service
install -d -m 0755 /etc/polkit-1/rules.d
install -m 0644 "$here/50-orvel-vpn.rules" /etc/polkit-1/rules.d/50-orvel-vpn.rules

install -m 0644 "$here/orvel-vpn.desktop" /usr/share/applications/orvel-vpn.desktop
for size in 16 24 32 48 64 256; do
  icon="$root/resources/icons/orvel-$size.png"
  if [ -f "$icon" ]; then
    install -D -m 0644 "$icon" "/usr/share/icons/hicolor/${size}x${size}/apps/orvel-vpn.png"
  fi
done
if [ -f "$root/resources/icons/orvel.svg" ]; then
  install -D -m 0644 "$root/resources/icons/orvel.svg" /usr/share/icons/hicolor/scalable/apps/orvel-vpn.svg
fi
gtk-update-icon-cache -q /usr/share/icons/hicolor 2>/dev/null || true

if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable orvel-service.service
  echo "install: enabled orvel-service.service (start it with: systemctl start orvel-service)"
fi
for engine in OrvelRouting OrvelBypass; do
  if [ ! -x "$prefix/bin/$engine" ]; then
    echo "install: $prefix/bin/$engine is missing: the service cannot connect without it" >&2
  fi
done
echo "install: done. Add desktop users to the group '$group' (usermod -aG $group <user>)."
