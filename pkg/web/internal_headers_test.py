#!/usr/bin/env python3
"""Beast, Asio and the headers of pkg/web that say "Inside pkg/web only"
are included nowhere outside pkg/web: handlers see web::Context, and the
parts of the HTTPS server stay free to change."""
import os
import re
import subprocess
import sys

root = sys.argv[1]
web = "pkg/web/"


def sources():
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "*.cpp", "*.h", "*.cc", "*.hpp"], check=True,
                             capture_output=True, text=True).stdout
        return out.split()
    except (OSError, subprocess.CalledProcessError):  # not a checkout: every source below the root
        found = []
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and not os.path.exists(os.path.join(d, x, "CMakeCache.txt"))]
            found += [os.path.relpath(os.path.join(d, f), root) for f in files if f.endswith((".cpp", ".h", ".cc", ".hpp"))]
        return found


files = sources()
internal = set()
for f in files:
    if f.startswith(web) and f.endswith(".h"):
        with open(os.path.join(root, f), encoding="utf-8") as h:
            if h.readline().startswith("// Inside pkg/web only"):
                internal.add(f)
if "pkg/web/beast_io.h" not in internal:
    sys.exit("pkg/web/beast_io.h no longer says it is for pkg/web alone; this check would check nothing")

include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
failures = []
for f in files:
    if f.startswith(web):
        continue
    with open(os.path.join(root, f), encoding="utf-8", errors="replace") as src:
        for name in include.findall(src.read()):
            if name in internal or name.startswith(("boost/beast", "boost/asio")):
                failures.append(f"{f} includes {name}")

for line in failures:
    print(line)
sys.exit(1 if failures else 0)
