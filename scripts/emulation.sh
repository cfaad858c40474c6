# Sourced by the project's scripts: hands i386 ELF programs (Wine's 32-bit loader among them) to
# qemu-user for the length of a run, where the kernel cannot run 32-bit code itself. Each run
# registers a binfmt_misc entry of its own, so that two runs at once never remove each other's.
#
#   trap end_i386_emulation EXIT INT TERM
#   begin_i386_emulation || echo "no emulation: $KVX_EMULATION_WHY"
#
# can_run_32bit (wine-env.sh) never takes such an entry for native support.

KVX_EMULATOR=/usr/bin/qemu-i386-static
KVX_BINFMT=/proc/sys/fs/binfmt_misc
KVX_EMULATION_ENTRY=""
KVX_EMULATION_WHY=""

# i386 ELF programs, executables and PIE alike (the e_type byte is masked to take 2 and 3);
# the same magic and mask as qemu's own binfmt configuration.
KVX_I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
KVX_I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Registers the emulator; false with the reason in KVX_EMULATION_WHY when it cannot.
begin_i386_emulation() {
  if [ ! -x "$KVX_EMULATOR" ]; then
    KVX_EMULATION_WHY="no $KVX_EMULATOR (package qemu-user-static)"
    return 1
  fi
  if [ ! -e "$KVX_BINFMT/register" ]; then
    mount -t binfmt_misc binfmt_misc "$KVX_BINFMT" 2>/dev/null || true
  fi
  if [ ! -w "$KVX_BINFMT/register" ]; then
    KVX_EMULATION_WHY="binfmt_misc cannot be written here (it needs root and the kernel's binfmt_misc)"
    return 1
  fi
  local name="kvx-i386-$$"
  # F: the kernel opens the emulator now, so it serves in any mount namespace or chroot later.
  if ! printf ':%s:M::%s:%s:%s:F' "$name" "$KVX_I386_MAGIC" "$KVX_I386_MASK" "$KVX_EMULATOR" \
      >"$KVX_BINFMT/register" 2>/dev/null; then
    KVX_EMULATION_WHY="the kernel refused the binfmt_misc entry $name"
    return 1
  fi
  KVX_EMULATION_ENTRY="$KVX_BINFMT/$name"
}

# Removes the entry this run registered, if any; safe to call more than once.
end_i386_emulation() {
  if [ -n "$KVX_EMULATION_ENTRY" ] && [ -e "$KVX_EMULATION_ENTRY" ]; then
    echo -1 >"$KVX_EMULATION_ENTRY" 2>/dev/null || true
  fi
  KVX_EMULATION_ENTRY=""
}
