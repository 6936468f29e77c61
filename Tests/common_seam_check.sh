#!/bin/sh
# The code common to every platform reaches the system only through its own
# interfaces: it includes its own headers, the framework's, the standard
# library's and what the build generates, nothing of a platform's.
set -eu
common=$1
own=$(find "$common" -name '*.h' -printf '%f\n')
status=0
for file in "$common"/*.h "$common"/*.cpp "$common"/*/*.h "$common"/*/*.cpp; do
    [ -e "$file" ] || continue
    grep -n '^[[:space:]]*#[[:space:]]*include' "$file" | while IFS= read -r line; do
        header=$(printf '%s\n' "$line" | sed -n 's/.*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p')
        case $header in
            juce_*/*) continue ;;
            */*|*.h)
                case $line in *'"'*) ;; *) echo "$file:$line: a system header"; exit 1 ;; esac
                name=$(basename "$header")
                if printf '%s\n' "$own" | grep -qxF "$name"; then continue; fi
                case $name in BinaryResources.h|ZqdVersion.h) continue ;; esac
                echo "$file:$line: not a header of the common code"; exit 1 ;;
        esac
    done || status=1
done
exit $status
