"""Tracking without a server: offline mode, and what ``sync`` does with its runs.

With ``ZOLT_TRACKING_MODE=offline`` (a compute node with no route to the tracking
server), ``init`` makes no network request: no login, no server check, no
experiment lookup. It returns the same handles; their iterations get a local run id
and write only to the journal (metrics with their timestamps and steps, params,
tags, and artifacts copied into the journal's folder, up to
``ZOLT_TRACKING_OFFLINE_ARTIFACTS_MAX_MB``). ``python -m zolt_experiment_tracking
sync``, run later where the server can be reached, then does what the online path
would have done: it logs in, gets or creates the experiment as ``init`` does (a
deleted experiment is refused), creates each run with its start time, name, nesting,
tags and params, sends every metric with its timestamp and step, uploads the
artifacts and ends the run with its recorded status.

Syncing the same journal twice changes nothing on the server: a run created from a
journal carries the journal's local run id as a tag and is found by it again, and
what such a run already holds is read back and left out.
"""

import os
import shutil
import uuid

ENV_TRACKING_MODE = "ZOLT_TRACKING_MODE"
ENV_OFFLINE_ARTIFACTS_MAX_MB = "ZOLT_TRACKING_OFFLINE_ARTIFACTS_MAX_MB"
DEFAULT_OFFLINE_ARTIFACTS_MAX_MB = 1024

ONLINE = "online"
OFFLINE = "offline"

# The run tag that carries the local run id of a run recorded offline.
OFFLINE_RUN_ID_TAG = "zolt_experiment_tracking.offlineRunId"

# The folder of a journal that holds the artifacts logged offline.
ARTIFACTS_FOLDER = "artifacts"


def tracking_mode():
    """``"online"`` (the default) or ``"offline"``, from ``ZOLT_TRACKING_MODE``."""
    mode = os.environ.get(ENV_TRACKING_MODE, "").strip().lower()
    if mode in ("", ONLINE):
        return ONLINE
    if mode == OFFLINE:
        return OFFLINE
    raise ValueError(
        "%s must be %r or %r, not %r" % (ENV_TRACKING_MODE, ONLINE, OFFLINE, os.environ.get(ENV_TRACKING_MODE))
    )


def is_offline():
    """True when ``ZOLT_TRACKING_MODE`` is ``offline``."""
    return tracking_mode() == OFFLINE


def new_run_id():
    """A local run id, shaped as MLflow's (32 hexadecimal digits)."""
    return uuid.uuid4().hex


def artifacts_max_bytes():
    """How many bytes of artifacts an offline run may keep in its journal."""
    from zolt_experiment_tracking.tracking.settings import float_setting

    megabytes = float_setting(ENV_OFFLINE_ARTIFACTS_MAX_MB, DEFAULT_OFFLINE_ARTIFACTS_MAX_MB, "MiB")
    return int(megabytes * 1024 * 1024)


def _size_of(path):
    if os.path.isdir(path):
        total = 0
        for folder, _, files in os.walk(path):
            for name in files:
                total += os.path.getsize(os.path.join(folder, name))
        return total
    return os.path.getsize(path)


def _target_folder(journal_folder, artifact_path):
    root = os.path.join(journal_folder, ARTIFACTS_FOLDER)
    if not artifact_path:
        return root
    normal = os.path.normpath(artifact_path)
    if os.path.isabs(normal) or normal == ".." or normal.startswith(".." + os.sep):
        raise ValueError("artifact_path %r must stay inside the run's artifacts" % (artifact_path,))
    return os.path.join(root, normal)


def keep_artifacts(journal_folder, local_path, artifact_path, is_folder):
    """Copy a file (or the files of a folder) into the journal, where ``sync`` finds
    it; refuses what would take the artifacts of the run over their size limit."""
    if is_folder and not os.path.isdir(local_path):
        raise NotADirectoryError("not a folder: %r" % (local_path,))
    if not is_folder and not os.path.isfile(local_path):
        raise FileNotFoundError("no such file: %r" % (local_path,))
    target = _target_folder(journal_folder, artifact_path)
    limit = artifacts_max_bytes()
    root = os.path.join(journal_folder, ARTIFACTS_FOLDER)
    kept = _size_of(root) if os.path.isdir(root) else 0
    size = _size_of(local_path)
    if kept + size > limit:
        raise ValueError(
            "artifact %r (%d bytes) would take the artifacts kept for this offline run to %d bytes, over the "
            "limit of %d bytes (%s)" % (local_path, size, kept + size, limit, ENV_OFFLINE_ARTIFACTS_MAX_MB)
        )
    os.makedirs(target, mode=0o700, exist_ok=True)
    if is_folder:
        shutil.copytree(local_path, target, dirs_exist_ok=True, copy_function=_private_copy)
        for folder, _, _ in os.walk(target):
            os.chmod(folder, 0o700)
    else:
        _private_copy(local_path, os.path.join(target, os.path.basename(local_path)))


