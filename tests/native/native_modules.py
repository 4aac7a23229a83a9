"""The package's native modules, each built from one C++ source file."""

NATIVE_MODULES = [
    "zolt_experiment_tracking.model.tags",
    "zolt_experiment_tracking.auth.user",
    "zolt_experiment_tracking.entities.base_entity",
    "zolt_experiment_tracking.auth.authenticator",
    "zolt_experiment_tracking.auth.lookup",
    "zolt_experiment_tracking.entities.project",
    "zolt_experiment_tracking.entities.experiment",
    "zolt_experiment_tracking.tracking.initialize",
    "zolt_experiment_tracking.tracking.system_metrics",
]
