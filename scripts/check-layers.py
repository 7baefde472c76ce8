#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

The layers, bottom to top (a folder may include its own layer and those below):
  platform, model, monitoring, {integrations, calendar}, store, voice, {shell, detail, assistant, onboarding}, app
Usage: check-layers.py [SRC_DIR]   (default: the src folder beside this script)
"""
import pathlib
import re
import sys

LAYERS = [
    ["platform"],
    ["model"],
    ["monitoring"],
    ["integrations", "calendar"],
    ["store"],
    ["voice"],
    ["shell", "detail", "assistant", "onboarding"],
    ["app"],
]
RANK = {folder: rank for rank, group in enumerate(LAYERS) for folder in group}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    faults = []
    checked = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            if len(path.relative_to(src).parts) > 1:
                faults.append(f"{path}: folder '{folder}' is in no layer")
            continue
        checked += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target in RANK and RANK[target] > RANK[folder]:
                faults.append(f"{path}:{number}: '{folder}' includes '{target}', a layer above it")
    for fault in faults:
        print(fault)
    print(f"layers: {checked} files checked, {len(faults)} upward includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
