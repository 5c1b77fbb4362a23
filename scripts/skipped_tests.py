"""Names the tests that ctest skipped in its last run of a build, each with
the reason the test printed (its line starting "skipped"):

    python3 scripts/skipped_tests.py CTEST_OUTPUT BUILD_FOLDER

CTEST_OUTPUT is what ctest printed (its list "The following tests did not
run"); the reasons come from the build's Testing/Temporary/LastTest.log.
One line a test, "NAME: REASON"; nothing when none was skipped."""
import re
import sys
from pathlib import Path


def not_run(ctest_text):
    """The names in ctest's list of the tests that did not run."""
    listed = ctest_text.split("The following tests did not run:", 1)
    return re.findall(r"^\s*\d+ - (\S+) \(", listed[1], re.M) if len(listed) == 2 else []


def reason_of(lines):
    """The reason among a test's output lines: a line of its own that starts
    "skipped", or else unittest's "... skipped 'REASON'", or else its last
    line."""
    for line in lines:
        if line.lower().startswith("skipped"):
            return line
    for line in lines:
        said = re.search(r"\bskipped '(.*)'$", line)
        if said:
            return "skipped: " + said.group(1)
    return lines[-1] if lines else ""


def reasons(log_text):
    """{name: the reason its output gives} of ctest's LastTest.log text."""
    found = {}
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log_text):
        name = re.match(r"\d+/\d+ Testing: (\S+)", block)
        if not name:
            continue
        output = block.split("\nOutput:\n", 1)[-1].split("<end of output>", 1)[0]
        lines = [line.strip() for line in output.splitlines() if line.strip() and not line.startswith("---")]
        found[name.group(1)] = reason_of(lines)
    return found


if __name__ == "__main__":
    ctest_text = Path(sys.argv[1]).read_text(errors="replace")
    log = Path(sys.argv[2]) / "Testing" / "Temporary" / "LastTest.log"
    why = reasons(log.read_text(errors="replace") if log.exists() else "")
    for name in not_run(ctest_text):
        print(f"{name}: {why.get(name) or '(it gave no reason)'}")
