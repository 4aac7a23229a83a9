"""One-line integrations with the training frameworks, each a module of its own that
imports its framework when it is imported itself:

* ``zolt_experiment_tracking.integrations.lightning.ZoltLogger``: a PyTorch Lightning logger;
* ``zolt_experiment_tracking.integrations.transformers.ZoltCallback``: a Hugging Face
  ``TrainerCallback``;
* ``zolt_experiment_tracking.integrations.keras.ZoltCallback``: a Keras 3 callback.

Each logs through an iteration of the experiment it is given (the journal, offline
mode, ``sync``, resume and the bounded end all apply), and never stops training for a
value it cannot log: such a value is an :class:`IntegrationWarning` and is left out.
"""

from zolt_experiment_tracking.integrations.framework_run import IntegrationWarning

__all__ = ["IntegrationWarning"]
