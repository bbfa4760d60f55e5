"""The progress line around real children: how late the result line comes
after the child has ended, and how much CPU the animation takes while it
waits. Figures of behaviour over seconds, not per-call times, so not pyperf's
to take."""

from __future__ import annotations

import contextlib
import io
import statistics
import subprocess
import sys
import time

from kraxo_installer.utils import termlet


class Stamped(io.StringIO):
    """Records when the result line (the only line feed) is written."""

    line_at = None

    def write(self, s):
        if "\n" in s and self.line_at is None:
            self.line_at = time.monotonic()
        return super().write(s)


def main():
    print("display_progress_animation around a real child")
    print("-" * 88)
    delays = []
    durations = [0.5 + 0.07 * i for i in range(12)]
    for seconds in durations:
        # The child says when it is about to end; CLOCK_MONOTONIC is shared by processes.
        child = subprocess.Popen(
            [sys.executable, "-c", f"import time; time.sleep({seconds}); print(time.monotonic(), flush=True)"],
            stdout=subprocess.PIPE, text=True,
        )
        out = Stamped()
        with contextlib.redirect_stdout(out):
            termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
        ended = float(child.stdout.read())
        child.wait()
        child.stdout.close()
        delays.append(out.line_at - ended)
    print(f"result line after the child ended, {len(delays)} children of 0.5-1.3 s: "
          f"mean {statistics.mean(delays) * 1000:.0f} ms, max {max(delays) * 1000:.0f} ms")

    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
    cpu, wall = time.process_time(), time.monotonic()
    with contextlib.redirect_stdout(io.StringIO()):
        termlet.display_progress_animation(child, "kraxo-enterprise", action="install")
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    child.wait()
    print(f"CPU while animating a 3 s child: {cpu * 1000:.2f} ms over {wall:.2f} s "
          f"({cpu / wall * 100:.3f} % of one core)")


if __name__ == "__main__":
    main()
