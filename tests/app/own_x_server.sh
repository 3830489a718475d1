#!/bin/sh
# own_x_server.sh XVFB COMMAND...: runs COMMAND on a virtual X server of its
# own. The server picks a free display and says which, so any number of
# these can start at once; it ends with the command.
set -u
xvfb=$1
shift
folder=$(mktemp -d)
"$xvfb" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$folder/display" 2>"$folder/log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$folder"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# The number comes, in one write, once the server takes connections.
until [ -s "$folder/display" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "own_x_server.sh: the X server did not start" >&2
    cat "$folder/log" >&2
    exit 1
  fi
  sleep 0.01
done
DISPLAY=:$(head -n 1 "$folder/display") "$@"
