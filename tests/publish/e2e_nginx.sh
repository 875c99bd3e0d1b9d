#!/usr/bin/env bash
# A release made by tarvik-publish, served by Debian's nginx, upgrades an
# installed product through tarvik-cli; the next release, with one file
# changed, makes the client fetch only that file. Then the same with a
# signed, pinned catalog and the maker's key as the client's trusted-key.
# Usage: e2e_nginx.sh TARVIK-PUBLISH TARVIK-CLI TARVIK-MAKE-PE
set -euo pipefail
publish=$1 cli=$2 make_pe=$3
nginx=$(command -v nginx || true)
[ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
if [ -z "$nginx" ]; then echo "skipped: nginx is not installed (scripts/bootstrap installs it)"; exit 0; fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-publish-e2e.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# nginx on a free port of 127.0.0.1, serving $root/www.
mkdir -p "$root/www/lumnap/upgrade"
start_nginx() {
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    cat >"$root/nginx.conf" <<CONF
daemon off;
master_process off;
pid $root/nginx.pid;
error_log $root/nginx-error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $root/nginx-body; proxy_temp_path $root/nginx-proxy;
  fastcgi_temp_path $root/nginx-fastcgi; uwsgi_temp_path $root/nginx-uwsgi; scgi_temp_path $root/nginx-scgi;
  log_format requests '\$request_uri \$status';
  access_log $root/access.log requests;
  server { listen 127.0.0.1:$port; root $root/www; }
}
CONF
    "$nginx" -p "$root/" -e "$root/nginx-error.log" -c "$root/nginx.conf" 2>>"$root/nginx-error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  cat "$root/nginx-error.log" >&2
  fail "nginx did not start"
}
start_nginx

# What is installed, and the client's files.
install=$root/install
mkdir -p "$install/Bin"
"$make_pe" "$install/Sample.exe" 1.0.0.9
"$make_pe" "$install/Bin/Helper.dll" 1.2.0.0
work=$root/work
mkdir -p "$work"
printf 'Sample.exe,Quenbrix Sample,e2e\r\n' >"$work/Products.csv"
cat >"$root/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Sample.exe]
"Path"="$install/"
REG
settings() {
  (umask 077 && printf 'server = 127.0.0.1:%s,e2e,unused\nregistry = registry.reg\n%s' "$port" "${1:-}" \
    >"$root/tarvik.conf")
}

# Publishes the release folder $1 as the served tree (with the further
# arguments for tarvik-publish build), the previous one kept in $root/previous.
serve() {
  local release=$1
  shift
  rm -rf "$root/next" "$root/previous" && mkdir -p "$root/previous"
  if [ -d "$root/www/lumnap/upgrade/Sample" ]; then mv "$root/www/lumnap/upgrade/Sample" "$root/previous/"; fi
  "$publish" build "$release" --product Sample.exe --out "$root/next" "$@" >"$root/build.log" ||
    { cat "$root/build.log" >&2; fail "tarvik-publish build"; }
  mv "$root/next/Sample" "$root/www/lumnap/upgrade/"
}

# Runs tarvik-cli; $1: the exit status it must end with. The archives it
# fetched are left in $root/fetched.
upgrade() {
  : >"$root/access.log"
  local status=0
  TARVIK_SETTINGS="$root/tarvik.conf" "$cli" --work-folder "$work" --yes Sample.exe >"$root/cli.log" 2>&1 || status=$?
  [ "$status" -eq "$1" ] || { cat "$root/cli.log" >&2; fail "tarvik-cli exited with $status, not $1"; }
  sed -n 's|^/lumnap/upgrade/Sample/\([^ ]*\.zip\) 200$|\1|p' "$root/access.log" | sort | tr '\n' ' ' >"$root/fetched"
}
expect_fetched() {
  [ "$(cat "$root/fetched")" = "$1" ] || fail "fetched \"$(cat "$root/fetched")\", expected \"$1\""
}
same() { cmp -s "$1" "$2" || fail "$2 is not $1"; }

# The releases are signed an hour ago, a hundred seconds apart: a client
# refuses a catalog signed ahead of its clock.
signed=$(($(date +%s) - 3600))

# Release 1.0.0.10, unsigned.
mkdir -p "$root/r1/Bin"
"$make_pe" "$root/r1/Sample.exe" 1.0.0.10
"$make_pe" "$root/r1/Bin/Helper.dll" 1.2.0.1
settings
serve "$root/r1" --timestamp "$signed"
"$publish" verify "$root/www/lumnap/upgrade" --product Sample.exe >/dev/null || fail "verify of release 1"
upgrade 0
expect_fetched "Helper.zip Sample.zip "
same "$root/r1/Sample.exe" "$install/Sample.exe"
same "$root/r1/Bin/Helper.dll" "$install/Bin/Helper.dll"

# Release 1.0.0.11: only Sample.exe changed.
cp -r "$root/r1" "$root/r2"
"$make_pe" "$root/r2/Sample.exe" 1.0.0.11
serve "$root/r2" --timestamp "$((signed + 100))" --previous "$root/previous"
grep -q "Helper.zip  unchanged, archive reused" "$root/build.log" || fail "Helper.zip was not reused"
same "$root/previous/Sample/Helper.zip" "$root/www/lumnap/upgrade/Sample/Helper.zip"
upgrade 0
expect_fetched "Sample.zip "
same "$root/r2/Sample.exe" "$install/Sample.exe"

# Signed: release 1.0.0.12 with pins and the maker's key as the client's trusted-key.
"$publish" keygen --no-password --secret-key "$root/maker.key" --public-key "$root/maker.pub" >/dev/null
cp -r "$root/r2" "$root/r3"
"$make_pe" "$root/r3/Sample.exe" 1.0.0.12
serve "$root/r3" --timestamp "$((signed + 200))" --previous "$root/previous" --key "$root/maker.key"
"$publish" verify "$root/www/lumnap/upgrade" --key "$root/maker.pub" >/dev/null || fail "verify of release 3"
settings "trusted-key = $(sed -n 2p "$root/maker.pub")"$'\n'
upgrade 0
expect_fetched "Sample.zip "
same "$root/r3/Sample.exe" "$install/Sample.exe"

# A tampered archive under the same signed catalog, its length kept: refused
# by its pin, nothing installed.
served=$root/www/lumnap/upgrade/Sample/Sample.zip
cp "$served" "$root/genuine.zip"
printf '\377' | dd of="$served" bs=1 seek=60 conv=notrunc status=none
cmp -s "$served" "$root/genuine.zip" && fail "the archive was not altered"
"$make_pe" "$install/Sample.exe" 1.0.0.11
cp "$install/Sample.exe" "$root/installed.exe"
status=0
TARVIK_SETTINGS="$root/tarvik.conf" "$cli" --work-folder "$work" --yes Sample.exe >"$root/cli.log" 2>&1 || status=$?
[ $status -ne 0 ] || { cat "$root/cli.log" >&2; fail "a tampered archive was accepted"; }
grep -q "could not be upgraded: its SHA-256 is not the one its catalog pins" "$root/cli.log" ||
  { cat "$root/cli.log" >&2; fail "no reason for the refusal"; }
same "$root/installed.exe" "$install/Sample.exe"
echo "passed"
