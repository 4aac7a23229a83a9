"""Stand-ins for native modules that are not built for the running interpreter yet.

The tracking tests need ``auth.user.User`` (through ``Client.user``) and the tag
keys of ``model.tags``. When the native module can be imported it is used; when
not, a minimal Python module with the same names is installed in ``sys.modules``.
``install()`` returns the names of the modules it stood in for.
"""

import importlib
import os
import sys
import types

TAGS = {
    "EXP_STORE_RUN_NAME": "zolt_experiment_tracking.runName",
    "EXP_STORE_PARENT_RUN_ID": "zolt_experiment_tracking.parentRunId",
    "EXP_STORE_PROJECT_NAME": "zolt_experiment_tracking.projectName",
    "EXP_STORE_PROJECT_DESCRIPTION": "zolt_experiment_tracking.projectDescription",
    "EXP_STORE_EXPERIMENT_DESCRIPTION": "zolt_experiment_tracking.experimentDescription",
}


class User:
    def __init__(self, username):
        self.username = username
        self.name = username
        self.active_iteration_stack = []
        self.active_experiment = None
        self.active_project = None

    @staticmethod
    def create_terminal_user():
        from zolt_experiment_tracking.constants import ANON_USER, ENV_LOGNAME

        return User(os.getenv(ENV_LOGNAME, ANON_USER))


def _stand_in(name, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module
    package, _, leaf = name.rpartition(".")
    setattr(importlib.import_module(package), leaf, module)


def install():
    replaced = []
    try:
        importlib.import_module("zolt_experiment_tracking.auth.user")
    except ImportError:
        _stand_in("zolt_experiment_tracking.auth.user", User=User)
        replaced.append("zolt_experiment_tracking.auth.user")
    try:
        importlib.import_module("zolt_experiment_tracking.model.tags")
    except ImportError:
        _stand_in("zolt_experiment_tracking.model.tags", **TAGS)
        replaced.append("zolt_experiment_tracking.model.tags")
    return replaced


def make_experiment(client, name, description=None, project_name="proj", project_description=None):
    """An experiment of the server, made the way users get one: through ``Project``
    when the native module is there, else an object with the same attributes."""
    try:
        from zolt_experiment_tracking.entities.project import Project
    except ImportError:
        Project = None
    if Project is not None:
        return Project(project_name, project_description, client).get_experiment(name, description)
    record = client.get_experiment_by_name(experiment_name=name)
    experiment_id = (
        record.experiment_id if record else client.create_experiment(experiment_name=name)
    )
    project = types.SimpleNamespace(name=project_name, description=project_description, client=client)
    return types.SimpleNamespace(
        name=name,
        description=description,
        experiment_id=experiment_id,
        project=project,
        client=client,
    )
