#!/usr/bin/env bash
# Runs scripts/test.sh on another Debian release, as a new user there would: in a Debian root made
# with debootstrap from the package registry this machine's apt uses, with a clone of this
# checkout inside. Needs root. The root is kept and reused by later runs (delete it to start over).
#
#   scripts/test-on-debian.sh RELEASE [test.sh arguments]     e.g. scripts/test-on-debian.sh trixie
#
# The root lives in /var/tmp/korvane-debian/RELEASE, the clone in its /src/korvane (updated to this
# checkout's HEAD on every run: commit what you want tried) and the log of the last run in
# /var/tmp/korvane-debian/RELEASE.log. KORVANE_DEBIAN_MIRROR overrides the registry's address.
#
# The root is entered with pivot_root in a mount namespace of its own, not with chroot: the kernel
# refuses to create user namespaces inside a chroot, and the web process's sandbox (bubblewrap)
# needs them. Packages are installed with the network; the suite then runs in a network namespace
# of its own with loopback only, where its local servers, displays and buses cannot meet those of
# anything else running on this machine.
set -euo pipefail

release=${1:-}
if [ -z "$release" ] || [[ ! "$release" =~ ^[a-z]+$ ]]; then
  echo "usage: $0 RELEASE [test.sh arguments]   (RELEASE: a Debian code name, e.g. trixie)" >&2
  exit 2
fi
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap, mount namespaces, pivot_root)" >&2
  exit 1
fi

src=$(cd "$(dirname "$0")/.." && pwd)
base=/var/tmp/korvane-debian
target=$base/$release
log=$base/$release.log
mkdir -p "$base"

# One run at a time per root: two would share its apt state and build folders.
exec 9>"$base/$release.lock"
if ! flock -n 9; then
  echo "$0: another run is using $target (lock $base/$release.lock)" >&2
  exit 1
fi

# The first archive this machine's apt reads that is not the security archive.
host_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }' "$f"
  done
}
mirror=${KORVANE_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(host_mirror | grep -v -- '-security' | grep -E '/debian/?$' | head -n 1 || true)
fi
if [ -z "$mirror" ]; then
  echo "$0: found no Debian archive in /etc/apt (set KORVANE_DEBIAN_MIRROR)" >&2
  exit 1
fi
mirror=${mirror%/}
security=${mirror%/debian}/debian-security

exec > >(tee "$log") 2>&1
echo "== $(date -u '+%F %T') Korvane on Debian $release, from $mirror (HEAD $(git -C "$src" rev-parse --short HEAD))"
started=$(date +%s)

if [ ! -e "$target/etc/debian_version" ]; then
  command -v debootstrap >/dev/null || {
    echo "Installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
  }
  # Made aside and moved into place once whole, so that an interrupted run is not reused.
  rm -rf "$target.partial"
  echo "== debootstrap $release"
  debootstrap --variant=minbase --include=ca-certificates,git "$release" "$target.partial" "$mirror"
  mv "$target.partial" "$target"
  echo "== Root made in $(($(date +%s) - started)) s"
fi

# The machine's way out: its name servers, and the certificate authorities it added itself (a
# proxy's, say), without which the root could not reach npm where the machine can.
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
mkdir -p "$target/usr/local/share/ca-certificates"
find /usr/local/share/ca-certificates -maxdepth 1 -name '*.crt' -exec cp {} \
  "$target/usr/local/share/ca-certificates/" \;
rm -f "$target/etc/apt/sources.list"
cat >"$target/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $release $release-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $release-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# The clone: this checkout's HEAD. Its untracked build folders are kept between runs.
clone=$target/src/korvane
if [ ! -d "$clone/.git" ]; then
  mkdir -p "$target/src"
  git clone --no-local --quiet "$src" "$clone"
fi
git -C "$clone" fetch --quiet "$src" HEAD
git -C "$clone" checkout --quiet --force --detach FETCH_HEAD
echo "== Clone at $(git -C "$clone" log -1 --format='%h %s')"

# The inside of the root, run as its process 1 after pivot_root: the packages with the network,
# then the suite in a network namespace of its own.
cat >"$target/src/korvane-inside.sh" <<'EOF'
#!/bin/bash
set -euo pipefail
cd /src/korvane
export DEBIAN_FRONTEND=noninteractive
echo "== $(. /etc/os-release; echo "$PRETTY_NAME"), $(uname -m)"
update-ca-certificates >/dev/null
export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
scripts/deps.sh
scripts/npm_deps.sh
echo "== $(g++ --version | head -n 1); $(cmake --version | head -n 1)"
echo "== scripts/test.sh $*"
exec unshare --net /bin/bash -c 'ip link set lo up && exec scripts/test.sh "$@"' test.sh "$@"
EOF
chmod +x "$target/src/korvane-inside.sh"

set +e
unshare --mount --pid --fork --propagation private /bin/bash -s -- "$target" "$@" <<'EOF'
set -euo pipefail
target=$1
shift
# Nothing mounted here reaches the machine's own mounts.
mount --make-rprivate /
# pivot_root wants the new root to be a mount point.
mount --bind "$target" "$target"
mount -t proc -o nosuid,nodev,noexec proc "$target/proc"
mount --rbind /sys "$target/sys"
mount --make-rslave "$target/sys"
mount --rbind /dev "$target/dev"
mount --make-rslave "$target/dev"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$target/tmp"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$target/run"
mkdir -p "$target/run/lock" "$target/.old-root"
cd "$target"
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
# The inside sees none of this machine's environment.
exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" /src/korvane-inside.sh "$@"
EOF
status=$?
set -e
echo "== $(date -u '+%F %T') Debian $release: exit status $status after $(($(date +%s) - started)) s"
exit $status
