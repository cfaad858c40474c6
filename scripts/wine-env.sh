# Sourced by the project's scripts: Wine settings for this checkout, and which builds this
# machine can run.
KVX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="$KVX_ROOT/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers in a new prefix

# True when an enabled binfmt_misc entry hands i386 (or i486) ELF programs to an emulator: then
# the 32-bit loader starts whether or not the kernel could run it.
i386_handed_to_emulator() {
  local entry
  for entry in /proc/sys/fs/binfmt_misc/*; do
    case "${entry##*/}" in register | status | '*') continue ;; esac
    [ -f "$entry" ] && grep -qx enabled "$entry" 2>/dev/null || continue
    grep -Eq '^magic 7f454c4601[0-9a-f]{26}0[36]00' "$entry" && return 0
  done
  return 1
}

# Some kernels offer no 32-bit code segment: there every i386 program fails to start. A loader
# that starts only through an emulator is no native support: every start costs minutes there.
can_run_32bit() {
  ! i386_handed_to_emulator && /usr/lib/wine/wine --version >/dev/null 2>&1
}

# A prefix made where 32-bit code could not run has no 32-bit half: wineboot's 32-bit pass
# never ran, syswow64 is empty, and Wine's 32-bit loader ends every program at once with "could
# not load kernel32.dll" (status c0000135, exit code 53).
prefix_has_32bit_half() {
  [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]
}

# Starts the one wineserver of a run (creating the prefix on first use); stop it with
# stop_wineserver. Its input and output go to /dev/null: it must not hold a caller's pipe.
# With "32-bit", for a run that starts 32-bit programs, a prefix without its 32-bit half is made
# again, now that its 32-bit pass can run (natively, or under emulation: about three minutes).
start_wineserver() {
  mkdir -p "$WINEPREFIX"
  if [ "${1:-}" = 32-bit ] && [ -f "$WINEPREFIX/system.reg" ] && ! prefix_has_32bit_half; then
    echo "== The Wine prefix has no 32-bit half (made where 32-bit code could not run): making it again"
    stop_wineserver
    sweep_test_leftovers
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINELOADER=/usr/lib/wine/wine64 /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
  fi
  # A server that is already up (exit code 2) serves this run too.
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
  # The first program also starts Wine's own helpers (services, the desktop window): start
  # them here, away from any pipe a caller reads, since they outlive the program.
  "${WINELOADER:-/usr/lib/wine/wine64}" cmd.exe /c ver </dev/null >/dev/null 2>&1 || true
}

# The mount points below this checkout's build folder, deepest first: what the tests mount (a
# small tmpfs, the power-cut FUSE file system) and an interrupted run left behind. mountinfo
# writes a blank and other odd bytes as octal escapes (\040).
leftover_mounts() {
  local below="$KVX_ROOT/build/" mount
  while read -r _ _ _ _ mount _; do
    mount=$(printf '%b' "${mount//\\/\\0}")
    case "$mount" in "$below"*) printf '%s\n' "$mount" ;; esac
  done </proc/self/mountinfo | sort -r
}

# The processes still running from this checkout's build folder, one a line: the Wine programs
# (and wineservers) of a Wine prefix below it (the test prefix, and the prefixes tests and probes
# keep there), found by the WINEPREFIX they were started with, and those whose program lies below
# it, Unix or Wine path. A shell or any other program that merely has this checkout's WINEPREFIX
# set is not one; nor is this shell or what started it, nor a process of another checkout.
processes_of_this_checkout() {
  local below="$KVX_ROOT/build/" pid exe program variable ancestors=" " up=$BASHPID listing
  local windows_below="Z:${below//\//\\}"
  while [ -n "$up" ] && ((up > 1)); do
    ancestors+="$up "
    up=$(awk '/^PPid:/ { print $2 }' "/proc/$up/status" 2>/dev/null || true)
  done
  # Every process's program in one listing; its first argument and environment read without a
  # process more for each, so that a sweep stays quick on a busy machine. The listing is read by a
  # command substitution, which the shell waits for: a process substitution's shell is not waited
  # for, and one the command leaves when it ends at an interrupt lingers in its process group.
  listing=$(find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%p %l\n' 2>/dev/null)
  while read -r pid exe; do
    pid=${pid#/proc/}
    pid=${pid%/exe}
    case "$ancestors" in *" $pid "*) continue ;; esac
    case "$exe" in "$below"*) printf '%s\n' "$pid"; continue ;; esac
    program=""
    { IFS= read -r -d '' program <"/proc/$pid/cmdline"; } 2>/dev/null
    case "${program,,}" in "${below,,}"* | "${windows_below,,}"*) printf '%s\n' "$pid"; continue ;; esac
    case "$exe" in */wine* | */qemu-*) ;; *) continue ;; esac
    { while IFS= read -r -d '' variable; do
      case "$variable" in
        "WINEPREFIX=$below"*) printf '%s\n' "$pid"; break ;;
        WINEPREFIX=*) break ;;
      esac
    done <"/proc/$pid/environ"; } 2>/dev/null
  done <<<"$listing"
}

# Ends every process processes_of_this_checkout names, saying which: TERM first, KILL to what is
# still there after three seconds. A Wine program whose server is gone waits for ever on a pipe
# (a run's last wineserver ended while an archiver it started still ran): nothing else ends it.
end_processes_of_this_checkout() {
  local pids pid tenths=0 listed
  listed=$(processes_of_this_checkout)
  [ -n "$listed" ] || return 0
  mapfile -t pids <<<"$listed"
  for pid in "${pids[@]}"; do
    echo "== Ending a process a test run left (process $pid):" \
      "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c 1-200)"
    kill -TERM "$pid" 2>/dev/null || true
  done
  while ((tenths < 30)); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || return 0
    sleep 0.1
    tenths=$((tenths + 1))
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Takes away what an interrupted test run left: its mounts below the build folder (lazily, so a
# program that still holds a file there does not stop it) and the FUSE servers that served them,
# found by their own command lines, which name a folder below the build folder (without this the
# next run cannot remove a Wine prefix with a busy mount point inside it); then any process still
# running from the build folder or a Wine prefix below it (processes_of_this_checkout).
sweep_test_leftovers() {
  local mount pid mounts
  mounts=$(leftover_mounts)
  while IFS= read -r mount; do
    [ -n "$mount" ] || continue
    echo "== Taking away a mount a test run left: $mount"
    umount -l "$mount" 2>/dev/null || fusermount3 -u -z "$mount" 2>/dev/null || true
  done <<<"$mounts"
  for pid in $(pgrep -f 'power_cut_fs[.]py mount' || true); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$KVX_ROOT/build/"; then
      echo "== Ending a file system server a test run left (process $pid)"
      kill "$pid" 2>/dev/null || true
    fi
  done
  end_processes_of_this_checkout
}

stop_wineserver() {
  /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true
}
