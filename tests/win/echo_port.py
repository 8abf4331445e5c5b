#!/usr/bin/env python3
"""The far end for the Windows serial-port tests under Wine: a pseudo-terminal that sends
every byte it receives straight back. The byte run GONE_MAGIC makes it close the line and
exit, as an unplugged adapter would (the port's user then sees a hung-up line).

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    args = ap.parse_args()

    master, slave = os.openpty()
    # Raw, so nothing is echoed by the terminal itself or rewritten before the port is set up.
    attrs = termios.tcgetattr(slave)
    attrs[0] = 0  # iflag
    attrs[1] = 0  # oflag
    attrs[2] = (attrs[2] & ~termios.CSIZE) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0  # lflag
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    name = os.ttyname(slave)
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
            os.close(slave)
            os.close(master)
            print("echo-port: gone", flush=True)
            return  # the symlink stays: the port's user still holds the dead line
        view = memoryview(data)
        while view:
            n = os.write(master, view)
            view = view[n:]


if __name__ == "__main__":
    main()
