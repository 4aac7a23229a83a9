"""Hyperparameters as MLflow params: nested values flattened, every value as text.

The flattening is MLflow's Lightning logger's: the keys of nested mappings,
``argparse.Namespace`` objects and dataclass instances are joined by ``/``
(``{"optimizer": {"lr": 0.1}}`` is the param ``optimizer/lr``), an empty one leaves
no param, and any other value is one param. Values are their ``str()``, cut to
MLflow's limit on a param's length.
"""

import argparse
import dataclasses
from typing import Any, Dict, Mapping

from zolt_experiment_tracking.entities.iteration import MAX_PARAM_VALUE_LENGTH

SEPARATOR = "/"


def _nested(value: Any) -> Any:
    """The mapping ``value`` stands for, or ``None`` for a plain value."""
    if isinstance(value, Mapping):
        return value
    if isinstance(value, argparse.Namespace):
        return vars(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
    return None


def flatten(params: Any, prefix: str = "") -> Dict[str, Any]:
    """``params`` (a mapping, a ``Namespace`` or a dataclass instance) as one level
    of keys; nested keys joined by ``/``."""
    flat: Dict[str, Any] = {}
    nested = _nested(params)
    if nested is None:
        raise TypeError("hyperparameters must be a mapping, a Namespace or a dataclass, not %.200s" % (type(params).__name__,))
    for key, value in nested.items():
        name = str(key) if not prefix else prefix + SEPARATOR + str(key)
        if _nested(value) is not None:
            flat.update(flatten(value, name))
        else:
            flat[name] = value
    return flat


def param_text(value: Any) -> str:
    """A param value as MLflow keeps it: its text, cut to MLflow's limit."""
    text = value if isinstance(value, str) else str(value)
    return text[:MAX_PARAM_VALUE_LENGTH]
