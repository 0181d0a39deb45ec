#!/usr/bin/env python3
"""The README's layout list names every package directory of the tree, and
names none that is gone."""
import os
import re
import sys

root = sys.argv[1]
text = open(os.path.join(root, "README.md"), encoding="utf-8").read()
block = re.search(r"^## Layout\n\n```\n(.*?)^```", text, re.S | re.M).group(1)

named = []
for line in block.splitlines():
    # "a/b, a/c   what they hold": the paths, up to the description.
    paths = re.match(r"([\w./<>-]+(?:, [\w./<>-]+)*)\s", line.strip() + " ").group(1)
    for path in paths.split(", "):
        # "x/..." and "x/<service>" stand for what lies below x.
        named.append(re.sub(r"/(\.\.\.|<\w+>)$", "", path.rstrip("/")))

failures = [f"named but missing: {p}" for p in named if not os.path.isdir(os.path.join(root, p))]

# Each package directory must be named, or lie below or above a named one.
def covered(d):
    return any(d == p or d.startswith(p + "/") or p.startswith(d + "/") for p in named)

parents = ["cmd", "pkg", "platform", "internal/agent", "internal/server", "internal/server/service"]
for parent in parents:
    for entry in sorted(os.listdir(os.path.join(root, parent))):
        d = f"{parent}/{entry}"
        if os.path.isdir(os.path.join(root, d)) and not covered(d):
            failures.append(f"not in the layout list: {d}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
