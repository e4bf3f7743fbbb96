# Runs the command in argv[1:] with its standard error on a pseudo-terminal (raw, so the bytes
# arrive as written) and standard input and output inherited; then writes every byte the
# terminal received to its own standard error and exits with the command's status.
import os
import pty
import subprocess
import sys
import tty

master, slave = pty.openpty()
tty.setraw(slave)
child = subprocess.Popen(sys.argv[1:], stderr=slave)
os.close(slave)
received = bytearray()
while True:
    try:
        data = os.read(master, 65536)
    except OSError:  # EIO: the command's side of the terminal is closed
        break
    if not data:
        break
    received += data
status = child.wait()
sys.stderr.buffer.write(received)
sys.exit(status if status >= 0 else 128 - status)
