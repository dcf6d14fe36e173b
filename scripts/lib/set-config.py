#!/usr/bin/env python3
"""Sets keys of a bootstrapped zolt.toml in place: set-config.py FILE section.key=VALUE ...

VALUE is written as given (TOML text: quote strings yourself). Edits go line by line through the
commented file so that its comments stay; a key the file does not have is an error, not an
addition, so a renamed key cannot pass unnoticed.
"""
import re
import sys

path, assignments = sys.argv[1], sys.argv[2:]
wanted = {}
for assignment in assignments:
    name, value = assignment.split("=", 1)
    section, key = name.rsplit(".", 1)
    wanted.setdefault(section, {})[key] = value

section, out = None, []
for line in open(path, encoding="utf-8"):
    m = re.match(r"^\[([^\]]+)\]\s*$", line)
    if m:
        section = m.group(1)
    else:
        k = re.match(r"^([a-z_]+)\s*=", line)
        if k and section in wanted and k.group(1) in wanted[section]:
            line = f"{k.group(1)} = {wanted[section].pop(k.group(1))}\n"
    out.append(line)
missing = {s: v for s, v in wanted.items() if v}
if missing:
    sys.exit(f"keys not found in {path}: {missing}")
open(path, "w", encoding="utf-8").write("".join(out))
