"""The package's MLflow request-auth provider, registered the way ``pip install`` does it."""

import os


def provider_site(site: os.PathLike) -> str:
    """Make ``site`` a folder with a dist-info whose entry points register the
    package's request-auth provider, as the package's pyproject does; return its path.

    On ``sys.path`` (or a child's PYTHONPATH) it makes the provider an installed
    entry point for MLflow and for the package."""
    from zolt_experiment_tracking.auth import mlflow_auth, request_auth

    dist = os.path.join(os.fspath(site), "zolt_provider_under_test-0.0.0.dist-info")
    os.makedirs(dist)
    with open(os.path.join(dist, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: zolt-provider-under-test\nVersion: 0.0.0\n")
    with open(os.path.join(dist, "entry_points.txt"), "w") as f:
        f.write(
            "[%s]\n%s = %s:%s\n"
            % (
                request_auth.ENTRY_POINT_GROUP,
                request_auth.PROVIDER_NAME,
                request_auth.PROVIDER_MODULE,
                mlflow_auth.ZoltRequestAuthProvider.__name__,
            )
        )
    return os.fspath(site)
