"""Entry points registered the way ``pip install`` does it: the package's MLflow
request-auth provider, and others of the tests."""

import os


def entry_point_site(site: os.PathLike, distribution: str, group: str, name: str, target: str) -> str:
    """Make ``site`` a folder with a dist-info for ``distribution`` whose entry point
    ``name`` of ``group`` is ``target`` ("module:attribute"); return its path.

    On ``sys.path`` (or a child's PYTHONPATH) it is an installed entry point, as
    ``pip install`` of a package declaring it would leave it."""
    dist = os.path.join(os.fspath(site), "%s-0.0.0.dist-info" % distribution.replace("-", "_"))
    os.makedirs(dist)
    with open(os.path.join(dist, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: %s\nVersion: 0.0.0\n" % distribution)
    with open(os.path.join(dist, "entry_points.txt"), "w") as f:
        f.write("[%s]\n%s = %s\n" % (group, name, target))
    return os.fspath(site)


def provider_site(site: os.PathLike) -> str:
    """Make ``site`` a folder with a dist-info whose entry points register the
    package's request-auth provider, as the package's pyproject does; return its path.

    On ``sys.path`` (or a child's PYTHONPATH) it makes the provider an installed
    entry point for MLflow and for the package."""
    from zolt_experiment_tracking.auth import mlflow_auth, request_auth

    return entry_point_site(
        site, "zolt-provider-under-test", request_auth.ENTRY_POINT_GROUP, request_auth.PROVIDER_NAME,
        "%s:%s" % (request_auth.PROVIDER_MODULE, mlflow_auth.ZoltRequestAuthProvider.__name__),
    )
