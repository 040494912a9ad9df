#!/bin/sh
# The chaos runner's stand-in for ssh, ssh-add and xfreerdp, installed under
# those names. Once started it notes itself in
# $CHAOS_MARKS/<name>.<pid>.<run> (<run> is $CHAOS_RUN, the launcher that
# started it: "first", or "second" for a round's second launcher; its argv and its parent's, one argument a line, for the check that no
# secret reaches a command line), then behaves as $CHAOS_CLIENT says:
# "exit:N" (at once, status N), "hang" (until killed), "deaf" (the same,
# ignoring SIGTERM). ssh-add reads its key and ends with 0.
name=${0##*/}
case "$1" in --version) echo "This is FreeRDP version 3.5.0 (stand-in)"; exit 0;; esac
if [ "$name" = ssh-add ]; then cat > /dev/null; exit 0; fi
if [ "$name" = xfreerdp ]; then printf 'Password: '; read -r typed; fi
mark="$CHAOS_MARKS/$name.$$.${CHAOS_RUN:-first}"
{ printf '%s\n' "$@"; echo '--parent--'; tr '\0' '\n' < /proc/$PPID/cmdline; } > "$mark.tmp"
mv "$mark.tmp" "$mark"
case "$CHAOS_CLIENT" in
  exit:*) exit "${CHAOS_CLIENT#exit:}";;
  hang) exec sleep 600;;
  deaf) trap '' TERM; exec sleep 600;;
esac
exit 0
