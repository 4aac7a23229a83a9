# Keys of the package's metadata in the tags the tracking server keeps.
from typing import Final

EXP_STORE_RUN_NAME: Final = "zolt_experiment_tracking.runName"
EXP_STORE_PARENT_RUN_ID: Final = "zolt_experiment_tracking.parentRunId"
EXP_STORE_PROJECT_NAME: Final = "zolt_experiment_tracking.projectName"
EXP_STORE_PROJECT_DESCRIPTION: Final = "zolt_experiment_tracking.projectDescription"
EXP_STORE_EXPERIMENT_DESCRIPTION: Final = "zolt_experiment_tracking.experimentDescription"
