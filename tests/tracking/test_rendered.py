"""Figures, images, dicts and text logged as artifact files: what reaches the
real MLflow server reads back as what was logged (online, and offline through
``sync``), and bad values or artifact paths are refused at the call, with nothing
stored."""

import io
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np
import plotly.graph_objects as go
import pytest
import yaml
from matplotlib.figure import Figure
from PIL import Image

from peers.paths import PACKAGE_PATH
from zolt_experiment_tracking.entities.iteration import Iteration


def matplotlib_figure():
    figure = Figure(figsize=(4, 3), dpi=50)  # 200 x 150 pixels, 288 x 216 points
    figure.add_subplot().plot([3, 1, 2])
    return figure


def plotly_figure():
    return go.Figure(go.Scatter(x=[0, 1, 2], y=[3, 1, 2], name="zolt-trace"))


# Shapes with H != W: a transposed image shows.
GREY = np.arange(12, dtype=np.uint8).reshape(3, 4) * 20
RGB = np.arange(3 * 5 * 3, dtype=np.uint8).reshape(3, 5, 3) * 5
RGBA = np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4) * 10
FLOATS = np.linspace(0.0, 1.0, 2 * 4 * 3).reshape(2, 4, 3)
MASK = np.array([[True, False, True], [False, False, True]])
CONFIG = {"zeta": 1, "alpha": [1, 2.5], "nested": {"name": "ünï", "on": True}, "epochs": np.int64(3)}
CONFIG_READ = {"zeta": 1, "alpha": [1, 2.5], "nested": {"name": "ünï", "on": True}, "epochs": 3}
TEXT = "first line\nsecond: héllo ✓\r\n"


def pixels_equal(expected, mode):
    def check(data):
        image = Image.open(io.BytesIO(data))
        assert (image.format, image.mode) == ("PNG", mode)
        assert np.array_equal(np.asarray(image), expected)

    return check


def matplotlib_png(data):
    image = Image.open(io.BytesIO(data))
    assert (image.format, image.size) == ("PNG", (200, 150))


def matplotlib_svg(data):
    root = ElementTree.fromstring(data)
    assert root.tag.endswith("svg")
    assert (root.get("width"), root.get("height")) == ("288pt", "216pt")


def plotly_html(data):
    html = data.decode("utf-8")
    assert "zolt-trace" in html
    assert "cdn.plot.ly" in html  # plotly.js from its CDN, as MLflow writes it


def jpeg_of(size, mode):
    def check(data):
        image = Image.open(io.BytesIO(data))
        assert (image.format, image.size, image.mode) == ("JPEG", size, mode)

    return check


def json_file(data):
    text = data.decode("utf-8")
    assert json.loads(text) == CONFIG_READ
    assert '\n  "zeta": 1,' in text  # indented by 2, as MLflow writes it


def yaml_file(data):
    loaded = yaml.safe_load(data.decode("utf-8"))
    assert loaded == CONFIG_READ
    assert list(loaded) == list(CONFIG)  # the dict's order, not sorted


def text_file(data):
    assert data == TEXT.encode("utf-8")  # as UTF-8, line ends untouched


# (method, value, artifact_file, check of the downloaded bytes)
GOOD = [
    ("log_figure", matplotlib_figure, "plots/loss.png", matplotlib_png),
    ("log_figure", matplotlib_figure, "plots/loss.svg", matplotlib_svg),
    ("log_figure", plotly_figure, "plots/interactive.html", plotly_html),
    ("log_image", lambda: GREY, "images/grey.png", pixels_equal(GREY, "L")),
    ("log_image", lambda: GREY[:, :, None], "images/grey1.png", pixels_equal(GREY, "L")),
    ("log_image", lambda: RGB, "images/rgb.png", pixels_equal(RGB, "RGB")),
    ("log_image", lambda: RGBA, "images/rgba.png", pixels_equal(RGBA, "RGBA")),
    ("log_image", lambda: FLOATS, "images/floats.png", pixels_equal(np.rint(FLOATS * 255).astype(np.uint8), "RGB")),
    ("log_image", lambda: MASK, "images/mask.png", pixels_equal(MASK.astype(np.uint8) * 255, "L")),
    ("log_image", lambda: Image.new("RGB", (7, 5), (200, 30, 10)), "images/pil.jpg", jpeg_of((7, 5), "RGB")),
    ("log_dict", lambda: CONFIG, "config.json", json_file),
    ("log_dict", lambda: CONFIG, "deep/er/config.yaml", yaml_file),
    ("log_text", lambda: TEXT, "notes.txt", text_file),
]


