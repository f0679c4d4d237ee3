#!/usr/bin/env bash
# Installs the Debian packages in packages.txt that are not installed yet.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$top/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libsrt with socket groups (bonding): Debian's binary package is built without them, so the
# same version is built from Debian's own source package into .deps/srt (reused when present).
# The deb-src entry is derived from the machine's own Debian apt source and kept in a private
# apt state under .deps/apt, so the system's apt configuration is left as it was.
# libsrt 1.5.1's garbage collector could delete a closed socket whose failed connection attempt
# the receiving worker was still finishing, and with it the worker's multiplexer, joining that
# worker while holding the lock it waited for: every later libsrt call hung (seen when bonded
# callers were closed while their members failed, on a busy machine). scripts/
# libsrt-connect-gc.patch makes the collector wait for the worker.
# Its receiving thread of a group member let go of its lock to tell the group of a packet and
# then waited for a signal without looking again whether the socket was closing: a close that
# signalled in between waited for that thread for ever (seen as a server that never stopped,
# or a bonded source that never closed, while the last second of packets was being delivered).
# libsrt-tsbpd-close.patch looks before it waits. The marker names the patches, so a tree built
# without one of them is built again.
build_bonding_srt() {
  local prefix="$top/.deps/srt" work="$top/.deps/srt-build" apt="$top/.deps/apt"
  local patches=("$top/scripts/libsrt-connect-gc.patch" "$top/scripts/libsrt-tsbpd-close.patch") stamp
  stamp=$(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)
  [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp" ] && return 0
  echo "Building libsrt with bonding into $prefix"
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  rm -rf "$work" "$apt"
  mkdir -p "$work" "$apt/lists/partial" "$apt/parts"
  local src="$apt/deb-src.sources"
  : >"$src"
  # deb822 stanzas: keep those of the release's own suites; one-line entries likewise.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      function flush() { if (types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" rel "( |$)")) {
          print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites; print "Components: " comps;
          if (signed != "") print "Signed-By: " signed; print "" }
        types = uris = suites = comps = signed = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0; next }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0; next }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0; next }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0; next }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0; next }
      END { flush() }' "$f" >>"$src"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i == rel) { $1 = "deb-src"; print; break } }' \
      "$f" >>"$apt/parts/deb-src.list"
  done
  local opts=(-o "Dir::Etc::SourceList=$apt/parts/deb-src.list" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "Debug::NoLocking=1")
  cp "$src" "$apt/parts/deb-src.sources"
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" source -qq srt >/dev/null)
  local dir
  dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'srt-*' | head -n1)
  [ -n "$dir" ] || { echo "apt-get source srt gave no source tree" >&2; return 1; }
  local patch
  for patch in "${patches[@]}"; do
    patch -d "$dir" -p1 --quiet <"$patch" || { echo "$patch does not apply to $dir" >&2; return 1; }
  done
  # A fresh clone builds it again: the shared compiler cache makes that quick.
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" \
    -DCMAKE_INSTALL_RPATH="$prefix/lib" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_BONDING=ON -DENABLE_APPS=ON -DENABLE_SHARED=ON -DENABLE_STATIC=OFF \
    -DENABLE_ENCRYPTION=ON -DUSE_ENCLIB=openssl-evp -DENABLE_LOGGING=ON \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DENABLE_UNITTESTS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_CXX_DEPS=OFF \
    -DENABLE_TESTING=ON >/dev/null
  local jobs; jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
  # The library, the programs its install step copies, and the one test program the tests run:
  # libsrt's other developer programs would be a third of the build.
  cmake --build "$work/build" --parallel "$jobs" \
    --target srt_shared srt-live-transmit srt-file-transmit srt-tunnel srt-test-live
  cmake --install "$work/build" >/dev/null
  # srt-live-transmit of this version makes no groups; libsrt's own srt-test-live does, and is
  # the bonded peer of the tests.
  cp "$work/build/srt-test-live" "$prefix/bin/"
  rm -rf "$work"
  echo "$stamp" >"$prefix/.complete"
}
build_bonding_srt
