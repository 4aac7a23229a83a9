"""Values logged as artifact files: figures, images, dicts and text.

``Iteration.log_figure``, ``log_image``, ``log_dict`` and ``log_text`` write the
value, in the format that the extension of ``artifact_file`` names, to a file of
that name in a temporary folder; the iteration then logs that file as
``log_artifact`` logs one (uploaded at once, or kept in the journal for ``sync``
when offline) and the temporary folder goes.

``artifact_file`` is a relative POSIX path inside the run's artifacts
(``"plots/loss.png"``). What the tracking server would refuse when the file is
uploaded is refused here, at the call, so that a file logged offline never fails
later in ``sync``: an absolute path, a ``..`` component, a backslash, ``#``, a
control character, a name that ends in a folder.

The libraries a value needs (matplotlib, plotly and kaleido, numpy, Pillow,
PyYAML) are imported only when such a value is logged; one that is missing is
named in an ``ImportError`` with the command that installs it.
"""

import contextlib
import importlib
import json
import os
import pathlib
import posixpath
import sys
import tempfile
import urllib.parse
from collections.abc import Mapping

# What plotly's write_image can produce (through kaleido).
PLOTLY_IMAGE_FORMATS = ("png", "jpg", "jpeg", "webp", "svg", "pdf")
PLOTLY_HTML_EXTENSIONS = (".html", ".htm")
JSON_EXTENSIONS = (".json",)
YAML_EXTENSIONS = (".yaml", ".yml")


# -- where the file goes -------------------------------------------------------


def _path_problem(path):
    """Why the tracking server would refuse ``path`` as an artifact's path, or None."""
    if "\\" in path:
        return "it contains a backslash; separate folders with '/'"
    if "#" in path:
        return "it contains '#', which MLflow's server refuses in artifact paths"
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        return "it contains a control character"
    if path.startswith("/") or pathlib.PureWindowsPath(path).is_absolute():
        return "it is absolute; give a path relative to the run's artifacts"
    if ".." in path.split("/"):
        return "its '..' would leave the run's artifacts"
    return None


def artifact_place(artifact_file):
    """The folder (``None`` for the top) and the file name of ``artifact_file``
    inside the run's artifacts, after checking it."""
    if not isinstance(artifact_file, str):
        raise TypeError("artifact_file must be a str, not %.200s" % (type(artifact_file).__name__,))
    if not artifact_file:
        raise ValueError("artifact_file must not be empty")
    # the server decodes %-escapes before it checks a path
    for path in (artifact_file, urllib.parse.unquote(artifact_file)):
        problem = _path_problem(path)
        if problem is not None:
            raise ValueError("artifact_file %r: %s" % (artifact_file, problem))
    if artifact_file.rsplit("/", 1)[-1] in ("", "."):
        raise ValueError("artifact_file %r names a folder, not a file" % (artifact_file,))
    folder, name = posixpath.split(posixpath.normpath(artifact_file))
    return folder or None, name


@contextlib.contextmanager
def rendered(write, value, artifact_file):
    """Check ``artifact_file``, write ``value`` with ``write(value, path, artifact_file)``
    to a temporary file of its name, and give ``(path, folder)``: the file, and the
    folder of the run's artifacts it belongs in. The file goes at the end."""
    folder, name = artifact_place(artifact_file)
    with tempfile.TemporaryDirectory(prefix="zolt-artifact-") as temporary:
        path = os.path.join(temporary, name)
        write(value, path, artifact_file)
        yield path, folder


# -- helpers -------------------------------------------------------------------


