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

# A private apt state in <dir> whose only entries are deb-src entries derived from this machine's
# own Debian apt sources for its release (deb822 stanzas and one-line entries of that release):
# with <suite>, the same archive's <suite> instead of the release's own suites. The system's apt
# configuration is left as it was. Sets APT_OPTS for apt-get and reads the index.
# Usage: private_deb_src <dir> [suite]
APT_OPTS=()
private_deb_src() {
  local apt=$1 suite=${2:-} codename f
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/parts"
  : >"$apt/parts/deb-src.sources"
  : >"$apt/parts/deb-src.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" -v suite="$suite" '
      function flush() { if (types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" rel "( |$)")) {
          if (suite != "") suites = suite
          print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites; print "Components: " comps;
          if (signed != "") print "Signed-By: " signed; print "" }
        types = uris = suites = comps = signed = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0; next }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0; next }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0; next }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0; next }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0; next }
      END { flush() }' "$f" >>"$apt/parts/deb-src.sources"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" -v suite="$suite" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i == rel) {
        $1 = "deb-src"; if (suite != "") $i = suite; print; break } }' "$f" >>"$apt/parts/deb-src.list"
  done
  APT_OPTS=(-o "Dir::Etc::SourceList=$apt/parts/deb-src.list" -o "Dir::Etc::SourceParts=$apt/parts"
            -o "Dir::State::Lists=$apt/lists" -o "Debug::NoLocking=1")
  apt-get "${APT_OPTS[@]}" update -qq
}

# The one source tree unpacked in <work> whose name starts with "<stem>-", with the patches
# applied in order; its path on standard output.
# Usage: patched_tree <work> <stem> [patch...]
patched_tree() {
  local work=$1 stem=$2 dir patch
  shift 2
  dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$stem-*" | head -n1)
  [ -n "$dir" ] || { echo "no $stem source tree in $work" >&2; return 1; }
  for patch in "$@"; do
    patch -d "$dir" -p1 --quiet <"$patch" >&2 || { echo "$patch does not apply to $dir" >&2; return 1; }
  done
  echo "$dir"
}

# libsrt with socket groups (bonding): Debian's binary package is built without them, so the
# same version is built from Debian's own source package into .deps/srt (reused when present).
# Its deb-src entry is kept in a private apt state under .deps/apt (private_deb_src).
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
  rm -rf "$work"
  mkdir -p "$work"
  private_deb_src "$apt"
  (cd "$work" && apt-get "${APT_OPTS[@]}" source -qq srt >/dev/null)
  local dir
  dir=$(patched_tree "$work" srt "${patches[@]}") || return 1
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