def _private_copy(source, target):
    """Copy a file's content into a file that only the user can read (the journal's
    files are the user's alone, whatever the source's mode)."""
    with open(source, "rb") as src, open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.chmod(target, 0o600)
    return target


class _NoDelivery:
    """Where delivery of an offline run stands: nothing is sent."""

    sent = 0
    count = 0
    refused = 0
    run_refused = None
    last_problem = "tracking is offline (%s=%s): values wait in the journal for sync" % (ENV_TRACKING_MODE, OFFLINE)

    def __init__(self):
        self.refused_values = []


class OfflineSender:
    """Stands in for the sender of an offline iteration: the journal keeps it all."""

    alive = False

    def __init__(self):
        self.delivery = _NoDelivery()

    def flush(self, timeout=None, target=None):
        return False

    def close(self, stall=None, deadline=None, progress=None):
        return False, True, False

    def hurry(self):
        pass


# -- sync ----------------------------------------------------------------------


class SyncRefused(Exception):
    """The server refuses what an offline journal asks for (a deleted experiment...)."""


def _experiment_id(mlflow_client, name):
    """Get or create the experiment as ``init`` does; a deleted one is refused."""
    from mlflow.entities import LifecycleStage
    from mlflow.exceptions import MlflowException

    record = mlflow_client.get_experiment_by_name(name)
    if record is None:
        try:
            return mlflow_client.create_experiment(name)
        except MlflowException as exc:
            if exc.error_code != "RESOURCE_ALREADY_EXISTS":
                raise
            record = mlflow_client.get_experiment_by_name(name)  # another start created it meanwhile
            if record is None:
                raise
    if record.lifecycle_stage != LifecycleStage.ACTIVE:
        raise SyncRefused(
            "Cannot set a deleted experiment '%s' as the active experiment. You can restore the experiment, or "
            "permanently delete the  experiment to create a new one." % (record.name,)
        )
    return record.experiment_id


def _find_run(mlflow_client, experiment_id, local_run_id):
    runs = mlflow_client.search_runs(
        [experiment_id], filter_string="tags.`%s` = '%s'" % (OFFLINE_RUN_ID_TAG, local_run_id), max_results=2
    )
    return runs[0] if runs else None


def server_run_id(mlflow_client, header, created):
    """The server's id of the run of an offline journal with this header: found by
    its local id, or ``None`` when no sync has created it yet. ``created`` maps
    the local ids of this sync's runs to server ids."""
    local = header["offline_run_id"]
    if local in created:
        return created[local]
    experiment_id = _experiment_id(mlflow_client, header["experiment_name"])
    run = _find_run(mlflow_client, experiment_id, local)
    return None if run is None else run.info.run_id


def create_run(mlflow_client, header, created):
    """Create (or find again) the server's run of an offline journal. Returns
    ``(run_id, existed)``; ``existed`` when an earlier sync had created it."""
    from zolt_experiment_tracking.model import tags as tag_keys

    local = header["offline_run_id"]
    experiment_id = _experiment_id(mlflow_client, header["experiment_name"])
    run = _find_run(mlflow_client, experiment_id, local)
    if run is not None:
        created[local] = run.info.run_id
        return run.info.run_id, True
    tags = dict(header.get("tags") or {})
    tags[OFFLINE_RUN_ID_TAG] = local
    parent = header.get("parent_run_id")
    if parent is not None:
        parent_id = created.get(parent)
        if parent_id is None:
            found = _find_run(mlflow_client, experiment_id, parent)
            parent_id = None if found is None else found.info.run_id
        if parent_id is None:
            raise SyncRefused("the parent run %s of this run was not sent yet" % (parent,))
        tags["mlflow.parentRunId"] = parent_id
        tags[tag_keys.EXP_STORE_PARENT_RUN_ID] = parent_id
    run = mlflow_client.create_run(
        experiment_id, start_time=header.get("start_time"), tags=tags, run_name=header.get("run_name")
    )
    run_id = run.info.run_id
    if header.get("run_name") is None:
        mlflow_client.set_tag(run_id, tag_keys.EXP_STORE_RUN_NAME, run.info.run_name)
    created[local] = run_id
    return run_id, False


def upload_artifacts(mlflow_client, journal_folder, run_id):
    """Upload the artifacts an offline run kept in its journal (again: the same
    files overwrite themselves)."""
    from zolt_experiment_tracking.tracking.client import artifact_repository

    root = os.path.join(journal_folder, ARTIFACTS_FOLDER)
    if not os.path.isdir(root) or not os.listdir(root):
        return
    run = mlflow_client.get_run(run_id)
    repository = artifact_repository(mlflow_client, run.info.artifact_uri)
    if repository is None:
        mlflow_client.log_artifacts(run_id, root)
    else:
        repository.log_artifacts(root)
