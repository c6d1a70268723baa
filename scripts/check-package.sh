#!/usr/bin/env bash
# Checks the Debian package of the node without installing it on this system.
#   scripts/check-package.sh            builds it first (make package)
#   scripts/check-package.sh FILE.deb   checks FILE.deb
# Unpacks it into a throw-away folder and checks the control fields, the
# files it holds, that the binary runs, the conffiles, the systemd unit
# (systemd-analyze verify, when installed) and what the maintainer scripts
# do, run against stand-in commands. One line per failed check; exits 1
# when any failed.

# `CONDITION && pass || fail ...` is an if-then-else here: pass never fails.
# shellcheck disable=SC2015
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
version="$(sed -n 's/^project(dvm VERSION \([0-9.]*\).*/\1/p' \
  "$root/CMakeLists.txt")"

work="$(mktemp -d "${TMPDIR:-/tmp}/dvm-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
  deb="$1"
else
  if ! make -C "$root" --no-print-directory package >"$work/package.log" 2>&1
  then
    cat "$work/package.log" >&2
    echo "check-package: make package failed" >&2
    exit 2
  fi
  deb="$root/build/release/dvm_${version}_$(dpkg --print-architecture).deb"
fi
if [ ! -f "$deb" ]; then
  echo "check-package: $deb: no such package" >&2
  exit 2
fi
tree="$work/root"
control="$work/control"
dpkg-deb -x "$deb" "$tree"
dpkg-deb -e "$deb" "$control"

checks=0
failures=0
pass() { checks=$((checks + 1)); }
fail() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "FAILED: $*"
}

field() { dpkg-deb -f "$deb" "$1"; }

# Control fields.
[ "$(field Package)" = "dvm" ] && pass ||
  fail "Package is \"$(field Package)\", not dvm"
[ "$(field Version)" = "$version" ] && pass ||
  fail "Version is \"$(field Version)\", not the project's $version"
for name in Maintainer Description Section Priority Architecture; do
  [ -n "$(field "$name")" ] && pass || fail "control field $name is missing"
done

# Depends: sqlite, and the package of every library the binary links.
depends="$(field Depends)"
depends_on() {  # the package names of Depends, alternatives included
  tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' |
    grep -qxF "$1"
}
depends_on 'libsqlite3-0' && pass ||
  fail "Depends lacks libsqlite3-0: \"$depends\""
# True when Depends names a virtual package that package $1 provides (as
# shlibs may name libspdlog1.10-fmt9 for libspdlog1.10).
depends_on_provided() {
  local name
  while read -r name; do
    [ -n "$name" ] && depends_on "$name" && return 0
  done < <(dpkg-query -W -f='${Provides}\n' "$1" 2>/dev/null | tr ',' '\n' |
    sed 's/(.*//; s/[[:space:]]//g')
  return 1
}
binary="$tree/usr/bin/dvm"
if [ -f "$binary" ]; then
  while read -r library; do
    path="$(ldd "$binary" | awk -v lib="$library" '$1 == lib { print $3 }')"
    owner="$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)" || true
    if [ -z "$owner" ]; then  # a merged /usr: the database may list either
      owner="$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 |
        cut -d: -f1)" || true
    fi
    if [ -z "$owner" ]; then
      fail "no installed package holds $library ($path), needed by usr/bin/dvm"
    elif depends_on "$owner"; then
      pass
    elif depends_on_provided "$owner"; then
      pass
    else
      fail "Depends lacks $owner, which holds $library: \"$depends\""
    fi
  done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
fi

# Files.
[ -f "$binary" ] && [ -x "$binary" ] && pass ||
  fail "usr/bin/dvm is missing or not executable"
unit="$tree/usr/lib/systemd/system/dvm.service"
[ -f "$unit" ] && pass || fail "usr/lib/systemd/system/dvm.service is missing"
config="$tree/etc/dvm/dvm.toml"
if [ -f "$config" ]; then
  cmp -s "$config" "$root/packaging/dvm.toml" && pass ||
    fail "etc/dvm/dvm.toml differs from packaging/dvm.toml"
else
  fail "etc/dvm/dvm.toml is missing"
fi
# The README and copyright at the top of the doc folder, the pages and their
# pictures in docs/ below it, as in the source tree.
for doc in README.md packaging/debian/copyright docs/*.md docs/*.png; do
  case "$doc" in
    docs/*) packed="usr/share/doc/dvm/$doc" ;;
    *) packed="usr/share/doc/dvm/$(basename "$doc")" ;;
  esac
  cmp -s "$tree/$packed" "$root/$doc" && pass ||
    fail "$packed is missing or differs from $doc"
done
# Every relative link of a packaged page leads to a file of the package.
broken=""
while IFS= read -r page; do
  while IFS= read -r target; do
    [ -e "$(dirname "$page")/$target" ] || broken="$broken ${page#"$tree"/}->$target"
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//; s/#.*//' |
    grep -v -E '^$|^[a-z]+:')