def downloaded(mlflow_client, run_id, destination):
    """Every artifact file of the run, by its path, as bytes."""
    root = mlflow_client.download_artifacts(run_id, "", str(destination))
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return files


def log_all(iteration):
    for method, make, artifact_file, _ in GOOD:
        getattr(iteration, method)(make(), artifact_file)


def check_all(files):
    assert sorted(files) == sorted(artifact_file for _, _, artifact_file, _ in GOOD)
    for _, _, artifact_file, check in GOOD:
        try:
            check(files[artifact_file])
        except AssertionError as exc:
            raise AssertionError("%s: %s" % (artifact_file, exc)) from exc


@pytest.fixture
def served(experiment, monkeypatch):
    # MLflow 2 resolves served artifacts against the process-wide address when reading
    monkeypatch.setenv("MLFLOW_TRACKING_URI", experiment.client.tracking_uri)


def test_logged_values_read_back_from_the_server(experiment, mlflow_client, served, tmp_path):
    with Iteration(experiment=experiment) as iteration:
        log_all(iteration)
    check_all(downloaded(mlflow_client, iteration.run_id, tmp_path))


def test_offline_values_are_delivered_by_sync(mlflow_server, mlflow_client, unique_name, journal_dir, served,
                                              monkeypatch, tmp_path):
    from zolt_experiment_tracking.tracking.initialize import init

    name = unique_name("offline")
    monkeypatch.setenv("ZOLT_TRACKING_MODE", "offline")
    with init("proj", name, tracking_uri=mlflow_server.uri).get_iteration() as iteration:
        log_all(iteration)
    assert mlflow_client.get_experiment_by_name(name) is None  # nothing sent yet

    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH, LOGNAME="tester")
    del env["ZOLT_TRACKING_MODE"]
    done = subprocess.run([sys.executable, "-m", "zolt_experiment_tracking", "sync"], env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert os.listdir(str(journal_dir)) == []
    (run,) = mlflow_client.search_runs([mlflow_client.get_experiment_by_name(name).experiment_id])
    check_all(downloaded(mlflow_client, run.info.run_id, tmp_path))


def kaleido_installed():
    import importlib.util

    return importlib.util.find_spec("kaleido") is not None


no_kaleido = pytest.mark.skipif(kaleido_installed(), reason="kaleido is installed")

# (method, value, artifact_file, module hidden as if not installed, exception, fragment of its message)
BAD = [
    ("log_figure", lambda: 42, "a.png", None, TypeError, "takes a matplotlib Figure or a plotly Figure, not int"),
    ("log_figure", matplotlib_figure, "a.xyz", None, ValueError, "'a.xyz': matplotlib saves figures as"),
    ("log_figure", plotly_figure, "a.txt", None, ValueError, "'a.txt': a plotly figure is saved as .html"),
    pytest.param("log_figure", plotly_figure, "a.png", None, ImportError, "pip install kaleido", marks=no_kaleido,
                 id="plotly-image-without-kaleido"),
    ("log_image", lambda: [[0, 1]], "a.png", None, TypeError, "takes a numpy array or a PIL image, not list"),
    ("log_image", lambda: np.zeros((4, 5, 2), np.uint8), "a.png", None, ValueError, "HxWx4 (H, W > 0), not 4x5x2"),
    ("log_image", lambda: np.zeros((2, 3, 4, 1)), "a.png", None, ValueError, "not 2x3x4x1"),
    ("log_image", lambda: np.zeros(5), "a.png", None, ValueError, "not 5"),
    ("log_image", lambda: np.zeros((0, 5)), "a.png", None, ValueError, "not 0x5"),
    ("log_image", lambda: np.array([[0.0, 1.5]]), "a.png", None, ValueError, "must be in [0, 1]; found [0, 1.5]"),
    ("log_image", lambda: np.array([[-0.25, 0.5]]), "a.png", None, ValueError, "found [-0.25, 0.5]"),
    ("log_image", lambda: np.array([[0.5, np.nan]]), "a.png", None, ValueError, "found NaN"),
    ("log_image", lambda: np.array([[-1, 256]]), "a.png", None, ValueError, "must be in 0..255; found -1..256"),
    ("log_image", lambda: np.zeros((2, 2), complex), "a.png", None, TypeError, "not complex128"),
    ("log_image", lambda: GREY, "a.txt", None, ValueError, "Pillow does not save images as '.txt'"),
    ("log_image", lambda: GREY, "images/a", None, ValueError, "'images/a': no extension names a format"),
    ("log_image", lambda: Image.new("RGBA", (2, 2)), "a.jpg", None, ValueError, "cannot save a RGBA image as JPEG"),
    ("log_image", lambda: GREY, "a.png", "PIL.Image", ImportError, "log_image needs Pillow, which is not installed: "
                                                                     "pip install Pillow"),
    ("log_dict", lambda: CONFIG, "a.txt", None, ValueError, "'a.txt': log_dict writes .json, .yaml or .yml files"),
    ("log_dict", lambda: [1, 2], "a.json", None, TypeError, "takes a dict (a Mapping), not list"),
    ("log_dict", lambda: CONFIG, "a.yaml", "yaml", ImportError, "pip install PyYAML"),
    ("log_text", lambda: b"bytes", "a.txt", None, TypeError, "log_text takes a str, not bytes"),
    ("log_text", lambda: "a\ud800", "a.txt", None, ValueError, "lone surrogate '\\ud800' at position 1"),
    # where the file would go
    ("log_text", lambda: "x", 3, None, TypeError, "artifact_file must be a str, not int"),
    ("log_text", lambda: "x", "", None, ValueError, "artifact_file must not be empty"),
    ("log_text", lambda: "x", "notes/", None, ValueError, "'notes/' names a folder, not a file"),
    ("log_text", lambda: "x", "notes/.", None, ValueError, "names a folder"),
    ("log_text", lambda: "x", "/tmp/a.txt", None, ValueError, "it is absolute"),
    ("log_text", lambda: "x", "C:/a.txt", None, ValueError, "it is absolute"),
    ("log_text", lambda: "x", "../a.txt", None, ValueError, "'..' would leave the run's artifacts"),
    ("log_image", lambda: GREY, "a/../../b.png", None, ValueError, "'..' would leave the run's artifacts"),
    ("log_text", lambda: "x", "a/%2e%2e/%2e%2e/b.txt", None, ValueError, "'..' would leave the run's artifacts"),
    ("log_text", lambda: "x", "a\\b.txt", None, ValueError, "backslash"),
    ("log_text", lambda: "x", "a#b.txt", None, ValueError, "contains '#'"),
    ("log_text", lambda: "x", "a\nb.txt", None, ValueError, "control character"),
]


@pytest.mark.parametrize("method, make, artifact_file, hidden, error, fragment", BAD)
def test_bad_values_and_paths_are_refused_and_nothing_is_stored(
    experiment, mlflow_client, served, monkeypatch, method, make, artifact_file, hidden, error, fragment
):
    value = make()
    if hidden is not None:
        monkeypatch.setitem(sys.modules, hidden, None)  # its import now fails, as when not installed
    with Iteration(experiment=experiment) as iteration:
        with pytest.raises(error) as raised:
            getattr(iteration, method)(value, artifact_file)
        assert fragment in str(raised.value)
    assert mlflow_client.list_artifacts(iteration.run_id) == []


def test_an_ended_iteration_refuses_naming_the_file(experiment):
    iteration = Iteration(experiment=experiment)
    iteration.end()
    with pytest.raises(ValueError, match=r"has ended: cannot log 'plots/loss.png'"):
        iteration.log_figure(matplotlib_figure(), "plots/loss.png")
