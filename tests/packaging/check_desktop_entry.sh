#!/bin/sh
# The menu entry must pass the freedesktop validator and carry the keys the menus read.
# usage: check_desktop_entry.sh FILE.desktop
set -eu
entry=$1

if ! command -v desktop-file-validate >/dev/null 2>&1; then
    echo "SKIP: desktop-file-validate not installed (package desktop-file-utils)"
    exit 77
fi

# The validator exits 0 on hints and some warnings; any line it prints is a finding we want fixed.
report=$(desktop-file-validate "$entry" 2>&1) || { echo "$report"; exit 1; }
if [ -n "$report" ]; then
    echo "$report"
    exit 1
fi

status=0
for line in 'Type=Application' 'Name=udpchat' 'Exec=udpchat' 'Icon=udpchat' 'Terminal=false' \
            'Categories=Network;Chat;'; do
    if ! grep -qxF "$line" "$entry"; then
        echo "missing line: $line"
        status=1
    fi
done
if [ "$(grep -c '^Comment=.' "$entry")" -ne 1 ]; then
    echo "want exactly one non-empty Comment line"
    status=1
fi
exit $status
