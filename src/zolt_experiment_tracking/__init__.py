"""Client library for experiment-tracking servers that speak the MLflow tracking protocol.

Importing the package is cheap: the working modules are imported on first use, e.g.
``from zolt_experiment_tracking.tracking.initialize import init``.
"""

__version__ = "0.1.0"
