#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of a given width and saves what it wrote.

    tty_run.py COLUMNS OUTPUT_FILE COMMAND [ARGS...]

Exits with the command's exit code (128 + signal if it was killed).
"""
import fcntl
import os
import pty
import struct
import sys
import termios

columns, output, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:  # the width is set before the program can ask for it
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    os.execvp(argv[0], argv)
data = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:  # EIO: the child closed the terminal
        break
    if not chunk:
        break
    data += chunk
_, status = os.waitpid(pid, 0)
with open(output, "wb") as f:
    f.write(data)
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
