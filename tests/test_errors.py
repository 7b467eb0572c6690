"""Failure stages and the error hierarchy: construction, stages and the `transient` walk."""

import collections.abc
import enum
import subprocess
import sys
import textwrap
import typing

import pytest

import halvo_sandbox.errors
from halvo_sandbox.base import BaseSandbox
from halvo_sandbox.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
    TransientClassifier,
)

STAGES = [
    ("SNAPSHOT_RESOLVE", "snapshot_resolve"),
    ("CREATE", "create"),
    ("GET_INFO", "get_info"),
    ("EXECD_PROBE", "execd_probe"),
    ("JUPYTER_PROBE", "jupyter_probe"),
    ("INTERPRETER_INIT", "interpreter_init"),
    ("SESSION_START", "session_start"),
    ("PROCESS_START", "process_start"),
    ("TEMPLATE_BUILD", "template_build"),
    ("PACKAGE_INSTALL", "package_install"),
    ("EXECUTION", "execution"),
    ("TERMINATE", "terminate"),
    ("DOWNLOAD", "download"),
    ("NOT_INITIALIZED", "not_initialized"),
]

# Subclasses with no code of their own: they need a stage like the root does.
PLAIN_CLASSES = [CodeInterpreterError, TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError]
ALL_CLASSES = PLAIN_CLASSES + [SandboxNotInitializedError]


class ProviderTimeout(Exception):
    """A client package's own time-out, unrelated to the built-in one."""


def only_provider_timeouts(exc: BaseException) -> bool:
    return isinstance(exc, ProviderTimeout)


def error(cause: BaseException | None = None, **options) -> CodeInterpreterError:
    err = SandboxStartError("start failed", stage=Stage.CREATE, **options)
    err.__cause__ = cause
    return err


# --- Stage ------------------------------------------------------------------------------


def test_stage_members_in_order():
    assert issubclass(Stage, enum.StrEnum)
    assert [(m.name, m.value) for m in Stage] == STAGES


@pytest.mark.parametrize("name, value", STAGES)
def test_stage_is_its_string(name, value):
    member = Stage[name]
    assert member == value
    assert isinstance(member, str)
    assert str(member) == value
    assert f"{member}" == value
    assert Stage(value) is member


# --- classes and construction -----------------------------------------------------------


def test_class_tree():
    assert CodeInterpreterError.__bases__ == (RuntimeError,)
    for cls in ALL_CLASSES[1:]:
        assert cls.__bases__ == (CodeInterpreterError,), cls
    assert not hasattr(halvo_sandbox.errors, "__all__")


def test_transient_classifier_alias():
    assert typing.get_origin(TransientClassifier) is collections.abc.Callable
    assert typing.get_args(TransientClassifier) == ([BaseException], bool)


@pytest.mark.parametrize("cls", PLAIN_CLASSES)
def test_constructor_stores_message_stage_and_classifier_only(cls):
    err = cls("it broke", stage=Stage.CREATE, classifier=only_provider_timeouts)
    assert str(err) == "it broke"
    assert err.args == ("it broke",)
    assert err.stage is Stage.CREATE
    assert err._classifier is only_provider_timeouts
    assert vars(err) == {"stage": Stage.CREATE, "_classifier": only_provider_timeouts}

    by_keyword = cls(message="it broke", stage=Stage.TERMINATE)
    assert by_keyword.args == ("it broke",)
    assert by_keyword._classifier is None

    with pytest.raises(RuntimeError):
        raise err


def test_stage_is_stored_without_conversion():
    odd = object()
    assert CodeInterpreterError("m", stage=odd).stage is odd
    plain = CodeInterpreterError("m", stage="create")
    assert type(plain.stage) is str


@pytest.mark.parametrize("cls", PLAIN_CLASSES)
@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(("m",), {}, id="no-stage"),
        pytest.param(("m", Stage.CREATE), {}, id="stage-by-position"),
        pytest.param(("m",), {"stage": Stage.CREATE, "retry": True}, id="unexpected-keyword"),
        pytest.param(("m", Stage.CREATE, only_provider_timeouts), {}, id="classifier-by-position"),
    ],
)
def test_bad_construction_raises_type_error(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, message, classifier",
    [
        pytest.param((), {}, "Sandbox is not initialized", None, id="defaults"),
        pytest.param((), {"stage": Stage.CREATE}, "Sandbox is not initialized", None, id="stage-dropped"),
        pytest.param(
            ("Sandbox is not started",),
            {"classifier": only_provider_timeouts},
            "Sandbox is not started",
            only_provider_timeouts,
            id="message-and-classifier",
        ),
        pytest.param((), {"message": "custom", "stage": Stage.TERMINATE}, "custom", None, id="keyword-message"),
    ],
)
def test_not_initialized_error(args, kwargs, message, classifier):
    err = SandboxNotInitializedError(*args, **kwargs)
    assert str(err) == message
    assert err.args == (message,)
    assert err.stage is Stage.NOT_INITIALIZED
    assert err._classifier is classifier


