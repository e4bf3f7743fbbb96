# Runs the command in argv[4:] as a user at a terminal does: a new pseudo-terminal is its
# controlling terminal and its standard input; standard output and error are inherited.
#   argv[1]: a file that receives everything the terminal showed (echoes included);
#   argv[2]: the answer, typed with a newline once the question ("[y/N] ") shows;
#   argv[3]: text typed at once, before the command has asked anything ("" for none).
# Exits with the command's status (128 + N when signal N ended it).
import fcntl
import os
import pty
import subprocess
import sys
import termios

transcript_path, answer, ahead = sys.argv[1], sys.argv[2], sys.argv[3]
master, slave = pty.openpty()


def take_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


child = subprocess.Popen(sys.argv[4:], stdin=slave, start_new_session=True,
                         preexec_fn=take_terminal)
os.close(slave)
if ahead:
    os.write(master, ahead.encode())
shown = bytearray()
answered = False
while True:
    try:
        data = os.read(master, 65536)
    except OSError:  # EIO: the command's side of the terminal is closed
        break
    if not data:
        break
    shown += data
    if not answered and b"[y/N] " in shown:
        answered = True
        os.write(master, answer.encode() + b"\n")
status = child.wait()
with open(transcript_path, "wb") as transcript:
    transcript.write(bytes(shown))
sys.exit(status if status >= 0 else 128 - status)
