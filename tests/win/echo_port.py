#!/usr/bin/env python3
"""The far end for the Windows serial-port tests under Wine: a pseudo-terminal that sends
every byte it receives straight back. The byte run GONE_MAGIC makes it close the line and
exit, its link removed, as an unplugged adapter would (the port's user then sees a hung-up
line); BACK_MAGIC makes it open a new pseudo-terminal, point the link at it and only then
close the old one, as an adapter that drops off for a moment and is back under the same name
(the port's user sees a hung-up line, and finds the far end again by opening the port anew).

It holds the slave side open, unread, for the whole run, like a real port's driver: the line
settings and the bytes queued for the port's user outlive that user's openings.

usage: echo_port.py --link PATH   (PATH becomes a symlink to the slave side)
"""
import argparse
import os
import select
import signal
import sys
import termios

GONE_MAGIC = b"\xa5GONE\x5a"
BACK_MAGIC = b"\xa5BACK\x5a"


def open_line():
    master, slave = os.openpty()
    # Raw, so nothing is echoed by the terminal itself or rewritten before the port is set up.
    attrs = termios.tcgetattr(slave)
    attrs[0] = 0  # iflag
    attrs[1] = 0  # oflag
    attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0  # lflag
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave, os.ttyname(slave)


def point_link(link, name):
    # In one step: an opener finds the old line or the new one, never nothing.
    fresh = link + ".new"
    if os.path.lexists(fresh):
        os.unlink(fresh)
    os.symlink(name, fresh)
    os.rename(fresh, link)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    args = ap.parse_args()

    master, slave, name = open_line()
    if os.path.islink(args.link):
        os.unlink(args.link)
    os.symlink(name, args.link)

    def stop(*_):
        try:
            os.unlink(args.link)
        except OSError:
            pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"echo-port: link {args.link} -> {name}", flush=True)

    tail = b""
    while True:
        select.select([master], [], [])
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        seen = tail + data
        tail = seen[-(len(GONE_MAGIC) - 1):]
        if GONE_MAGIC in seen:
            # The name goes with the device, as a pulled adapter's does: opening the port again
            # can find nothing there, not even another terminal that took the old one's number.
            os.unlink(args.link)
            os.close(slave)
            os.close(master)
            print("echo-port: gone", flush=True)
            return
        if BACK_MAGIC in seen:
            new_master, new_slave, name = open_line()
            point_link(args.link, name)
            os.close(slave)
            os.close(master)
            master, slave, tail = new_master, new_slave, b""
            print(f"echo-port: back at {name}", flush=True)
            continue
        view = memoryview(data)
        while view:
            n = os.write(master, view)
            view = view[n:]


if __name__ == "__main__":
    main()
