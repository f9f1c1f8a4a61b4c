#!/usr/bin/env bash
# The web library's floors, lowest first: a file may include its own folder's headers and those of
# the floors below, never one above nor a neighbour on its own floor (the file server and
# HTTP/1.1 share one, and know nothing of each other). Each line of output is an include that
# breaks this.
# Usage: layers.sh SRC_DIR (the folder that holds web/)
set -euo pipefail
floors=(text loop fs handler "files http1" server)
rank() {
    local i
    for i in "${!floors[@]}"; do
        [[ " ${floors[$i]} " != *" $1 "* ]] || { echo "$i"; return; }
    done
    echo "${#floors[@]}"  # server.hpp and server.cpp sit on top of everything
}
cd "$1"
status=0
while IFS=: read -r file _ line; do
    to=${line#*\"web/}
    to=${to%%\"*}
    from_floor=${file#web/}
    from_floor=${from_floor%%/*}
    to_floor=${to%%/*}
    [[ $from_floor == *.* ]] && from_floor=top
    [[ $to_floor == *.* ]] && to_floor=top
    if (($(rank "$to_floor") > $(rank "$from_floor"))); then
        echo "$file includes web/$to, a floor above its own"
        status=1
    elif [[ $to_floor != "$from_floor" ]] && (($(rank "$to_floor") == $(rank "$from_floor"))); then
        echo "$file includes web/$to, a neighbour on its own floor"
        status=1
    fi
done < <(grep -rn --include='*.hpp' --include='*.cpp' '#include "web/' web)
for level in "${floors[@]}"; do
    for f in $level; do
        [[ -d web/$f ]] || { echo "no floor web/$f"; status=1; }
    done
done
for d in web/*/; do
    d=${d#web/}
    d=${d%/}
    [[ " ${floors[*]} " == *" $d "* ]] || { echo "web/$d is on no floor"; status=1; }
done
exit $status
