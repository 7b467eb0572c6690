"""Time-outs, sandbox lifetimes, upload paths and durations."""

import datetime
import math
import types

import pytest

from halvo_sandbox import utils
from halvo_sandbox.utils import build_upload_path, calculate_duration_ms, resolve_sandbox_timeout, resolve_timeout

NOT_GIVEN = object()


@pytest.mark.parametrize(
    "timeout, default, expected",
    [
        (None, NOT_GIVEN, 30),
        (None, 5, 5),
        (None, 0, 0),
        (0, 5, None),
        (-1, 5, None),
        (0.5, 5, 0.5),
        (45, 5, 45),
    ],
)
def test_resolve_timeout(timeout, default, expected):
    result = resolve_timeout(timeout) if default is NOT_GIVEN else resolve_timeout(timeout, default=default)
    assert result == expected and type(result) is type(expected)


def test_resolve_timeout_compares_without_converting():
    with pytest.raises(TypeError):
        resolve_timeout(datetime.timedelta(seconds=5))


MINUTES_5 = datetime.timedelta(minutes=5)
HALF_SECOND = datetime.timedelta(seconds=0.5)


@pytest.mark.parametrize(
    "sandbox_timeout, legacy_timeout, kwargs, expected, kwargs_after",
    [
        (None, None, None, 600, None),
        (120.9, None, None, 120, None),
        (300, 900, None, 300, None),
        (None, 900, None, 900, None),
        (300, None, {"timeout": 120, "x": 1}, 300, {"x": 1}),
        (None, None, {"timeout": 120}, 120, {}),
        (None, None, {"x": 1}, 600, {"x": 1}),
        (MINUTES_5, None, None, 300, None),
        (None, MINUTES_5, None, 300, None),
        (None, None, {"timeout": MINUTES_5}, 300, {}),
        (HALF_SECOND, None, None, "got 0.5", None),
        (True, None, None, "got True", None),
        (0, None, None, "got 0", None),
        (-5, None, None, "got -5", None),
        ("600", None, None, "got '600'", None),
        (None, None, {"timeout": 0}, "got 0", {}),
    ],
)
def test_resolve_sandbox_timeout(sandbox_timeout, legacy_timeout, kwargs, expected, kwargs_after):
    call = lambda: resolve_sandbox_timeout(sandbox_timeout, legacy_timeout=legacy_timeout, kwargs=kwargs)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "sandbox timeout must be a positive number of seconds, " + expected
    else:
        result = call()
        assert result == expected and type(result) is int
    assert kwargs == kwargs_after  # the very mapping given, changed in place


def test_resolve_sandbox_timeout_defaults_and_legacy_key():
    with pytest.raises(ValueError, match="got None$"):
        resolve_sandbox_timeout(default=None)
    kwargs = {"timeout": 5, "ttl": 90}
    assert resolve_sandbox_timeout(kwargs=kwargs, legacy_key="ttl") == 90
    assert kwargs == {"timeout": 5}
    assert resolve_sandbox_timeout(default=42) == 42
    with pytest.raises(TypeError):
        resolve_sandbox_timeout(1, 2)  # only the first is positional


@pytest.mark.parametrize("value, error", [(math.inf, OverflowError), (math.nan, ValueError)])
def test_resolve_sandbox_timeout_non_finite_fails_in_conversion(value, error):
    with pytest.raises(error, match="cannot convert float"):
        resolve_sandbox_timeout(value)


@pytest.mark.parametrize(
    "filename, upload_dir, default_dir, expected",
    [
        ("a.txt", None, "/files", "/files/a.txt"),
        ("a.txt", "/data/", "/files", "/data/a.txt"),
        ("a.txt", "/data///", None, "/data/a.txt"),
        ("a.txt", "", "/files", "a.txt"),
        ("a.txt", None, None, "a.txt"),
        ("a.txt", "/", None, "/a.txt"),
        ("tools/x.py", None, "/files", "/files/tools/x.py"),
        ("/etc/x", None, "/files", "/files//etc/x"),
        ("a..b/...", None, "/files", "/files/a..b/..."),
        ("./x/.hidden", None, "/files", "/files/./x/.hidden"),
        ("caf\u00e9/\udcff", None, "/files", "/files/caf\u00e9/\udcff"),
    ],
)
def test_build_upload_path(filename, upload_dir, default_dir, expected):
    assert build_upload_path(filename, upload_dir, default_dir) == expected


@pytest.mark.parametrize("filename", ["..", "../x", "a/../../x", "a/..", "/../etc/passwd", "a\x00b", "x/\x00", "\udcff/.."])
@pytest.mark.parametrize("upload_dir", ["/files", None])
def test_build_upload_path_refuses_names_that_escape_the_directory(filename, upload_dir):
    with pytest.raises(ValueError) as caught:
        build_upload_path(filename, upload_dir, None)
    assert repr(filename) in str(caught.value)


def test_build_upload_path_base_must_be_text():
    with pytest.raises(AttributeError):
        build_upload_path("a.txt", 5, None)


@pytest.mark.parametrize(
    "start_offset, expected",
    [(-1.2349, 1234), (0.0004, 0), (0.0015, -1), (0.0, 0)],
)
def test_calculate_duration_ms_truncates_toward_zero(monkeypatch, start_offset, expected):
    now = 1_700_000_000.0
    monkeypatch.setattr(utils, "time", types.SimpleNamespace(time=lambda: now))
    assert calculate_duration_ms(now + start_offset) == expected
