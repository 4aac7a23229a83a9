"""System metrics: the native readings against files laid out like /proc and /sys
and against MLflow's own monitors, and the sampling of live iterations into a real
MLflow server (online, and offline then synced). No GPU here: NVML's absence is the
path taken."""

import functools
import os
import subprocess
import sys
import threading
import time

import pytest

from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.entities.iteration import Iteration
from zolt_experiment_tracking.tracking import system_metrics
from zolt_experiment_tracking.tracking.system_metrics import Sampler
from zolt_experiment_tracking.tracking.system_sampling import SystemMetricsWarning

MACHINE_METRICS = {
    "cpu_utilization_percentage", "system_memory_usage_megabytes", "system_memory_usage_percentage",
    "disk_usage_megabytes", "disk_available_megabytes", "disk_usage_percentage",
    "disk_read_megabytes", "disk_write_megabytes", "network_receive_megabytes", "network_transmit_megabytes",
}


@pytest.fixture(autouse=True)
def sampling_every_second(monkeypatch):
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS", "1")
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL", "1")


def sampling_threads():
    return [t for t in threading.enumerate() if t.name.startswith("zolt system metrics ")]


def meminfo_total_megabytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024 / 1e6
    raise AssertionError("no MemTotal")


# -- the readings ---------------------------------------------------------------


def write_machine(root, stat, meminfo, diskstats, net_dev):
    for path, text in (("proc/stat", stat), ("proc/meminfo", meminfo), ("proc/diskstats", diskstats),
                       ("proc/net/dev", net_dev)):
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


NET_HEADER = (
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
)


def net_line(name, received, sent):
    return "%6s:%8d 10 0 0 0 0 0 0 %8d 10 0 0 0 0 0 0\n" % (name, received, sent)


def disk_line(name, read, written):
    return "   8  0 %s 10 0 %d 5 20 0 %d 7 0 9 12 0 0 0 0 0 0\n" % (name, read, written)


@pytest.fixture
def machine(tmp_path):
    """A folder laid out like / for Sampler(root=...): the disk vda with its partition
    vda1 and a loop device, and the interfaces lo and eth0."""
    (tmp_path / "sys/block/vda/device").mkdir(parents=True)  # a disk backed by a device
    (tmp_path / "sys/block/loop0").mkdir(parents=True)  # a loop device has none
    write_machine(
        tmp_path,
        stat="cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\nintr 1 2\n",
        meminfo="MemTotal:       1000000 kB\nMemFree:         100000 kB\nMemAvailable:    400000 kB\n",
        diskstats=disk_line("vda", 1000, 2000) + disk_line("vda1", 500, 500) + disk_line("loop0", 9, 9),
        net_dev=NET_HEADER + net_line("lo", 10**9, 10**9) + net_line("eth0", 1000, 2000),
    )
    return tmp_path


def test_readings_follow_the_kernels_accounting(machine):
    sampler = Sampler(root=str(machine))
    assert sampler.gpus == 0 and not sampler.closed
    # Guest time (the ninth field) is part of user time already; lo, the partition
    # and the loop device do not count; a new interface counts from zero, even with
    # a count that touches its colon.
    write_machine(
        machine,
        stat="cpu  200 0 200 1500 100 0 0 0 50 0\n",
        meminfo="MemTotal:       1000000 kB\nMemFree:         100000 kB\nMemAvailable:    400000 kB\n",
        diskstats=disk_line("vda", 3000, 6000) + disk_line("vda1", 2500, 4500) + disk_line("loop0", 99, 99),
        net_dev=NET_HEADER + net_line("lo", 2 * 10**9, 2 * 10**9) + net_line("eth0", 501000, 3000)
        + "eth1:12345678 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n",
    )
    values = sampler.sample()
    assert set(values) == MACHINE_METRICS  # a file system is mounted at any root: disk usage is there too
    assert values["cpu_utilization_percentage"] == pytest.approx(20.0)
    assert values["system_memory_usage_megabytes"] == pytest.approx(600000 * 1024 / 1e6)
    assert values["system_memory_usage_percentage"] == pytest.approx(60.0)
    assert values["disk_read_megabytes"] == pytest.approx(2000 * 512 / 1e6)
    assert values["disk_write_megabytes"] == pytest.approx(4000 * 512 / 1e6)
    assert values["network_receive_megabytes"] == pytest.approx((500000 + 12345678) / 1e6)
    assert values["network_transmit_megabytes"] == pytest.approx(1000 / 1e6)

    # Next: disk traffic since the previous sample, network traffic since the start;
    # a counter that went back (eth0 reset) counts from zero; no time passed, no CPU
    # figure; a kernel without MemAvailable: free(1)'s estimate.
    write_machine(
        machine,
        stat="cpu  200 0 200 1500 100 0 0 0 50 0\n",
        meminfo="MemTotal:  1000000 kB\nMemFree:  100000 kB\nBuffers:  50000 kB\nCached:  200000 kB\n"
        "SReclaimable:  50000 kB\n",
        diskstats=disk_line("vda", 3100, 6000),
        net_dev=NET_HEADER + net_line("eth0", 700, 0) + "eth1:12345678 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n",
    )
    values = sampler.sample()
    assert "cpu_utilization_percentage" not in values
    assert values["system_memory_usage_percentage"] == pytest.approx(60.0)
    assert values["disk_read_megabytes"] == pytest.approx(100 * 512 / 1e6)
    assert values["disk_write_megabytes"] == 0.0
    assert values["network_receive_megabytes"] == pytest.approx((500000 + 12345678 + 700) / 1e6)
    sampler.close()
    assert sampler.closed
    with pytest.raises(ValueError, match="closed Sampler"):
        sampler.sample()


