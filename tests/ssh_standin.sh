#!/bin/sh
# Stands in for ssh in the tests of a folder spread over several machines:
# runs the command on this machine, in a folder of its own for each
# machine named ($UPRIGHTIFY_MACHINES/<name>), as ssh would run it in the
# user's home folder there. GNU parallel, and rsync through it, call it
# as they call ssh: [options] <machine> [--] <command>...
# Like sshd, it sets SHELL for the command, whatever the caller's
# environment holds: parallel's worker on the far side runs each job
# with $SHELL, and a test runner need not set it.
set -eu
while [ $# -gt 0 ]; do
  case $1 in
    -l | -o | -p | -S) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
machine=$1
shift
[ "${1-}" = "--" ] && shift
mkdir -p "$UPRIGHTIFY_MACHINES/$machine"
cd "$UPRIGHTIFY_MACHINES/$machine"
SHELL=/bin/sh
export SHELL
exec sh -c "$*"