done < <(find "$tree/usr/share/doc/dvm" -name '*.md')
[ -z "$broken" ] && pass || fail "packaged pages link to files it lacks:$broken"
# Compressed as Debian keeps them, each the same as its source.
for pair in "usr/share/man/man1/dvm.1.gz packaging/man/dvm.1" \
  "usr/share/man/man1/dvm-ctl.1.gz packaging/man/dvm-ctl.1" \
  "usr/share/doc/dvm/changelog.gz packaging/debian/changelog"; do
  read -r packed source <<<"$pair"
  if [ -f "$tree/$packed" ]; then
    gzip -dc "$tree/$packed" | cmp -s - "$root/$source" && pass ||
      fail "$packed differs from $source"
  else
    fail "$packed is missing"
  fi
done
if command -v dpkg-parsechangelog >/dev/null; then
  logged="$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" \
    -S Version 2>&1)" || true
  [ "$logged" = "$version" ] && pass ||
    fail "packaging/debian/changelog is for version \"$logged\", not $version"
fi
if command -v man >/dev/null && [ -f "$tree/usr/share/man/man1/dvm.1.gz" ]; then
  for page in dvm dvm-ctl; do
    warnings="$(MANWIDTH=80 man --warnings -l \
      "$tree/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)" || true
    [ -z "$warnings" ] && pass || fail "man $page: $warnings"
  done
fi
completion="$tree/usr/share/bash-completion/completions/dvm"
cmp -s "$completion" "$root/packaging/completion/dvm" && bash -n "$completion" &&
  pass || fail "usr/share/bash-completion/completions/dvm is missing or differs"

# The binary runs from the unpacked tree.
if [ -x "$binary" ]; then
  shown="$("$binary" --version 2>&1)" || true
  [ "$shown" = "dvm $version" ] && pass ||
    fail "usr/bin/dvm --version printed \"$shown\", not \"dvm $version\""
fi

# Conffiles and maintainer scripts.
grep -qx '/etc/dvm/dvm.toml' "$control/conffiles" 2>/dev/null && pass ||
  fail "conffiles does not list /etc/dvm/dvm.toml"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] && sh -n "$control/$script" && pass ||
    fail "$script is missing, not executable or not valid sh"
done

# Unit settings the node and the package rely on.
# shellcheck disable=SC2016  # $MAINPID is a word of the unit, not of sh.
for line in 'Type=notify' \
  'ExecStartPre=/usr/bin/dvm --check-config --config /etc/dvm/dvm.toml' \
  'ExecStart=/usr/bin/dvm --no-console --config /etc/dvm/dvm.toml' \
  'ExecReload=/usr/bin/dvm --check-config --config /etc/dvm/dvm.toml' \
  'ExecReload=/usr/bin/dvm ctl --timeout 30 reload' \
  'RestartPreventExitStatus=2' 'LimitNOFILE=8192' \
  'StandardInput=null' 'User=dvm' \
  'Group=dvm' 'StateDirectory=dvm' 'RuntimeDirectory=dvm' \
  'ConfigurationDirectory=dvm' 'WatchdogSec=30' 'CapabilityBoundingSet=' \
  'NoNewPrivileges=yes' 'ProtectSystem=strict'; do
  grep -qxF "$line" "$unit" 2>/dev/null && pass ||
    fail "dvm.service lacks the line $line"
done
if command -v systemd-analyze >/dev/null; then
  # Verified against this system's units, with ExecStart pointing at the
  # unpacked binary; any complaint counts, since verify exits 0 on most.
  mkdir "$work/unit"
  sed "s#/usr/bin/dvm#$binary#" "$unit" >"$work/unit/dvm.service"
  complaints="$(systemd-analyze verify "$work/unit/dvm.service" 2>&1)" &&
    [ -z "$complaints" ] && pass ||
    fail "systemd-analyze verify: ${complaints:-exit status non-zero}"
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# The maintainer scripts run against stand-ins that record every call of
# the commands that change users, services or files; no real one is
# reachable through PATH. USER_EXISTS tells the getent stand-in what to say.
stubs="$work/stubs"
mkdir "$stubs"
for tool in adduser useradd deluser userdel getent systemctl \
  deb-systemd-helper deb-systemd-invoke invoke-rc.d update-rc.d rm; do
  cat >"$stubs/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
if [ "$tool" = getent ]; then [ "\$USER_EXISTS" = 1 ]; exit; fi
exit 0
EOF
  chmod +x "$stubs/$tool"
