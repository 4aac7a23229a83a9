"""The examples, the README's Python snippets and the package's stubs pass
``mypy --strict`` against the package as Python imports it.

mypy runs as a subprocess of the interpreter under test, with the folder that
holds the imported package on its PYTHONPATH: the package is then found as an
installed, typed (py.typed) package, the way a user's checker finds it, whether
the tests run against site-packages or an in-place build under src/.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zolt_experiment_tracking

ROOT = Path(__file__).resolve().parents[2]
# The frameworks of the integrations, not installed here, are Any.
CONFIG = Path(__file__).resolve().parent / "mypy.ini"
PACKAGE_DIR = Path(zolt_experiment_tracking.__file__).resolve().parent
# Reused between runs: mypy's analysis of MLflow takes half a minute cold.
CACHE = ROOT / "build" / ("mypy-cache-%d.%d" % sys.version_info[:2])

# Names the README's snippets take from the text around them: what earlier
# snippets imported or made, and the reader's own values.
README_PRELUDE = """\
from typing import Any

import lightning.pytorch
import transformers

from zolt_experiment_tracking.entities.experiment import Experiment
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking.initialize import init

experiment: Experiment
refresh_token: str
saved_run_id: str
run_id: str
rank: int
loss: float
checkpoint_step: int
iteration: Iteration
figure: object
picture: object
summary: str
model: Any
args: Any
dataset: Any
x: Any
y: Any

"""


def readme_snippets():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)


def mypy(*args, cwd, cache="default", path=PACKAGE_DIR.parent):
    # One cache per set of options: mypy rewrites a module's cache entry when
    # the options differ, and a cold analysis of MLflow takes most of a minute.
    env = dict(os.environ, PYTHONPATH=str(path))
    command = [sys.executable, "-m", "mypy", "--strict", "--config-file", str(CONFIG), "--cache-dir", str(CACHE / cache), "--no-error-summary", *args]
    result = subprocess.run(command, cwd=str(cwd), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=600)
    return result.returncode, result.stdout


def test_readme_has_snippets():
    assert len(readme_snippets()) >= 2


# A wrong call through the stubs: the checks would pass vacuously if the package
# were not found (or were found untyped).
WRONG = (
    "from zolt_experiment_tracking.tracking.initialize import init\n"
    "init('p', 'e').get_iteration_meta(42)\n"
    "init('p').get_iteration()\n"
)


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy's findings per file, from one run over the examples, each README
    snippet and the wrong call: loading the cached analysis of MLflow is most of
    a run's time, so they share one."""
    folder = tmp_path_factory.mktemp("checked")
    files = {}
    for path in sorted((ROOT / "examples").glob("*.py")):
        files["example_" + path.stem] = path.read_text()
    for i, snippet in enumerate(readme_snippets()):
        files["snippet_%d" % i] = README_PRELUDE + snippet
    files["wrong"] = WRONG
    for name, text in files.items():
        (folder / (name + ".py")).write_text(text)
    status, output = mypy(*sorted(name + ".py" for name in files), cwd=folder)
    findings = {name: [] for name in files}
    for line in output.splitlines():
        name = line.split(".py:", 1)[0]
        assert name in findings, output  # not a finding about one of the files: mypy itself failed
        findings[name].append(line)
    assert status == (1 if any(findings.values()) else 0), output
    return findings


def test_examples(checked):
    examples = {name: lines for name, lines in checked.items() if name.startswith("example_")}
    assert examples
    assert not any(examples.values()), examples


@pytest.mark.parametrize("index", [pytest.param(i, id="snippet-%d" % i) for i in range(len(readme_snippets()))])
def test_readme_snippet(checked, index):
    assert checked["snippet_%d" % index] == []


def test_a_type_error_is_found(checked):
    output = "\n".join(checked["wrong"])
    assert 'Argument 1 to "get_iteration_meta" of "Experiment" has incompatible type "int"' in output, output
    assert '"Project" has no attribute "get_iteration"' in output, output


def test_stubs(tmp_path):
    # The stubs themselves, strictly; the plain Python modules they import are
    # read for their types but reported on elsewhere (they are not stubs). mypy
    # checks them from a copy of the packages' sources: run inside site-packages,
    # it would take every module installed there for a source of its own.
    stubs = []
    for package in ("zolt_experiment_tracking", "zolt_authn"):
        source = PACKAGE_DIR.parent / package
        for path in sorted(source.rglob("*")):
            if path.suffix in (".py", ".pyi") or path.name == "py.typed":
                target = tmp_path / package / path.relative_to(source)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(path.read_bytes())
                if path.suffix == ".pyi":
                    stubs.append(str(target.relative_to(tmp_path)))
    assert stubs
    status, output = mypy("--follow-imports=silent", *stubs, cwd=tmp_path, cache="silent", path=tmp_path)
    assert status == 0, output