def _needs(module, package, what):
    """Import ``module``, or say which package to install for ``what``."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError("%s needs %s, which is not installed: pip install %s" % (what, package, package)) from exc


def _instance_of(value, module, name):
    """``isinstance(value, module.name)`` without importing ``module``: a value of
    that class exists only once its module was imported."""
    cls = getattr(sys.modules.get(module), name, None)
    return cls is not None and isinstance(value, cls)


def _extension(artifact_file):
    return posixpath.splitext(posixpath.basename(artifact_file))[1].lower()


def _write_utf8(text, path, artifact_file):
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(
            "%r: the text is not valid Unicode (a lone surrogate %r at position %d); encode or replace it first"
            % (artifact_file, text[exc.start], exc.start)
        ) from None
    with open(path, "wb") as f:
        f.write(data)


# -- figures -------------------------------------------------------------------


def write_figure(figure, path, artifact_file):
    """A matplotlib ``Figure`` with ``savefig``, in any format its canvas writes; a
    plotly figure as HTML (plotly.js from its CDN, as MLflow does) or, with
    kaleido, as an image."""
    extension = _extension(artifact_file)
    if _instance_of(figure, "matplotlib.figure", "Figure"):
        formats = figure.canvas.get_supported_filetypes()
        if extension[1:] not in formats:
            raise ValueError(
                "%r: matplotlib saves figures as %s; name the file with one of these extensions"
                % (artifact_file, ", ".join("." + f for f in sorted(formats)))
            )
        figure.savefig(path, format=extension[1:])
    elif _instance_of(figure, "plotly.basedatatypes", "BaseFigure"):
        if extension in PLOTLY_HTML_EXTENSIONS:
            figure.write_html(path, include_plotlyjs="cdn", auto_open=False)
        elif extension[1:] in PLOTLY_IMAGE_FORMATS:
            _needs("kaleido", "kaleido", "Saving a plotly figure as %s" % (extension,))
            figure.write_image(path, format=extension[1:])
        else:
            raise ValueError(
                "%r: a plotly figure is saved as .html, or as .%s (with kaleido)"
                % (artifact_file, ", .".join(PLOTLY_IMAGE_FORMATS))
            )
    else:
        raise TypeError(
            "log_figure takes a matplotlib Figure or a plotly Figure, not %.200s" % (type(figure).__name__,)
        )


# -- images --------------------------------------------------------------------


def _pixels(array):
    """A numpy image as the uint8 array Pillow makes an L, RGB or RGBA image of.

    Integers must be in 0..255, floats in [0, 1] (scaled to 0..255 and rounded);
    booleans (masks) give 0 and 255, as in MLflow's ``log_image``."""
    import numpy

    shape = tuple(array.shape)
    if not (
        array.ndim in (2, 3) and shape[0] > 0 and shape[1] > 0 and (array.ndim == 2 or shape[2] in (1, 3, 4))
    ):
        raise ValueError(
            "log_image takes an array of shape HxW, HxWx1, HxWx3 or HxWx4 (H, W > 0), not %s"
            % ("x".join(str(n) for n in shape) or "()",)
        )
    kind = array.dtype.kind
    if kind == "b":
        pixels = array.astype(numpy.uint8) * numpy.uint8(255)
    elif kind in "iu":
        low, high = int(array.min()), int(array.max())
        if low < 0 or high > 255:
            raise ValueError("integer pixel values must be in 0..255; found %d..%d" % (low, high))
        pixels = array.astype(numpy.uint8)
    elif kind == "f":
        if numpy.isnan(array).any():
            raise ValueError("float pixel values must be in [0, 1]; found NaN")
        low, high = float(array.min()), float(array.max())
        if low < 0.0 or high > 1.0:
            raise ValueError("float pixel values must be in [0, 1]; found [%g, %g]" % (low, high))
        pixels = numpy.rint(array.astype(numpy.float64) * 255.0).astype(numpy.uint8)
    else:
        raise TypeError("pixel values must be integers, floats or booleans, not %s" % (array.dtype,))
    if pixels.ndim == 3 and pixels.shape[2] == 1:
        pixels = pixels[:, :, 0]
    return numpy.ascontiguousarray(pixels)


