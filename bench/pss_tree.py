#!/usr/bin/env python3
"""Proportional set size (PSS) of a process and every process below it, such as the web and network
processes WebKit starts: shared pages are split between the processes that map them, so the sum
is what the whole application costs the machine, without counting shared libraries twice.
    pss_tree.py PID"""
import os
import sys


def children_by_parent():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses: the fields after it follow the last ')'.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    root = int(sys.argv[1])
    tree = children_by_parent()
    total = 0
    todo = [root]
    while todo:
        pid = todo.pop()
        kib = pss_kib(pid)
        total += kib
        print(f"  {pid:>7} {name(pid):<24} PSS {kib / 1024:8.1f} MiB")
        todo.extend(tree.get(pid, []))
    print(f"  total PSS {total / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
