#!/usr/bin/env python3
"""Refuses an #include that climbs a layer.

The modules form five layers, each a library of the build, each allowed to
use only the layers below it:
    platform < config < nodes < services < programs
A file's layer is given by the first matching rule in LAYERS (paths relative
to the source folder). Test files (*_test.cc) sit in their module's layer.
The simulator (sim/) and the test support (tests/) stand beside the layers:
they may use `platform` only, and any layer may use them in tests.

Usage: check_layers.py SOURCE_DIR [STAMP_FILE]
Prints every climbing include and exits 1 when there is one.
"""
import os
import re
import sys

ORDER = ["platform", "config", "nodes", "services", "programs"]
# (path prefix or exact path, layer); first match wins.
LAYERS = [
    ("platform/", "platform"),
    ("config/", "config"),
    ("setup_config.", "config"),
    ("services/brevane_service.", "config"),  # the cloud's credential client, used by the nodes
    ("nodes/", "nodes"),
    ("services/", "services"),
    ("node_manager.", "services"),
    ("app_context.h", "services"),
    ("sim/", "sim"),
    ("tests/", "tests"),
    ("fuzz/", "tests"),
    ("bench/", "tests"),
]
SKIP_DIRS = {"node_modules", ".git", "packaging", "static", "templates"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    for prefix, layer in LAYERS:
        if path.startswith(prefix):
            return layer
    return "programs" if "/" not in path else None


def allowed(src, dst, is_test):
    if dst is None or src is None:
        return True
    if src in ("tests",):
        return True  # test support, benchmarks and fuzz targets may reach any layer
    if dst in ("sim", "tests"):
        return is_test or src in ("sim", "tests")
    if src == "sim":
        return dst == "platform"
    return ORDER.index(dst) <= ORDER.index(src)


def main():
    root = sys.argv[1]
    problems = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if not name.endswith((".cc", ".h")):
                continue
            rel = os.path.normpath(os.path.join(rel_folder, name))
            src = layer_of(rel)
            is_test = name.endswith("_test.cc")
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                if not os.path.exists(os.path.join(root, inc)):
                    continue  # a system header or one beside the file
                dst = layer_of(inc)
                if not allowed(src, dst, is_test):
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{rel}:{line}: {src} includes {inc} ({dst}): a layer may use only the layers below it")
    for p in sorted(problems):
        print(p)
    if problems:
        return 1
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