def _pillow_format(Image, artifact_file):
    extension = _extension(artifact_file)
    name = Image.registered_extensions().get(extension)
    if name is None or name not in Image.SAVE:
        what = "Pillow does not save images as %r" % (extension,) if extension else "no extension names a format"
        raise ValueError(
            "%r: %s; name the file with an extension Pillow writes, such as .png, .jpg, .webp, .tiff or .bmp"
            % (artifact_file, what)
        )
    return name


def write_image(image, path, artifact_file):
    """A numpy array (see ``_pixels``) or a PIL image, saved by Pillow in the
    format of the extension."""
    if _instance_of(image, "numpy", "ndarray"):
        Image = _needs("PIL.Image", "Pillow", "log_image")
        file_format = _pillow_format(Image, artifact_file)
        picture = Image.fromarray(_pixels(image))
    elif _instance_of(image, "PIL.Image", "Image"):
        Image = sys.modules["PIL.Image"]
        file_format = _pillow_format(Image, artifact_file)
        picture = image
    else:
        raise TypeError("log_image takes a numpy array or a PIL image, not %.200s" % (type(image).__name__,))
    try:
        picture.save(path, format=file_format)
    except (OSError, KeyError) as exc:
        if getattr(exc, "errno", None) is not None:
            raise  # the file system's, not the format's
        raise ValueError(
            "%r: Pillow cannot save a %s image as %s (%s); convert it first, e.g. image.convert('RGB')"
            % (artifact_file, picture.mode, file_format, exc)
        ) from exc


# -- dicts and text ------------------------------------------------------------


def _plain(value):
    """What MLflow's log_dict writes for a value JSON cannot hold (its ``str()``),
    except numpy's values, which keep their numbers (``tolist()``), and mappings
    other than dicts, which stay mappings."""
    if isinstance(value, Mapping):
        return dict(value)
    if _instance_of(value, "numpy", "ndarray") or _instance_of(value, "numpy", "generic"):
        return value.tolist()
    return str(value)


def _yaml_dumper(yaml):
    """PyYAML's safe dumper, writing other values as JSON gets them (``_plain``);
    subclasses of int, float and str (numpy's float64...) are what they extend."""

    class Dumper(yaml.SafeDumper):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # the values made here live as long as the dump: PyYAML tells values
            # apart by id(), which a value freed too soon would hand on
            self.made = []

    def other(dumper, data):
        if isinstance(data, int):
            return dumper.represent_int(int(data))
        if isinstance(data, float):
            return dumper.represent_float(float(data))
        if isinstance(data, str):
            return dumper.represent_str(str(data))
        plain = _plain(data)
        dumper.made.append(plain)
        return dumper.represent_data(plain)

    Dumper.add_multi_representer(object, other)
    return Dumper


def write_dict(dictionary, path, artifact_file):
    """A mapping as JSON (indented by 2, as MLflow writes it) or YAML (block style,
    keys in the mapping's order); a value the format cannot hold is written as
    ``_plain`` makes it."""
    if not isinstance(dictionary, Mapping):
        raise TypeError("log_dict takes a dict (a Mapping), not %.200s" % (type(dictionary).__name__,))
    extension = _extension(artifact_file)
    if extension in JSON_EXTENSIONS:
        text = json.dumps(dict(dictionary), indent=2, default=_plain)
    elif extension in YAML_EXTENSIONS:
        yaml = _needs("yaml", "PyYAML", "log_dict to %s" % (extension,))
        text = yaml.dump(
            dict(dictionary), Dumper=_yaml_dumper(yaml), default_flow_style=False, sort_keys=False,
            allow_unicode=True, indent=2,
        )
    else:
        raise ValueError("%r: log_dict writes .json, .yaml or .yml files" % (artifact_file,))
    _write_utf8(text, path, artifact_file)


def write_text(text, path, artifact_file):
    """A str, as UTF-8, unchanged (no newline translation)."""
    if not isinstance(text, str):
        raise TypeError("log_text takes a str, not %.200s" % (type(text).__name__,))
    _write_utf8(text, path, artifact_file)
