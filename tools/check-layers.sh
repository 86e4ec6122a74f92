#!/bin/sh
# Fails when an include runs up the layers: core <- connection <- transfer <- manager (a lower
# folder never includes a higher one), discover on core only, platform on nothing of the library.
# Known remaining upward includes are listed, one "file -> include" a line, in the exceptions
# file; any other fails. Usage: tools/check-layers.sh [source-dir] [exceptions-file]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top}
exceptions=${2:-$root/tools/layer-exceptions.txt}
[ -f "$exceptions" ] || exceptions=/dev/null

# The folders a file in the given folder may include from.
allowed() {
    case $1 in
    platform/*) echo "platform" ;;
    nearfield/core/*) echo "nearfield/core platform" ;;
    nearfield/connection/*) echo "nearfield/core nearfield/connection platform" ;;
    nearfield/transfer/*) echo "nearfield/core nearfield/connection nearfield/transfer platform" ;;
    nearfield/manager/*) echo "nearfield/core nearfield/connection nearfield/transfer nearfield/manager discover platform" ;;
    discover/*) echo "discover nearfield/core platform" ;;
    *) echo "*" ;;
    esac
}

# Only includes of the library's own folders are checked; Qt's and the system's are not ours.
folder_of() {
    case $1 in
    nearfield/*/*) echo "$1" | cut -d/ -f1-2 ;;
    discover/* | platform/*) echo "$1" | cut -d/ -f1 ;;
    *) echo "" ;;
    esac
}

cd "$root"
found=$(mktemp)
trap 'rm -f "$found"' EXIT
for dir in nearfield discover platform; do
    [ -d "$dir" ] || continue
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" --include='*.h' --include='*.cpp' \
        --include='*.hpp' --include='*_p.h' || true
done >"$found"

failed=0
while IFS= read -r hit; do
    file=${hit%%:*}
    include=$(echo "$hit" | sed -n 's/^[^:]*:[0-9]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p')
    target=$(folder_of "$include")
    [ -n "$target" ] || continue
    ok=0
    for folder in $(allowed "$file"); do
        if [ "$folder" = "*" ] || [ "$folder" = "$target" ]; then
            ok=1
            break
        fi
    done
    [ $ok = 1 ] && continue
    if grep -qxF "$file -> $include" "$exceptions"; then
        continue
    fi
    echo "upward include: $file -> $include" >&2
    failed=1
done <"$found"

# A listed edge that is gone is only reported, so removing one never fails a build.
grep -vE '^[[:space:]]*(#|$)' "$exceptions" | while IFS= read -r edge; do
    file=${edge%% -> *}
    include=${edge#* -> }
    if ! grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$include\"" "$file" 2>/dev/null; then
        echo "note: listed edge no longer present: $edge" >&2
    fi
done

if [ $failed = 1 ]; then
    echo "layer check failed: remove the include above or, for a known remaining edge, list it in $exceptions" >&2
    exit 1
fi
echo "layer check passed"
