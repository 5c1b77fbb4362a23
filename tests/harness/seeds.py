"""The seed of a test's random inputs, replayable with TARVOLIN_TEST_SEED."""
import os
import random
import sys


def seeded_random(name):
    """A random.Random for the test `name`, seeded with the decimal number in
    TARVOLIN_TEST_SEED when it is set, else with a new seed. The seed is
    printed on standard error, so that a failing run can be replayed with
    TARVOLIN_TEST_SEED=N. A value that is not a number is an error."""
    given = os.environ.get("TARVOLIN_TEST_SEED", "")
    if given:
        if not (given.isascii() and given.isdigit()) or int(given) >= 2**32:
            raise ValueError(f"TARVOLIN_TEST_SEED={given} is not a decimal number below 2^32")
        seed = int(given)
    else:
        seed = random.SystemRandom().randrange(2**32)
    print(f"{name}: random seed {seed} (replay with TARVOLIN_TEST_SEED={seed})", file=sys.stderr, flush=True)
    return random.Random(seed)
