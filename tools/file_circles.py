#!/usr/bin/env python3
"""Prints the circles of source files that call each other.

For each object file of a folder in a build tree, the strong symbols it
defines (nm --defined-only: T, D, B, R) and the symbols it leaves undefined
(nm -u) give the file graph: file A -> file B when A uses a symbol B defines.
Tarjan's algorithm then finds the strongly connected components; every one
with more than one file is printed, largest first, with its line count.

  tools/file_circles.py build/library/CMakeFiles/quoral.dir library
  tools/file_circles.py build/plait/CMakeFiles/plait.dir/src plait/src

With --why, each edge inside a circle is followed by the symbols behind it.
"""
import os
import subprocess
import sys


def symbols(obj, *flags):
    out = subprocess.run(["nm", "--format=posix", *flags, obj],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            yield parts[0], parts[1]


def tarjan(graph):
    index, low, stack, on, comps = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            comps.append(comp)

    sys.setrecursionlimit(10000)
    for v in graph:
        if v not in index:
            visit(v)
    return comps


def main():
    args = [a for a in sys.argv[1:] if a != "--why"]
    why = len(args) != len(sys.argv) - 1
    if len(args) != 2:
        sys.exit(__doc__)
    objdir, srcdir = args
    objs = sorted(f for f in os.listdir(objdir) if f.endswith(".o"))
    owner, uses = {}, {}
    for o in objs:
        name = o[:-2]
        path = os.path.join(objdir, o)
        for sym, kind in symbols(path, "--defined-only"):
            if kind in "TDBR":
                owner[sym] = name
        uses[name] = {sym for sym, _ in symbols(path, "-u")}
    graph = {f: sorted({owner[s] for s in u if s in owner and owner[s] != f})
             for f, u in uses.items()}

    def lines(f):
        try:
            with open(os.path.join(srcdir, f), errors="replace") as fh:
                return sum(1 for _ in fh)
        except OSError:
            return 0

    total = sum(lines(f) for f in graph)
    comps = sorted((c for c in tarjan(graph) if len(c) > 1),
                   key=len, reverse=True)
    print(f"{srcdir}: {len(graph)} files, {total} lines")
    if not comps:
        print("no circle")
    for c in comps:
        print(f"circle of {len(c)} files, {sum(lines(f) for f in c)} lines:")
        for f in sorted(c):
            inside = [g for g in graph[f] if g in c]
            print(f"  {f} -> {' '.join(inside)}")
            if why:
                for g in inside:
                    names = sorted(s for s in uses[f] if owner.get(s) == g)
                    plain = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                                           text=True).stdout.split("\n")
                    print(f"      {g}: {'; '.join(n for n in plain if n)}")


if __name__ == "__main__":
    main()
