"""Line logging for the test peers: handler threads and a main loop may log at once, so each
line goes out whole and is flushed at once (the tests read the peers' output as it comes)."""
import sys
import threading

_lock = threading.Lock()


def log(line):
    with _lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
