#!/usr/bin/env python3
"""Checks that each folder of src/ includes only the folders below it.

Run from anywhere: python3 tests/check_layers.py [SOURCE_DIR]. Prints every
include that crosses the order the wrong way, or a table that would allow a
cycle, and exits 1 when there is one. Anyone can ask the same question by
hand, one folder at a time, e.g. what vault/ includes:

    grep -rhn '#include "' src/vault | grep -v '"\\(base\\|crypto\\|config\\|vault\\)/'
"""
import pathlib
import re
import sys

# Folder → the folders its files may include (besides its own).
# Each row lists what its folder does include, no more, so that a new
# dependency fails here until its row is widened on purpose (ARCHITECTURE.md
# has the same table).
ALLOWED = {
    "base": set(),
    "crypto": set(),
    "config": {"base", "crypto"},
    "gui": {"base"},
    "bus": set(),
    "vault": {"base", "crypto", "config"},
    "ssh": {"base"},
    "rdp": {"base", "config", "gui"},
    "session": {"base", "crypto", "config", "vault", "ssh", "rdp", "gui"},
    "support": {"base", "config", "vault", "rdp", "session"},
    "app": {"base", "gui", "bus", "vault", "session", "support"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"', re.M)


def cycles():
    """Folders that can reach themselves through the table."""
    found = []
    for start in ALLOWED:
        seen, todo = set(), list(ALLOWED[start])
        while todo:
            folder = todo.pop()
            if folder == start:
                found.append(f"the layer table lets {start}/ reach itself")
                break
            if folder not in seen:
                seen.add(folder)
                todo.extend(ALLOWED.get(folder, ()))
    return found


def violations(src):
    found = cycles()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ALLOWED:
            found.append(f"{path}: folder {folder!r} has no place in the layer table")
            continue
        for match in INCLUDE.finditer(path.read_text()):
            target = match.group(1)
            if target != folder and target not in ALLOWED[folder]:
                found.append(f"{path}: {folder}/ must not include {target}/")
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1]
    found = violations(root / "src")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
