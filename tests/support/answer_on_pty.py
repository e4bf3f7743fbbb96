# Runs the command in argv[2:] with its standard input on a pseudo-terminal and types argv[1]
# and a newline into it; standard output and error are inherited. Exits with the command's
# status (128 + N when signal N ended it).
import os
import pty
import subprocess
import sys

master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[2:], stdin=slave)
os.close(slave)
# Waits in the terminal's line buffer until the command reads it.
os.write(master, sys.argv[1].encode() + b"\n")
while True:
    try:
        if not os.read(master, 65536):  # the echo of the answer
            break
    except OSError:  # EIO: the command's side of the terminal is closed
        break
status = child.wait()
sys.exit(status if status >= 0 else 128 - status)
