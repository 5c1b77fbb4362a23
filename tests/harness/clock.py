"""The system clock as the programs under test read it.

The C library's time() (and with it the programs' issue times and ages)
reads the kernel's coarse clock, which lags time.time() by up to a tick:
just after a second begins, a program started after time.time() said
1000 can still read 999. A test that brackets a program's time takes the
lower bound from the coarse clock and the upper bound from time.time().
"""

import time

CLOCK_REALTIME_COARSE = 5  # Linux's clock id; Python names none for it


def seconds_before():
    """A whole second no later than any reading of the clock after this call."""
    return int(time.clock_gettime(CLOCK_REALTIME_COARSE))


def seconds_after():
    """A whole second no earlier than any reading of the clock before this call."""
    return int(time.time())