@pytest.mark.parametrize(
    "path, text, error",
    [
        ("proc/stat", "intr 1 2\n", "proc/stat: no 'cpu' line first"),
        ("proc/stat", "cpu  1 2 x 4 5\n", "proc/stat: not a count: cpu time 'x'"),
        ("proc/meminfo", "MemFree: 10 kB\n", "proc/meminfo: no MemTotal"),
        ("proc/diskstats", "8 0 vda 1 2\n", "proc/diskstats: a line of fewer than 10 fields"),
        ("proc/net/dev", NET_HEADER + "eth0: 1 2 3\n", "proc/net/dev: an interface line of an unknown layout"),
    ],
)
def test_a_file_of_an_unknown_layout_is_a_clear_error(machine, path, text, error):
    sampler = Sampler(root=str(machine))
    (machine / path).write_text(text)
    with pytest.raises(ValueError, match=error):
        sampler.sample()


def test_what_cannot_be_read_is_left_out(tmp_path):
    # No /proc (another system than Linux): only the file system's usage.
    assert set(Sampler(root=str(tmp_path)).sample()) == {
        "disk_usage_megabytes", "disk_available_megabytes", "disk_usage_percentage"}
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc/stat").mkdir()  # there, but not a file
    with pytest.raises(OSError) as raised:
        Sampler(root=str(tmp_path))
    assert raised.value.filename == str(tmp_path / "proc/stat")


def test_this_machine_by_mlflows_names_and_units():
    from mlflow.system_metrics.metrics.cpu_monitor import CPUMonitor
    from mlflow.system_metrics.metrics.disk_monitor import DiskMonitor
    from mlflow.system_metrics.metrics.network_monitor import NetworkMonitor

    sampler = Sampler()
    monitors = [CPUMonitor(), DiskMonitor(), NetworkMonitor()]
    time.sleep(0.2)  # CPU use is over an interval
    for monitor in monitors:
        monitor.collect_metrics()
    values = sampler.sample()
    assert sampler.gpus == 0  # no NVIDIA driver here: no GPU metric, no error
    theirs = {}
    for monitor in monitors:
        theirs.update(monitor.aggregate_metrics())
    assert set(theirs) <= set(values) == MACHINE_METRICS
    assert 0 <= values["cpu_utilization_percentage"] <= 100
    for key in ("system_memory_usage_megabytes", "disk_usage_megabytes", "disk_available_megabytes"):
        assert values[key] == pytest.approx(theirs[key], rel=0.05), key
    for key in ("system_memory_usage_percentage", "disk_usage_percentage"):
        assert values[key] == pytest.approx(theirs[key], abs=2), key
    assert values["system_memory_usage_megabytes"] < meminfo_total_megabytes()


# -- sampling live iterations -----------------------------------------------------


def history(mlflow_client, run_id, key):
    return sorted((m.step, m.value) for m in mlflow_client.get_metric_history(run_id, key))


