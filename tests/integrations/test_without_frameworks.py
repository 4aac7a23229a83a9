"""Without the frameworks: the package never imports one, and an integration says
what to install. Runs in every suite (CPython 3.8 included), the frameworks hidden
from a child interpreter whether or not they are installed."""

import os
import subprocess
import sys
import textwrap

import pytest

from peers.paths import PACKAGE_PATH

FRAMEWORKS = ("torch", "lightning", "pytorch_lightning", "transformers", "keras", "tensorflow", "jax")


def run(source):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def test_the_package_imports_no_framework():
    done = run(
        """
        import pkgutil, sys, importlib
        import zolt_experiment_tracking
        for module in pkgutil.walk_packages(zolt_experiment_tracking.__path__, "zolt_experiment_tracking."):
            if ".integrations." not in module.name and module.name != "zolt_experiment_tracking.__main__":
                importlib.import_module(module.name)
        import zolt_experiment_tracking.integrations
        print(sorted(name for name in sys.modules if name.split(".")[0] in %r))
        """ % (FRAMEWORKS,)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "module, hidden, install",
    [
        ("lightning", ("lightning", "pytorch_lightning"), "pip install lightning"),
        ("transformers", ("transformers",), "pip install transformers"),
        ("keras", ("keras",), "pip install keras"),
    ],
)
def test_an_integration_without_its_framework_says_what_to_install(module, hidden, install):
    done = run(
        """
        import sys
        for name in %r:
            sys.modules[name] = None  # as if not installed
        try:
            import zolt_experiment_tracking.integrations.%s
        except ImportError as exc:
            print(exc)
        """ % (hidden, module)
    )
    assert done.returncode == 0, done.stderr
    assert "zolt_experiment_tracking.integrations.%s needs" % module in done.stdout
    assert done.stdout.strip().endswith(install)
