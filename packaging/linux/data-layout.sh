#!/bin/sh
# Makes the data directory of Orvel VPN, or mends an older one, as root:
#   data-layout DATA_DIR GROUP
# install.sh runs it; the package's postinst carries it as its function data_layout. The layout (GROUP is the desktop users' group, "orvel"):
#   DATA_DIR/               root:GROUP 0750   nobody but root creates or renames anything here
#   DATA_DIR/config/        root:GROUP 2770   the users' settings and remote configuration
#   DATA_DIR/assets/        root:GROUP 2770   the users' rule sets
#   DATA_DIR/logs/          root:GROUP 2750   the service's logs and its children's, files 0640
#   DATA_DIR/private/       root:root  0700   the service's own files (the engine's cache)
#   DATA_DIR/service.json   root:GROUP 0640   written by the service at each start
#   DATA_DIR/secret.key     root:GROUP 0640
# Earlier versions made DATA_DIR and its folders group-writable (2775), so a member of the group
# may have planted links, hard links or folders in place of any of these names. Nothing here
# follows a link: the directory itself is closed to the group first, so that nobody else can
# change its entries while they are looked at; then a name that is not what it should be (a link,
# a file where a folder belongs, a folder or a hard link where a file belongs) is removed, never
# used, and the folder or file is made anew. Ownership and modes are only ever changed on an entry
# just seen to be a plain folder, or a plain file with one link, in a folder only root can change.
# The contents of config/ and assets/ are the users' and stay as they are (the service reads them
# as untrusted input). The desktop program's own log no longer lives in logs/ (each user has it in
# ~/.local/state/OrvelVPN/logs/): what it left there is removed.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: data-layout DATA_DIR GROUP" >&2
  exit 2
fi
data=$1
group=$2

say() { echo "orvel-vpn: $*" >&2; }

# stat fields of a name itself (never of a link's target).
owner_of() { stat -c %u -- "$1"; }
mode_of() { stat -c %a -- "$1"; }

# real_dir PATH OWNER:GROUP MODE: PATH becomes a folder (not a link to one) with that owner and
# mode. A link or anything else of that name is removed first. Modes are given with all four
# digits and a leading 0 where the set-group-ID bit must go (chmod keeps it on folders otherwise).
real_dir() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then
    say "removed $1: a link or a file stood in place of the folder"
    rm -f -- "$1"
  fi
  if [ ! -d "$1" ]; then
    mkdir -m 0700 -- "$1"
  fi
  chown -h -- "$2" "$1"
  chmod -- "$3" "$1"
}

# The data directory itself is made by root in a root-only parent (/var/lib). A link there was
# made by an administrator; its target would be changed below, so it is refused rather than
# followed.
if [ -L "$data" ]; then
  say "$data is a symbolic link; make it a folder (the data directory's rights are set on it)"
  exit 1
fi
parent=$(dirname -- "$data")
[ -d "$parent" ] || mkdir -p -- "$parent"
real_dir "$data" "root:$group" 00750

# The service's files in the data directory.
if [ -L "$data/service.json" ] || [ -e "$data/service.json" ]; then
  # Rewritten by the service at each start; an older one may have been written by anyone.
  rm -rf -- "$data/service.json"
fi
key=$data/secret.key
if [ -L "$key" ] || { [ -e "$key" ] && [ ! -f "$key" ]; }; then
  say "removed $key: not a plain file"
  rm -rf -- "$key"
elif [ -f "$key" ] && [ "$(stat -c %h -- "$key")" -ne 1 ]; then
  say "removed $key: a hard link to another file"
  rm -f -- "$key"
elif [ -f "$key" ]; then
  chown -h -- "root:$group" "$key"
  chmod -- 0640 "$key"
fi

# The users' folders.
real_dir "$data/config" "root:$group" 02770
real_dir "$data/assets" "root:$group" 02770

# The logs: closed to the group first, then every entry checked.
logs=$data/logs
real_dir "$logs" "root:$group" 02750
# Folders, links and anything else that is no plain file; then hard links (the same file under
# another name elsewhere), files that are not root's (written by a user's program) and the
# desktop program's own logs (ui.log and its rotated copies).
find -P "$logs" -mindepth 1 -maxdepth 1 ! -type f -printf 'orvel-vpn: removed %p: not a plain file\n' \
  -exec rm -rf -- {} + >&2
find -P "$logs" -mindepth 1 -maxdepth 1 -type f -links +1 \
  -printf 'orvel-vpn: removed %p: a hard link to another file\n' -exec rm -f -- {} + >&2
find -P "$logs" -mindepth 1 -maxdepth 1 -type f \( -name 'ui.log' -o -name 'ui-*.log' \
  -o -name 'ui-*.log.gz' \) \
  -printf 'orvel-vpn: removed %p: the desktop program keeps its log in each user'"'"'s folder now\n' \
  -exec rm -f -- {} + >&2
find -P "$logs" -mindepth 1 -maxdepth 1 -type f ! -uid 0 \
  -printf 'orvel-vpn: removed %p: not written by the service\n' -exec rm -f -- {} + >&2
# What is left: the service's own logs, root's plain files with one link.
find -P "$logs" -mindepth 1 -maxdepth 1 -type f -uid 0 -links 1 \
  -exec chown -h -- "root:$group" {} + -exec chmod -- 0640 {} +

# The service's private folder: kept only when it is root's alone already; anything else may hold
# what a user placed there (it did not exist in earlier versions, so a user could make it).
private=$data/private
if [ -d "$private" ] && [ ! -L "$private" ] &&
  { [ "$(owner_of "$private")" != 0 ] || [ "$(mode_of "$private")" != 700 ]; }; then
  say "removed $private: made or opened by someone other than the service"
  rm -rf -- "$private"
fi
real_dir "$private" root:root 00700
