#!/bin/sh
# Starts or stops the Wine session that the Windows program's tests run in,
# in the prefix that WINEPREFIX names:
#   sh wine_session.sh start|stop WINE64 WINESERVER64
# The server and Wine's own services start here, writing to a log, so that
# no test's run of the program starts them: they would hold its standard
# error open for seconds after it ends, and anything they print would land
# there.
set -e
case "$1" in
    start)
        mkdir -p "$WINEPREFIX"
        log="$WINEPREFIX/session.log"
        # It ends by itself five minutes after the last program, should the
        # stop step never run.
        "$3" -p300 </dev/null >>"$log" 2>&1
        # Creates the prefix on first use, which takes a few seconds.
        "$2" wineboot --init </dev/null >>"$log" 2>&1
        ;;
    stop)
        "$3" -k || true
        ;;
    *)
        echo "usage: sh wine_session.sh start|stop WINE64 WINESERVER64" >&2
        exit 2
        ;;
esac
