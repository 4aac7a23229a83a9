"""Offline runs synced, a job killed and resumed, and the ranks of a distributed job
in one run, against the production-like server: their requests land on different
workers, and the ranks' params (the same values from four processes) race in
parallel transactions. The scenarios are those of the tracking suite."""

import os
import sys

import pytest

_TRACKING = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tracking")
if _TRACKING not in sys.path:
    sys.path.insert(0, _TRACKING)

from test_offline import (  # noqa: E402,F401  (artifact: a fixture)
    artifact, test_offline_then_sync_records_what_the_online_script_records,
    test_syncing_the_same_journal_twice_changes_nothing,
)
from test_resume import test_a_job_killed_and_restarted_resumes_its_run, test_four_ranks_log_into_one_run  # noqa: E402,F401

pytestmark = pytest.mark.production
