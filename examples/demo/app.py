"""The demo's program: it counts in memory and greets through greeting.py.

Run it with `python -m tessaro run --file app.py` and edit `greet` in
greeting.py while it runs: the next line shows the new greeting, and the
count goes on, since the process was never restarted.
"""

import time

import greeting


def main():
    count = 0
    while True:
        count += 1
        print(f"{count}: {greeting.greet()}", flush=True)
        time.sleep(0.3)


if __name__ == "__main__":
    main()
