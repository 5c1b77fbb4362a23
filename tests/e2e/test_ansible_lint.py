"""deploy/ansible as Debian's ansible-lint sees it: its production profile
(ansible-playbook --syntax-check of every playbook among its rules), with
the one rule that .ansible-lint turns off, and why; and the inventory that
docs/deploy.md shows is the example the test `ansible` runs. Runs as any
user, offline (no schema fetched); HOME is a folder of the build's, for
ansible-lint's cache."""
import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
from harness import runner

PLAYBOOKS = ROOT / "deploy" / "ansible"


class Lint(unittest.TestCase):
    def run_tool(self, command):
        home = Path(ARGS.build).resolve() / "ansible-lint-home"
        home.mkdir(exist_ok=True)
        env = dict(os.environ, HOME=str(home), ANSIBLE_LOCAL_TEMP=str(home / "tmp"), NO_COLOR="1",
                   ANSIBLE_NOCOLOR="1")
        return subprocess.run(command, cwd=PLAYBOOKS, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=600)

    def test_ansible_lint_passes(self):
        done = self.run_tool(["ansible-lint", "--offline", "--nocolor"])
        self.assertEqual(done.returncode, 0, done.stdout[-6000:])
        self.assertIn("Passed with production profile: 0 failure(s), 0 warning(s)", done.stdout)

    def test_the_guide_shows_the_example_inventory(self):
        guide = (ROOT / "docs" / "deploy.md").read_text()
        shown = re.search(r"<!-- ansible inventory: deploy/ansible/inventory.example.yml -->\n```yaml\n(.*?)```",
                          guide, re.S)
        self.assertIsNotNone(shown, "docs/deploy.md shows no inventory")
        self.assertEqual(shown.group(1), (PLAYBOOKS / "inventory.example.yml").read_text())


def missing_requirement():
    missing = [p for c, p in (("ansible-lint", "ansible-lint"), ("ansible-playbook", "ansible")) if not shutil.which(c)]
    return f"missing Debian packages: install with: sudo apt-get install {' '.join(missing)}" if missing else None


if __name__ == "__main__":
    runner.exit_if_missing("ansible_lint", missing_requirement())
    runner.test_main(globals(), "--build")
