"""The runner's request validators: normalised values or ValueError with fixed texts."""

from __future__ import annotations

import math

import pytest


@pytest.mark.parametrize(
    ("path", "components"),
    [
        ("a//b/./c.txt", ("a", "b", "c.txt")),
        ("dir/", ("dir",)),
        ("./notes//todo.txt", ("notes", "todo.txt")),
        ("  spaced name  ", ("  spaced name  ",)),
        ("...", ("...",)),
        (".hidden/back\\slash", (".hidden", "back\\slash")),
    ],
)
def test_relative_path_components(runner, path, components):
    assert runner["_validate_relative_path"](path) == components


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("", "workspace path must be a non-empty string"),
        ("   ", "workspace path must be a non-empty string"),
        (None, "workspace path must be a non-empty string"),
        (["a"], "workspace path must be a non-empty string"),
        ("a\0b", "workspace path must not contain NUL"),
        ("/abs\0olute", "workspace path must not contain NUL"),
        ("/etc/passwd", "path must remain below the workspace root: /etc/passwd"),
        ("..", "path must remain below the workspace root: .."),
        ("a/../b", "path must remain below the workspace root: a/../b"),
        ("a/b/..", "path must remain below the workspace root: a/b/.."),
        (".", "path must name a file below the workspace root: ."),
        ("./", "path must name a file below the workspace root: ./"),
        ("//", "path must remain below the workspace root: //"),
    ],
)
def test_relative_path_refusals(runner, path, message):
    with pytest.raises(ValueError) as caught:
        runner["_validate_relative_path"](path)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("components", "expected"),
    [([], ()), (("a", "b"), ("a", "b")), (["  "], ("  ",)), (["..."], ("...",))],
)
def test_cwd_components_accepted(runner, components, expected):
    assert runner["_validate_relative_components"](components) == expected


@pytest.mark.parametrize(
    ("components", "message"),
    [
        ("abc", "cwd_components must be a sequence of strings"),
        (["a", 1], "cwd_components must be a sequence of strings"),
        ({"a": 1}, "cwd_components must be a sequence of strings"),
        (["a/b"], "cwd_components must be validated workspace-relative names"),
        ([""], "cwd_components must be validated workspace-relative names"),
        (["."], "cwd_components must be validated workspace-relative names"),
        ([".."], "cwd_components must be validated workspace-relative names"),
        (["a\0"], "cwd_components must be validated workspace-relative names"),
    ],
)
def test_cwd_components_refused(runner, components, message):
    with pytest.raises(ValueError) as caught:
        runner["_validate_relative_components"](components)
    assert str(caught.value) == message


def test_positive_int(runner):
    validate = runner["_validate_positive_int"]
    assert validate(1, "max_bytes") == 1
    assert validate(10**30, "max_bytes") == 10**30
    for value in (0, -1, True, 5.0, "5", None):
        with pytest.raises(ValueError) as caught:
            validate(value, "max_bytes")
        assert str(caught.value) == "max_bytes must be a positive integer"


@pytest.mark.parametrize(
    ("value", "expected"),
    [(None, 30.0), (0, None), (-3, None), (-0.0, None), (2, 2.0), (" 2.5 ", 2.5), (1e300, 1e300)],
)
def test_timeout_accepted(runner, value, expected):
    result = runner["_validate_timeout"](value)
    assert result == expected and (result is None or type(result) is float)


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (True, ValueError, "timeout must be a number"),
        (math.inf, ValueError, "timeout must be finite"),
        (-math.inf, ValueError, "timeout must be finite"),
        (math.nan, ValueError, "timeout must be finite"),
        ("Infinity", ValueError, "timeout must be finite"),
        ([1], TypeError, None),
        ("soon", ValueError, "could not convert string to float: 'soon'"),
        (10**400, OverflowError, None),
    ],
)
def test_timeout_refused(runner, value, error, message):
    with pytest.raises(error) as caught:
        runner["_validate_timeout"](value)
    if message is not None:
        assert str(caught.value) == message


def test_default_timeout_is_read_when_validating(runner, monkeypatch):
    monkeypatch.setitem(runner, "_DEFAULT_TIMEOUT", 7.5)
    assert runner["_validate_timeout"](None) == 7.5