# librist: Debian's packaged 0.2.7 frees a peer that its own sender thread still uses, so a link
# cannot be taken off the air while media flows. The next Debian release's source (0.2.11, from
# the "trixie" suite of the same archive: only its upstream tarball is served there, not the
# .dsc) is built with our patches into .deps/rist, and once more with AddressSanitizer into
# .deps/rist-asan, which the ASan tree links so that a fault inside the library is found there
# too. Reused while the marker (the tarball's and the patches' hash) matches.
# - librist-sender-lock.patch: the sender thread sends retransmissions and out-of-band blocks
#   under the peer-list lock that peer removal takes (0.2.11 already sends the data under it).
# - librist-peer-remove.patch: a peer's queued retransmission requests and out-of-band blocks
#   are dropped before it is freed (the thread skips them), and its share of the weights goes.
# - librist-simple-rtcp-peer.patch: in the simple profile, destroying a data peer destroys its
#   RTCP peer (and socket) with it.
# - librist-receiver-late.patch: a receiver drops a packet whose sequence it has already handed
#   out or passed over (a copy through another path, a retransmission that came too late)
#   instead of putting it behind its reader, which then handed the stream out a second time.
# - librist-peer-ids.patch: the id the statistics reports give a peer's RTCP peer (in the simple
#   profile a peer of its own), beside the library's own rist_peer_get_id: a sender's reports
#   are matched to its links by these ids, which cannot be foreseen (a listening sender numbers
#   a peer for every client that tries, refused ones too).
# - librist-peer-discard.patch: a peer given up before it is used (its socket could not be made)
#   frees its socket, its copy of the address and its keys with it: a link that cannot be bound
#   is tried again every 1.5 s, and each try left them behind.
# - librist-simple-rtcp-create.patch: in the simple profile, a peer whose RTCP peer cannot be
#   made (its port taken by another program, no descriptor left) fails whole: a receiver wrote
#   through the missing RTCP peer (the process died at every try), a sender freed its data peer
#   and left it in the peer list. A sender's peer on port 65535, whose RTCP port would be the one
#   above it, is refused the same way (the port wrapped to 0 and the first report sent there
#   stopped the process on the library's assertion).
# - librist-peer-received.patch: a receiver's peer counts every data packet it brings and their
#   bytes (rist_peer_get_data_received), before the flow drops the copies it already has: the
#   library hands a packet out once, from whichever link brought it first, so a link's share of
#   what was handed out says nothing of a healthy second path.
build_patched_rist() {
  local work="$top/.deps/rist-build" apt="$top/.deps/apt-trixie"
  local orig=librist_0.2.11+dfsg.orig.tar.xz sha=6fe86afe4ba847db7847fe42401d88daf4db9290f5dcfcba0fc29d552f9516bf
  local patches=("$top/scripts/librist-sender-lock.patch" "$top/scripts/librist-peer-remove.patch"
                 "$top/scripts/librist-simple-rtcp-peer.patch" "$top/scripts/librist-receiver-late.patch"
                 "$top/scripts/librist-peer-ids.patch" "$top/scripts/librist-peer-discard.patch"
                 "$top/scripts/librist-simple-rtcp-create.patch" "$top/scripts/librist-peer-received.patch")
  # The library alone, against Debian's mbedTLS and cJSON (no bundled copies: a missing one is
  # an error), without its tools and tests. The ASan variant as the ASan tree builds: clang, -O1
  # with line tables; the sanitizer runtime comes from the program that loads it.
  # A static library, linked into the RIST plug-in with its symbols kept inside it: Debian's
  # libavformat (the ffmpeg plug-in) brings the packaged librist.so.4, and a shared build of the
  # same name would be bound to whichever of the two the process loaded first.
  local options="--libdir=lib -Ddefault_library=static -Dbuilt_tools=false -Dtest=false -Duse_mbedtls=true
                 -Dbuiltin_mbedtls=false -Dbuiltin_cjson=false -Dfallback_builtin=false"
  declare -A compiler=([rist]=cc [rist-asan]=clang)
  declare -A flags=([rist]="--buildtype=release"
                    [rist-asan]="--buildtype=debugoptimized -Doptimization=1 -Db_sanitize=address -Db_lundef=false")
  local variant wanted=()
  declare -A stamp
  for variant in rist rist-asan; do
    stamp[$variant]=$( (echo "$sha $options ${compiler[$variant]} ${flags[$variant]}"; cat "${patches[@]}") |
                       sha256sum | cut -d' ' -f1)
    [ -f "$top/.deps/$variant/.complete" ] && [ "$(cat "$top/.deps/$variant/.complete")" = "${stamp[$variant]}" ] ||
      wanted+=("$variant")
  done
  [ ${#wanted[@]} -eq 0 ] && return 0
  echo "Building librist 0.2.11 with our patches into .deps: ${wanted[*]}"
  rm -rf "$work"
  mkdir -p "$work"
  private_deb_src "$apt" trixie
  # apt checks the tarball against the suite's index and reports the .dsc it cannot fetch.
  (cd "$work" && apt-get "${APT_OPTS[@]}" source --download-only -qq librist >/dev/null 2>&1) || true
  [ -f "$work/$orig" ] || { echo "apt-get source librist (trixie) gave no $orig" >&2; return 1; }
  echo "$sha  $work/$orig" | sha256sum -c --quiet - || { echo "$orig is not the one patched here" >&2; return 1; }
  tar -xf "$work/$orig" -C "$work"
  local dir
  dir=$(patched_tree "$work" librist "${patches[@]}") || return 1
  local launcher=""
  command -v ccache >/dev/null && launcher="ccache "
  local jobs; jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
  for variant in "${wanted[@]}"; do
    local prefix="$top/.deps/$variant"
    rm -rf "$prefix"
    # shellcheck disable=SC2086 # the option strings are lists of words
    CC="$launcher${compiler[$variant]}" meson setup "$work/build-$variant" "$dir" --prefix="$prefix" \
      $options ${flags[$variant]} >/dev/null
    ninja -C "$work/build-$variant" -j "$jobs" >/dev/null
    meson install -C "$work/build-$variant" >/dev/null
    echo "${stamp[$variant]}" >"$prefix/.complete"
  done
  rm -rf "$work"
}
build_patched_rist
