#!/bin/sh
# Lets the kernel start 32-bit x86 programs through qemu-i386-static, as the
# 32-bit Wine loader needs (it starts itself again by exec), and afterwards
# leaves binfmt_misc as it was found:
#   sh i386_binfmt.sh register|unregister STATE_DIR
# register mounts binfmt_misc if it is not mounted and adds an entry of its
# own; STATE_DIR records what it did, and unregister undoes exactly that.
# The entry's name is unique to STATE_DIR, so that runs from other build
# folders keep theirs. Needs root.
set -e
binfmt=/proc/sys/fs/binfmt_misc
state=$2
if [ -z "$state" ]; then
    echo "usage: sh i386_binfmt.sh register|unregister STATE_DIR" >&2
    exit 2
fi
name=primebench-i386-$(printf '%s' "$state" | cksum | cut -d' ' -f1)

case "$1" in
    register)
        mkdir -p "$state"
        if [ ! -e "$binfmt/register" ]; then
            mount -t binfmt_misc binfmt_misc "$binfmt"
            echo "$binfmt" >"$state/mounted"
        fi
        # Left by a run whose clean-up never came: ours to replace.
        if [ -e "$binfmt/$name" ]; then
            echo -1 >"$binfmt/$name"
        fi
        # The ELF header of an i386 executable or shared object, as qemu's
        # own binfmt configuration matches it. F opens the emulator now, so
        # that it is found from any mount namespace or root.
        magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
        mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        emulator=$(command -v qemu-i386-static)
        printf '%s' ":$name:M::$magic:$mask:$emulator:F" >"$binfmt/register"
        echo "$name" >"$state/registered"
        ;;
    unregister)
        if [ -f "$state/registered" ]; then
            if [ -e "$binfmt/$name" ]; then
                echo -1 >"$binfmt/$name"
            fi
            rm "$state/registered"
        fi
        if [ -f "$state/mounted" ]; then
            umount "$binfmt"
            rm "$state/mounted"
        fi
        ;;
    *)
        echo "usage: sh i386_binfmt.sh register|unregister STATE_DIR" >&2
        exit 2
        ;;
esac
