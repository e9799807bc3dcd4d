"""Checking the systemd units with systemd-analyze, against binaries that exist here."""

import os
import re
import subprocess
import tempfile

UNITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../packaging/systemd")


def verify(unit_text, name, binaries, manpath=None):
    """systemd-analyze verify of `unit_text` saved as `name`, its ExecStart programs replaced
    by `binaries` (installed path -> path here): verify checks that they are executable. The
    manual pages that Documentation= names are looked up in `manpath` (installed ones); without
    it they are not checked (this machine has none of them). Returns what it printed; a clean
    unit prints nothing."""
    for installed, here in binaries.items():
        unit_text = unit_text.replace(installed, here)
    with tempfile.TemporaryDirectory(prefix="unit-verify-") as d:
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(unit_text)
        argv = ["systemd-analyze", "verify", path]
        env = dict(os.environ, MANPATH=manpath) if manpath else None
        if not manpath:
            argv.insert(2, "--man=no")
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
    return (r.stdout + r.stderr).strip() + ("" if r.returncode == 0 else
                                            "\nexit status %d" % r.returncode)


def exec_start(unit_text):
    """The ExecStart command line of a unit, as words, with the unit's Environment= values
    put in for $NAME (the form our units use)."""
    env = dict(re.findall(r"^Environment=(\w+)=(.*)$", unit_text, re.M))
    line = re.search(r"^ExecStart=(.*)$", unit_text, re.M).group(1)
    words = []
    for word in line.split():
        if word.startswith("$"):
            words.extend(env.get(word[1:], "").split())
        else:
            words.append(word)
    return words
