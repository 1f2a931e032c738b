#!/usr/bin/env python3
"""The TCP port a process group listens on, read from /proc.

Tests start the service on port 0, so that the system picks a free port, and read here the one
it got (the service does not report it).
    listening_port.py PGID [SECONDS]   prints the port once a process of the group listens;
                                       exits 1 when none does within SECONDS (default 20)
"""
import os
import sys
import time


def listening_inodes():
    """inode -> port of every listening TCP socket (state 0A), IPv4 and IPv6."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > 9 and fields[3] == "0A":
                        found[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
        except OSError:
            pass
    return found


def listening_port(group):
    """The port a process of the group listens on, or 0 while none does."""
    inodes = listening_inodes()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            # pid (comm) state ppid pgrp ...: the name may hold blanks.
            if int(stat[stat.rindex(")") + 1:].split()[2]) != group:
                continue
            for fd in os.listdir(f"/proc/{name}/fd"):
                target = os.readlink(f"/proc/{name}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    return inodes[target[8:-1]]
        except (OSError, ValueError, IndexError):
            continue
    return 0


def wait_listening_port(group, seconds=20.0, alive=lambda: True):
    """Polls until a process of the group listens; its port, or 0 after the bound."""
    until = time.monotonic() + seconds
    while True:
        port = listening_port(group)
        if port or time.monotonic() > until or not alive():
            return port
        time.sleep(0.02)


if __name__ == "__main__":
    got = wait_listening_port(int(sys.argv[1]), float(sys.argv[2]) if len(sys.argv) > 2 else 20.0)
    if not got:
        sys.exit(1)
    print(got)