def test_not_initialized_error_rejects_other_keywords():
    with pytest.raises(TypeError):
        SandboxNotInitializedError("m", retry=True)


# --- transient ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cause, expected",
    [
        (None, False),
        (TimeoutError("slow"), True),
        (ConnectionError("down"), True),
        (ConnectionResetError("reset"), True),
        (type("Slow", (TimeoutError,), {})(), True),
        (ValueError("bad"), False),
        (OSError("disk"), False),
        # Every link is judged: an error of the hierarchy caused by a connection error.
        (error(ConnectionRefusedError("refused")), True),
        (error(error(TimeoutError())), True),
        (error(ValueError("bad")), False),
    ],
    ids=repr,
)
def test_transient_with_the_default_predicate(cause, expected):
    assert error(cause).transient is expected


@pytest.mark.parametrize(
    "cause, expected",
    [
        (ProviderTimeout("slow"), True),
        (error(ProviderTimeout("slow")), True),
        (TimeoutError("slow"), False),  # the default is not consulted
        (None, False),
    ],
    ids=repr,
)
def test_transient_with_a_classifier(cause, expected):
    assert error(cause, classifier=only_provider_timeouts).transient is expected


def test_transient_ignores_the_implicit_context():
    try:
        try:
            raise TimeoutError("slow")
        except TimeoutError:
            raise SandboxStartError("start failed", stage=Stage.CREATE)
    except SandboxStartError as caught:
        err = caught
    assert isinstance(err.__context__, TimeoutError)
    assert err.transient is False


def test_transient_reads_the_chain_anew_each_time():
    err = error()
    assert err.transient is False
    err.__cause__ = TimeoutError()
    assert err.transient is True
    err.__cause__ = None
    assert err.transient is False


def test_transient_judges_the_error_first_and_stops_at_the_first_hit():
    judged = []

    def classifier(exc):
        judged.append(exc)
        return isinstance(exc, ProviderTimeout)

    middle = ValueError("middle")
    hit = ProviderTimeout("hit")
    beyond = TimeoutError("beyond")
    middle.__cause__ = hit
    hit.__cause__ = beyond
    err = error(middle, classifier=classifier)

    assert err.transient is True
    assert judged == [err, middle, hit]


def test_transient_turns_a_truthy_verdict_into_true():
    assert error(classifier=lambda exc: 1).transient is True
    assert error(classifier=lambda exc: "").transient is False


def test_transient_lets_a_failing_predicate_raise():
    failure = KeyError("classifier broke")

    def classifier(exc):
        raise failure

    with pytest.raises(KeyError) as caught:
        error(TimeoutError(), classifier=classifier).transient
    assert caught.value is failure


def test_transient_is_read_only():
    err = error()
    with pytest.raises(AttributeError):
        err.transient = True
    assert isinstance(vars(CodeInterpreterError)["transient"], property)


def test_default_predicate_is_the_root_class_predicate(monkeypatch):
    class ProviderSandbox(BaseSandbox):
        @classmethod
        def _is_transient_create_error(cls, exc):
            return isinstance(exc, ProviderTimeout)

    # An override in a backend never takes effect through the default ...
    assert ProviderSandbox._is_transient_create_error(ProviderTimeout())
    assert error(ProviderTimeout()).transient is False

    # ... while the root class's own predicate is asked at every read.
    monkeypatch.setattr(
        BaseSandbox, "_is_transient_create_error", classmethod(lambda cls, exc: isinstance(exc, ProviderTimeout))
    )
    assert error(ProviderTimeout()).transient is True


def test_transient_ends_on_a_cause_chain_that_loops():
    # Run apart: a walk that never ends must fail this test, not hang the suite.
    script = textwrap.dedent(
        """
        from halvo_sandbox.errors import CodeInterpreterError, Stage

        def err(name, **options):
            return CodeInterpreterError(name, stage=Stage.CREATE, **options)

        a = err("a"); a.__cause__ = a
        assert a.transient is False, "self loop"

        a, b = err("a"), err("b"); a.__cause__ = b; b.__cause__ = a
        assert a.transient is False, "two-cycle"

        a, b, c = err("a"), err("b"), err("c"); a.__cause__ = b; b.__cause__ = c; c.__cause__ = b
        assert a.transient is False, "loop that does not pass the start again"

        a, b, t = err("a"), err("b"), TimeoutError(); a.__cause__ = b; b.__cause__ = t; t.__cause__ = b
        assert a.transient is True, "transient member on a loop"

        judged = []
        def classifier(exc):
            judged.append(exc)
            return False
        a, b = err("a", classifier=classifier), err("b"); a.__cause__ = b; b.__cause__ = a
        assert a.transient is False, "loop with a classifier"
        assert {id(x) for x in judged} == {id(a), id(b)}, judged
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", f"import sys\nsys.path[:] = {sys.path!r}\n" + script],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
