"""Where the package under test is imported from.

Tests that start Python child processes put this directory on their PYTHONPATH:
in a checkout it is src/ (with the extensions built in place), after an install
it is site-packages. A bare src/ without built extensions must never shadow the
installed package.
"""
import os

import zolt_experiment_tracking

PACKAGE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(zolt_experiment_tracking.__file__)))
