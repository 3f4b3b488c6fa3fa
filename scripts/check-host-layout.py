#!/usr/bin/env python3
"""Checks the host's layering and size rules; prints each breach, exits 1 on any.

- Every quoted include in host/ names a header of host/ (or of the frame) found by
  its bare name, and that header's part is the includer's own or one below it
  (the order is PARTS). An include that runs up or sideways is a breach.
- No include cycle among host/'s files.
- No source file over MAX_FILE_LINES lines, no function over MAX_FUNCTION_LINES
  lines (a brace-matched body whose head ends in a parameter list; tables are
  initialisers and do not count).

Usage: check-host-layout.py [HOST_DIR]   (default: the host/ beside this script)
"""
import os
import re
import sys

# Bottom to top: a part may include its own headers and those of parts before it.
PARTS = [
    "common", "core_util", "ne_bld", "loader", "check",
    "sim/lang", "sim/network", "sim/transient", "sim/analysis", "sim/output", "sim/run",
    "sweep", "zelhost",
]
MAX_FILE_LINES = 800
MAX_FUNCTION_LINES = 80
SOURCE = (".cpp", ".hpp", ".h", ".c")


def part_of(rel):
    for p in sorted(PARTS, key=len, reverse=True):
        if rel == p or rel.startswith(p + "/"):
            return p
    return None


def strip_code(line):
    line = re.sub(r'"(\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(\\.|[^'\\])*'", "''", line)
    return re.sub(r"//.*", "", line)


HEAD = re.compile(r"\)\s*(const\s*)?(noexcept\s*)?(override\s*)?(->\s*[\w:<>,\s*&]+)?$")
NOT_FUNCTION = re.compile(r"\b(namespace|class|struct|enum|union|if|for|while|switch|catch|do|else|return)\b|=")


def long_functions(lines):
    """(first line, length, head) of each function body over the limit."""
    found, depth, start, start_depth, head = [], 0, None, 0, ""
    in_comment = False
    previous = ""
    for n, raw in enumerate(lines):
        code = strip_code(raw)
        if in_comment:
            if "*/" not in code:
                continue
            code, in_comment = code.split("*/", 1)[1], False
        code = re.sub(r"/\*.*?\*/", "", code)
        if "/*" in code:
            code, in_comment = code.split("/*", 1)[0], True
        for i, ch in enumerate(code):
            if ch == "{":
                text = (previous + " " + code[:i]).strip()
                if start is None and HEAD.search(text) and not NOT_FUNCTION.search(code[:i] or previous):
                    start, start_depth, head = n, depth, text[-70:]
                depth += 1
            elif ch == "}":
                depth -= 1
                if start is not None and depth == start_depth:
                    if n - start + 1 > MAX_FUNCTION_LINES:
                        found.append((start + 1, n - start + 1, head))
                    start = None
        if code.strip():
            previous = code.strip()
    return found


def main():
    host = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "host"))
    frame = os.path.join(os.path.dirname(host), "frame")
    files, by_name, breaches = {}, {}, []
    for root, _, names in os.walk(host):
        for name in names:
            if name.endswith(SOURCE):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, host)
                files[rel] = open(path, encoding="utf-8", errors="replace").read().split("\n")
                if name.endswith((".hpp", ".h")):
                    if name in by_name:
                        breaches.append(f"{rel}: header name also used by {by_name[name]} (bare includes must be unique)")
                    by_name[name] = rel
    frame_headers = set()
    for root, _, names in os.walk(frame):
        for name in names:
            frame_headers.add(os.path.relpath(os.path.join(root, name), os.path.join(frame, "include")))

    graph = {}
    for rel, lines in sorted(files.items()):
        part = part_of(os.path.dirname(rel))
        if part is None:
            breaches.append(f"{rel}: in no part of the host's layering ({', '.join(PARTS)})")
            continue
        graph[rel] = []
        for n, line in enumerate(lines, 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1)
            if target in frame_headers:
                continue
            if target not in by_name:
                breaches.append(f"{rel}:{n}: includes \"{target}\", which is no header of host/ by bare name")
                continue
            dest = by_name[target]
            graph[rel].append(dest)
            dest_part = part_of(os.path.dirname(dest))
            if dest_part != part and PARTS.index(dest_part) > PARTS.index(part):
                breaches.append(f"{rel}:{n}: includes \"{target}\" of {dest_part}, above {part}")
        if len(lines) > MAX_FILE_LINES + 1:
            breaches.append(f"{rel}: {len(lines) - 1} lines (at most {MAX_FILE_LINES})")
        for first, length, head in long_functions(lines):
            breaches.append(f"{rel}:{first}: a function of {length} lines (at most {MAX_FUNCTION_LINES}): {head}")

    # Include cycles: depth-first search with colours.
    colour = {}

    def visit(node, stack):
        colour[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if colour.get(nxt) == 1:
                breaches.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in colour:
                visit(nxt, stack)
        stack.pop()
        colour[node] = 2

    for node in sorted(graph):
        if node not in colour:
            visit(node, [])

    for b in breaches:
        print(b)
    print(f"{len(files)} files checked, {len(breaches)} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