done
# The scripts ask systemd only where it runs (/run/systemd/system): they
# run with that folder replaced by one made here, as on such a system.
mkdir -p "$work/systemd"
for script in postinst prerm postrm; do
  sed "s#/run/systemd/system#$work/systemd#g" "$control/$script" \
    >"$work/$script"
done
run_script() {  # run_script SCRIPT USER_EXISTS [PATH_DIRS] ARGS...
  local script="$1" exists="$2" dirs="$3"
  shift 3
  : >"$work/calls"
  env -i PATH="$dirs" USER_EXISTS="$exists" sh "$work/$script" "$@" \
    >"$work/script.out" 2>&1
}
enables='^(systemctl|deb-systemd-helper|deb-systemd-invoke|invoke-rc.d|update-rc.d) .*(enable|start|restart|unmask)'

if run_script postinst 0 "$stubs:/usr/bin:/bin" configure; then
  grep -Eq '^adduser (.* )?--system( .*)? dvm$' "$work/calls" &&
    grep -q -- '--group' "$work/calls" && pass ||
    fail "postinst configure does not create the system user dvm (calls:" \
      "$(tr '\n' ';' <"$work/calls"))"
  ! grep -Eq "$enables" "$work/calls" && pass ||
    fail "postinst enables or starts something: $(grep -E "$enables" \
      "$work/calls" | tr '\n' ';')"
else
  fail "postinst configure failed: $(cat "$work/script.out")"
fi
if run_script postinst 1 "$stubs:/usr/bin:/bin" configure; then
  ! grep -Eq '^(adduser|useradd) ' "$work/calls" && pass ||
    fail "postinst makes the user dvm again although it exists"
else
  fail "postinst configure (user present) failed: $(cat "$work/script.out")"
fi
depends_on adduser && pass ||
  fail "Depends lacks adduser, which postinst calls: \"$depends\""
# An upgrade restarts a service that runs, and only that.
if run_script postinst 1 "$stubs:/usr/bin:/bin" configure 0.9.0; then
  grep -qx 'deb-systemd-invoke try-restart dvm.service' "$work/calls" && pass ||
    fail "postinst on upgrade does not try-restart dvm.service (calls:" \
      "$(tr '\n' ';' <"$work/calls"))"
  ! grep -Eq '^systemctl (.* )?(enable|start) ' "$work/calls" && pass ||
    fail "postinst on upgrade enables or starts the service"
else
  fail "postinst configure (upgrade) failed: $(cat "$work/script.out")"
fi
if run_script prerm 1 "$stubs:/usr/bin:/bin" upgrade 1.0.0; then
  ! grep -Eq '^(systemctl|deb-systemd-invoke) stop' "$work/calls" && pass ||
    fail "prerm upgrade stops the service"
else
  fail "prerm upgrade failed: $(cat "$work/script.out")"
fi
if run_script prerm 1 "$stubs:/usr/bin:/bin" remove; then
  grep -qx 'deb-systemd-invoke stop dvm.service' "$work/calls" && pass ||
    fail "prerm remove does not stop dvm.service (calls:" \
      "$(tr '\n' ';' <"$work/calls"))"
else
  fail "prerm remove failed: $(cat "$work/script.out")"
fi
# Remove and purge keep the state and the user; purge says so.
for action in remove purge upgrade; do
  if run_script postrm 1 "$stubs:/usr/bin:/bin" "$action"; then
    ! grep -Eq '^(rm|deluser|userdel) ' "$work/calls" && pass ||
      fail "postrm $action removes state or the user:" \
        "$(tr '\n' ';' <"$work/calls")"
  else
    fail "postrm $action failed: $(cat "$work/script.out")"
  fi
done
# With a state folder in place (one made here stands for /var/lib/dvm).
mkdir -p "$work/state"
echo kept >"$work/state/state.db"
sed "s#/var/lib/dvm#$work/state#g" "$work/postrm" >"$work/postrm-state"
run_script postrm-state 1 "$stubs:/usr/bin:/bin" purge || true
grep -q "$work/state are kept" "$work/script.out" &&
  [ "$(cat "$work/state/state.db")" = kept ] && pass ||
  fail "postrm purge does not keep the state folder and say so:" \
    "$(cat "$work/script.out")"

# Debian's own checks of the package: no error and no warning.
if command -v lintian >/dev/null; then
  complaints="$(lintian --fail-on error,warning "$deb" 2>/dev/null)" &&
    [ -z "$(grep -E '^[EW]: ' <<<"$complaints")" ] && pass ||
    fail "lintian: $(grep -E '^[EW]: ' <<<"$complaints" | tr '\n' ';')"
else
  fail "lintian is not installed (scripts/setup.sh test installs it)"
fi

echo "check-package: $deb: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
