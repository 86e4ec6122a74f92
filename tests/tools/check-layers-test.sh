#!/bin/sh
# The layer check on small trees: each upward include fails it unless listed, a downward one
# passes. Usage: check-layers-test.sh <path of tools/check-layers.sh>
set -u
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# case <name> <expected: pass|fail> <file> <include> [listed edge]
case_() {
    name=$1 expected=$2 file=$3 include=$4 listed=${5:-}
    tree=$tmp/$name
    mkdir -p "$tree/$(dirname "$file")" "$tree/nearfield/core"
    echo '#include "nearfield/core/Base.h"' >"$tree/nearfield/core/Base.cpp"
    printf '#include <QString>\n#include "%s"\n' "$include" >"$tree/$file"
    printf '%s\n' "$listed" >"$tree/exceptions.txt"
    if sh "$check" "$tree" "$tree/exceptions.txt" >/dev/null 2>&1; then got=pass; else got=fail; fi
    if [ "$got" != "$expected" ]; then
        echo "FAIL $name: expected $expected, got $got"
        status=1
    else
        echo "PASS $name"
    fi
}

case_ downward pass nearfield/manager/M.cpp nearfield/transfer/T.h
case_ core-up fail nearfield/core/C.cpp nearfield/connection/X.h
case_ connection-up fail nearfield/connection/X.cpp nearfield/transfer/T.h
case_ connection-up-listed pass nearfield/connection/X.cpp nearfield/transfer/T.h \
    "nearfield/connection/X.cpp -> nearfield/transfer/T.h"
case_ listed-other-include fail nearfield/connection/X.cpp nearfield/transfer/T.h \
    "nearfield/connection/X.cpp -> nearfield/transfer/Other.h"
case_ transfer-to-discover fail nearfield/transfer/T.cpp discover/D_p.h
case_ discover-on-connection fail discover/D.cpp nearfield/connection/X.h
case_ discover-on-core pass discover/D.cpp nearfield/core/Base.h
case_ platform-on-library fail platform/tessara/P.cpp nearfield/core/Keys_p.h
case_ platform-on-platform pass platform/vyn/P.cpp platform/plexor/I.h
exit $status
