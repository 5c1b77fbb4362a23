"""The guide's Debian steps as the test `guide` runs them: every shell block
of docs/*.md stands after a comment

    <!-- run: NAME on ROLE... -->       run on every host that has one of the roles
    <!-- not run: NAME: REASON -->      left out, for that reason

and a block named *-variables only sets the section's variables, which the
test sets to its own hosts' values instead. Adding a block to a guide is
enough for the test to run it on the hosts of its roles, in the guide's
order."""
import re
import textwrap
from dataclasses import dataclass
from pathlib import Path

DOCS = Path(__file__).resolve().parents[2] / "docs"
MARKER = re.compile(r"^[ \t]*<!-- (run|not run): ([\w.-]+)(?: on ([\w .-]+?))?(?:: (.+?))? -->[ \t]*\n"
                    r"(?:[ \t]*<!--[^\n]*-->[ \t]*\n)*([ \t]*)```(\w*)\n(.*?)\n[ \t]*```", re.M | re.S)
FENCE = re.compile(r"^[ \t]*```sh\n", re.M)
ASSIGNMENT = re.compile(r"^([A-Z_][A-Z0-9_]*)=", re.M)


@dataclass
class Block:
    doc: str
    name: str
    roles: frozenset
    runs: bool
    reason: str
    text: str

    @property
    def sets_variables(self):
        return self.name.endswith("-variables")


def blocks(doc):
    """The marked shell blocks of docs/DOC in their order; an unmarked
    shell block, or a marked one that is not a shell block, is an error."""
    text = (DOCS / doc).read_text()
    found = []
    for kind, name, roles, reason, indent, lang, body in MARKER.findall(text):
        if lang != "sh":
            raise AssertionError(f"docs/{doc}: block {name} is marked but is not a ```sh block")
        if kind == "run" and not roles:
            raise AssertionError(f"docs/{doc}: block {name} names no host to run on")
        if kind == "not run" and not reason:
            raise AssertionError(f"docs/{doc}: block {name} is not run but gives no reason")
        found.append(Block(doc, name, frozenset(roles.split()), kind == "run", reason,
                           textwrap.dedent(body)))
    if len(found) != len(FENCE.findall(text)):
        raise AssertionError(f"docs/{doc}: {len(FENCE.findall(text))} shell blocks, {len(found)} of them marked")
    names = [b.name for b in found]
    if len(set(names)) != len(names):
        raise AssertionError(f"docs/{doc}: block names repeat: {names}")
    return found


def variables(block):
    """The names a *-variables block sets."""
    return set(ASSIGNMENT.findall(block.text))


def run_doc(doc, hosts, known, only=None, log=print):
    """Runs docs/DOC's blocks in order on the hosts (each with .roles and
    .run_block(block)); `only` keeps the blocks whose names start with it.
    Returns the names of the blocks run."""
    ran = []
    for block in blocks(doc):
        if only and not block.name.startswith(only):
            continue
        if block.sets_variables:
            unknown = variables(block) - set(known)
            if unknown:
                raise AssertionError(f"docs/{doc}: {block.name} sets {sorted(unknown)}, which the test does not set")
            continue
        if not block.runs:
            log(f"-- {doc} {block.name}: not run: {block.reason}")
            continue
        for host in hosts:
            if block.roles & host.roles:
                host.run_block(block)
                ran.append(block.name)
    return ran
