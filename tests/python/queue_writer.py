"""A stand-in for the program's publisher, driven line by line on stdin.

Started as `queue_writer.py bryth QUEUE`, so that its command line holds
"bryth" as the program's does. Creates QUEUE like the program (file lock,
owner only) and writes records in the program's framing: the peak text (each
value followed by a blank) as one message, then "\\n" as a second one.

Commands, each answered with one line:
  rec V...      one record with the given values  -> "ok"
  text V...     only the peak text of a record    -> "ok"
  newline       only the line feed message        -> "ok"
  fill N V...   N records with the given values   -> "ok BYTES" (bytes stored)
  quit
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from bryth import _shmcourier  # noqa: E402


def peak_text(values):
    return "".join(value + " " for value in values)


def main():
    mapid = _shmcourier.create(sys.argv[2])
    if mapid < 0:
        print("create failed", flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        command, *args = line.split()
        if command == "quit":
            return 0
        stored = 0
        if command in ("rec", "text"):
            assert _shmcourier.write(mapid, peak_text(args)) == 0
        if command in ("rec", "newline"):
            assert _shmcourier.write(mapid, "\n") == 0
        if command == "fill":
            text = peak_text(args[1:])
            for _ in range(int(args[0])):
                assert _shmcourier.write(mapid, text) == 0
                assert _shmcourier.write(mapid, "\n") == 0
                stored += len(text) + 1 + 2
        print("ok %d" % stored, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
