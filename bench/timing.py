"""Timing of whole processes for bench/run, on the host and inside sandboxes.

run_timed starts a program with os.posix_spawn (no shell, no Python start-up in between) and
reaps it with os.wait4, so the figures are the child's wall time and exit status. (The peak
resident memory that wait4 reports includes this process's own at the time of the spawn: use
GNU time for a program's own peak.)
"""

import os
import statistics
import time


class Timed:
    def __init__(self, seconds, max_rss_kib, status):
        self.seconds = seconds
        self.max_rss_kib = max_rss_kib
        self.status = status


def run_timed(argv, stdout=os.devnull, env=None):
    """Runs argv (PATH searched) with standard input and error on /dev/null and standard
    output to the file `stdout`; returns a Timed (status: exit status, or -signal)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    started = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env if env is not None else os.environ, file_actions=actions)
    _, wait_status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - started
    return Timed(elapsed, usage.ru_maxrss, os.waitstatus_to_exitcode(wait_status))


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    """(min, max) of the values."""
    return (min(values), max(values)) if values else (float("nan"), float("nan"))


def bootstrap_interval(ours, theirs, statistic, rounds=2000, level=0.9):
    """Interval (low, high) holding `level` of statistic(median(ours'), median(theirs')) over
    resamples of both sides: how far chance alone (a random prime search, say) moves the
    figure. Fixed seed: the same inputs always give the same interval."""
    import random
    rng = random.Random(1)
    values = sorted(statistic(median(rng.choices(ours, k=len(ours))), median(rng.choices(theirs, k=len(theirs))))
                    for _ in range(rounds))
    cut = int(rounds * (1 - level) / 2)
    return values[cut], values[rounds - 1 - cut]
