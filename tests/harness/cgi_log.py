"""Reads a diagnostic log: every line whole, in the time-stamped form."""
import re

LINE = re.compile(rb"\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  rb"\d\d \d\d:\d\d:\d\d \d{4}\] (\w+)\(\): (.*)")


def entries(data):
    """(function, message) of each line; fails on a line that is not whole."""
    assert data == b"" or data.endswith(b"\r\n"), f"log ends in an unfinished line: {data[-80:]!r}"
    out = []
    for line in data.split(b"\r\n")[:-1] if data else []:
        m = LINE.fullmatch(line)
        assert m, f"malformed log line: {line!r}"
        out.append((m.group(3).decode(), m.group(4)))
    return out
