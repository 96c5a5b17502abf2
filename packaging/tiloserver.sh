#!/bin/sh
# Starts the service from its own directory under lib/, where it finds plugins/ and core.xml.
# The service looks for both beside the path it was started by, without following symbolic
# links, so this entry execs the real path instead of being a link to it.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../lib/tiloserver/tiloserver" "$@"