def test_a_run_gets_the_machines_use_until_its_end(experiment, mlflow_client, recwarn):
    with Iteration(experiment=experiment) as iteration:
        (thread,) = sampling_threads()
        assert thread.daemon and thread.name.endswith(iteration.run_id)
        for step in range(30):
            iteration.log_metric("loss", 1.0 / (step + 1), step=step)
            time.sleep(0.1)
    assert not thread.is_alive() and sampling_threads() == []
    assert not [w for w in recwarn if issubclass(w.category, SystemMetricsWarning)]

    metrics = mlflow_client.get_run(iteration.run_id).data.metrics
    assert set(metrics) == {"loss"} | {"system/" + name for name in MACHINE_METRICS}  # no GPU metric
    used = history(mlflow_client, iteration.run_id, "system/system_memory_usage_megabytes")
    # 1 s after the start, every second after, and at the end: steps 0, 1, 2...
    assert len(used) >= 3 and [step for step, _ in used] == list(range(len(used)))
    cpu = history(mlflow_client, iteration.run_id, "system/cpu_utilization_percentage")
    # at the same steps, but for a sample that came within a clock tick of the one
    # before (the end's, on a loaded machine): no time to measure the CPUs over
    cpu_steps = [step for step, _ in cpu]
    assert len(cpu) >= len(used) - 1 and set(cpu_steps) <= set(range(len(used))) and cpu_steps == sorted(cpu_steps)
    assert all(0 <= value <= 100 for _, value in cpu)
    percent = history(mlflow_client, iteration.run_id, "system/system_memory_usage_percentage")
    total = meminfo_total_megabytes()
    for (step, megabytes), (_, share) in zip(used, percent):
        assert 0 < megabytes < total
        assert share == pytest.approx(megabytes / total * 100, rel=1e-6)
    received = [value for _, value in history(mlflow_client, iteration.run_id, "system/network_receive_megabytes")]
    assert len(received) == len(used) and received == sorted(received)  # since the start: never less
    assert all(value >= 0 for _, value in history(mlflow_client, iteration.run_id, "system/disk_write_megabytes"))


def test_turned_off_nothing_is_sampled_and_the_interval_is_not_read(experiment, mlflow_client, monkeypatch):
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS", "0")
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL", "soon")
    with Iteration(experiment=experiment) as iteration:
        assert sampling_threads() == []
        iteration.log_metric("loss", 1.0)
        time.sleep(1.2)
    assert set(mlflow_client.get_run(iteration.run_id).data.metrics) == {"loss"}


@pytest.mark.parametrize("value", ["soon", "0", "-1", "inf", "nan"])
def test_a_bad_interval_is_refused_before_the_run_starts(experiment, mlflow_client, monkeypatch, value):
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL", value)
    with pytest.raises(ValueError, match="ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL must"):
        Iteration(experiment=experiment)
    assert mlflow_client.search_runs([experiment.experiment_id]) == []
    assert sampling_threads() == []


def test_a_failing_reading_warns_once_and_only_sampling_stops(experiment, mlflow_client, monkeypatch, machine,
                                                              recwarn):
    monkeypatch.setenv("ZOLT_TRACKING_SYSTEM_METRICS_INTERVAL", "0.1")
    monkeypatch.setattr(system_metrics, "Sampler", functools.partial(Sampler, root=str(machine)))
    with Iteration(experiment=experiment) as iteration:
        (thread,) = sampling_threads()
        iteration.log_metric("loss", 1.0, step=0)
        time.sleep(0.5)  # some samples
        (machine / "proc/stat").write_text("garbage\n")
        thread.join(5)
        assert not thread.is_alive()
        iteration.log_metric("loss", 2.0, step=1)
    assert iteration.status == "FINISHED"
    (warning,) = [w for w in recwarn if issubclass(w.category, SystemMetricsWarning)]
    assert "system metrics stopped: ValueError: " in str(warning.message)
    assert "proc/stat: no 'cpu' line first" in str(warning.message)
    assert history(mlflow_client, iteration.run_id, "loss") == [(0, 1.0), (1, 2.0)]
    assert history(mlflow_client, iteration.run_id, "system/system_memory_usage_percentage")  # before it failed


def test_an_attached_iteration_leaves_sampling_to_the_runs_owner(experiment, mlflow_client):
    with Iteration(experiment=experiment) as owner:
        attached = Iteration(experiment=experiment, run_id=owner.run_id, attach=True)
        assert [t.name for t in sampling_threads()] == ["zolt system metrics " + owner.run_id]
        attached.end()


def test_a_resumed_run_goes_on_after_its_last_sample(experiment, mlflow_client):
    with Iteration(experiment=experiment) as first:
        time.sleep(1.3)
    with Iteration(experiment=experiment, run_id=first.run_id, reopen_finished=True):
        time.sleep(1.3)
    steps = [step for step, _ in history(mlflow_client, first.run_id, "system/cpu_utilization_percentage")]
    assert steps == [0, 1, 2, 3]  # at 1 s and at the end, twice


def test_offline_samples_reach_the_server_with_sync(experiment, mlflow_client, monkeypatch, journal_dir):
    monkeypatch.setenv("ZOLT_TRACKING_MODE", "offline")
    with Iteration(experiment=experiment, name="offline-sampled"):
        time.sleep(1.3)
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, ZOLT_TRACKING_DIR=str(journal_dir))
    env.pop("ZOLT_TRACKING_MODE")
    done = subprocess.run([sys.executable, "-m", "zolt_experiment_tracking", "sync"], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    (run,) = mlflow_client.search_runs([experiment.experiment_id])
    cpu = history(mlflow_client, run.info.run_id, "system/cpu_utilization_percentage")
    assert [step for step, _ in cpu] == [0, 1]  # at 1 s and at the end
