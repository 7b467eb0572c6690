"""Host side of the workspace primitives: requests, bootstrap script, reply parsing."""

import base64
import io
import json
import pathlib
import subprocess
import sys
import textwrap
import types
from contextlib import redirect_stdout

import pydantic
import pytest

import halvo_sandbox.primitives as primitives
from halvo_sandbox.models import CommandResult, ExecutionStatus, WorkspaceFileWriteResult

MAX_WRITE = 16777216
MAX_OUTPUT = 1048576


def command_payload(**overrides):
    options = dict(
        cwd_components=None, env=None, env_allowlist=[], max_output_bytes=MAX_OUTPUT, timeout=None, workspace_root=None
    )
    options.update(overrides)
    return primitives.build_command_payload(["ls", "-l"], **options)


def write_payload(data=b"abc", max_bytes=10, **overrides):
    options = dict(max_bytes=max_bytes, overwrite=False, workspace_root=None)
    options.update(overrides)
    return primitives.build_file_write_payload("dir/file.txt", data, **options)


class TestConstants:
    def test_values_and_final_declarations(self):
        assert primitives._PROTOCOL_VERSION == 1
        assert primitives._RUNNER_MODULE == "halvo_sandbox_primitive_runner"
        assert primitives._RUNNER_FUNCTION == "run_primitive"
        assert primitives._MAX_OUTPUT_BYTES == MAX_OUTPUT
        assert primitives._MAX_WRITE_BYTES == MAX_WRITE
        assert primitives._UTF8_ERRORS == "replace"
        assert primitives._DEFAULT_TIMEOUT == 30.0 and isinstance(primitives._DEFAULT_TIMEOUT, float)
        assert "_UTF8_ERRORS" not in primitives.__annotations__
        assert set(primitives.__annotations__) == {
            "_PROTOCOL_VERSION", "_RUNNER_MODULE", "_RUNNER_FUNCTION", "_MAX_OUTPUT_BYTES", "_MAX_WRITE_BYTES",
            "_DEFAULT_TIMEOUT",
        }
        assert not hasattr(primitives, "__all__")


class TestFileWritePayload:
    def test_wire_form_in_order(self):
        request = write_payload(b"\x00\xffhello", max_bytes=7, overwrite=True, workspace_root="/work")
        assert list(request.items()) == [
            ("data_b64", base64.b64encode(b"\x00\xffhello").decode("ascii")),
            ("max_bytes", 7),
            ("operation", "file_write"),
            ("overwrite", True),
            ("path", "dir/file.txt"),
            ("workspace_root", "/work"),
            ("version", 1),
        ]

    def test_empty_data_and_null_root(self):
        request = write_payload(b"", max_bytes=0)
        assert request["data_b64"] == "" and request["workspace_root"] is None

    @pytest.mark.parametrize(
        "data, max_bytes, message",
        [
            (b"abcdef", 5, "data exceeds configured write limit of 5 bytes"),
            (b"", MAX_WRITE + 1, f"max_bytes must not exceed {MAX_WRITE}"),
            # The cap is tested before the length.
            (b"x" * 10, MAX_WRITE + 1, f"max_bytes must not exceed {MAX_WRITE}"),
            (b"", -1, "data exceeds configured write limit of -1 bytes"),
        ],
    )
    def test_limits(self, data, max_bytes, message):
        with pytest.raises(ValueError) as info:
            write_payload(data, max_bytes=max_bytes)
        assert str(info.value) == message

    def test_limits_are_inclusive(self):
        assert write_payload(b"abcde", max_bytes=5)["max_bytes"] == 5
        assert write_payload(b"", max_bytes=MAX_WRITE)["max_bytes"] == MAX_WRITE

    def test_options_are_keyword_only_and_required(self):
        with pytest.raises(TypeError):
            primitives.build_file_write_payload("a", b"", 1, False, None)
        with pytest.raises(TypeError):
            primitives.build_file_write_payload("a", b"", max_bytes=1, overwrite=False)


class TestCommandPayload:
    def test_wire_form_in_order(self):
        request = command_payload(
            cwd_components=("src", "pkg"), env={"A": "1"}, env_allowlist=["PATH"], max_output_bytes=64, timeout=2.5,
            workspace_root="/work",
        )
        assert list(request.items()) == [
            ("argv", ["ls", "-l"]),
            ("cwd_components", ["src", "pkg"]),
            ("env", {"A": "1"}),
            ("env_allowlist", ["PATH"]),
            ("max_output_bytes", 64),
            ("operation", "command"),
            ("timeout", 2.5),
            ("workspace_root", "/work"),
            ("version", 1),
        ]

    def test_defaults_substituted_on_the_host(self):
        request = command_payload()
        assert request["cwd_components"] == [] and request["env"] == {}
        assert request["timeout"] == 30.0 and request["workspace_root"] is None

    def test_cwd_list_is_a_new_list(self):
        given = ["a", "b"]
        request = command_payload(cwd_components=given)
        assert request["cwd_components"] == given and request["cwd_components"] is not given

    @pytest.mark.parametrize("timeout", [0, -5, 0.25])
    def test_timeout_passes_unchanged(self, timeout):
        assert command_payload(timeout=timeout)["timeout"] == timeout

    def test_small_output_caps_pass_unchanged(self):
        assert command_payload(max_output_bytes=0)["max_output_bytes"] == 0
        assert command_payload(max_output_bytes=MAX_OUTPUT)["max_output_bytes"] == MAX_OUTPUT

    def test_output_cap_is_tested_before_the_working_directory(self):
        with pytest.raises(ValueError) as info:
            command_payload(max_output_bytes=MAX_OUTPUT + 1, cwd_components=("..",))
        assert str(info.value) == f"max_output_bytes must not exceed {MAX_OUTPUT}"


class TestCwdComponents:
    @pytest.mark.parametrize(
        "components, expected",
        [(None, ()), (("a", "b"), ("a", "b")), (["a", "b"], ("a", "b")), (("...", ".hidden"), ("...", ".hidden"))],
    )
    def test_accepted(self, components, expected):
        result = primitives._validate_cwd_components(components)
        assert type(result) is tuple and result == expected

    @pytest.mark.parametrize(
        "components, message",
        [
            ("src", "cwd_components must be a sequence of strings"),
            (["src", 3], "cwd_components must be a sequence of strings"),
            ({"src"}, "cwd_components must be a sequence of strings"),
            (("",), "cwd_components must be validated workspace-relative names"),
            ((".",), "cwd_components must be validated workspace-relative names"),
            (("..",), "cwd_components must be validated workspace-relative names"),
            (("/etc",), "cwd_components must be validated workspace-relative names"),
            (("a/b",), "cwd_components must be validated workspace-relative names"),
            (("a\x00b",), "cwd_components must be validated workspace-relative names"),
            (("ok", ".."), "cwd_components must be validated workspace-relative names"),
        ],
    )
    def test_rejected(self, components, message):
        with pytest.raises(ValueError) as info:
            primitives._validate_cwd_components(components)
        assert str(info.value) == message


STUB_RUNNER = '''\
"""Records what the bootstrap hands it."""
import sys as _sys

_RUNNER_SOURCE = None
SEEN = {}


def run_primitive(request):
    SEEN.update(
        request=request,
        name=__name__,
        file=__file__,
        source=_RUNNER_SOURCE,
        path=list(_sys.path),
    )
    return {"ok": True, "echo": request, "text": "quote ' double \\" back \\\\ and \\u00e9"}
'''


@pytest.fixture
def stub_resource(monkeypatch, tmp_path):
    """Points the bootstrap at a runner resource of the test's choosing."""
    (tmp_path / "primitive_runner.py").write_text(STUB_RUNNER, encoding="utf-8")
    reads = []

    class Files:
        def __init__(self, package):
            reads.append(package)
            self.root = tmp_path

        def joinpath(self, name):
            return self.root / name

    fake_importlib = types.SimpleNamespace(resources=types.SimpleNamespace(files=Files))
    monkeypatch.setattr(primitives, "importlib", fake_importlib)
    return types.SimpleNamespace(dir=tmp_path, reads=reads)


def run_in_process(script):
    namespace = {}
    out = io.StringIO()
    with redirect_stdout(out):
        exec(compile(script, "<bootstrap>", "exec"), namespace)
    return namespace, out.getvalue()


class TestRunnerBootstrap:
    def test_runner_sees_its_names_source_and_request(self, stub_resource, monkeypatch, tmp_path):
        monkeypatch.chdir(tmp_path)
        request = {"path": "it's \"x\" \\ é ☃", "workspace_root": None, "version": 1}
        namespace, printed = run_in_process(primitives.runner_bootstrap(request))
        seen = namespace["_module_globals"]["SEEN"]
        assert seen["name"] == "halvo_sandbox_primitive_runner"
        assert seen["file"] == "halvo_sandbox_primitive_runner.py"
        assert seen["source"] == STUB_RUNNER
        assert namespace["_module_globals"]["_RUNNER_SOURCE"] == STUB_RUNNER
        assert seen["request"] == {**request, "workspace_root": str(tmp_path)}
        assert stub_resource.reads == ["halvo_sandbox"]
        # One line, the runner's reply in the default serialisation.
        assert printed.count("\n") == 1 and printed.endswith("\n")
        assert json.loads(printed)["text"] == "quote ' double \" back \\ and \u00e9"
        assert printed == json.dumps(json.loads(printed)) + "\n"
        assert {"base64", "_source", "_module_globals", "json", "os", "_request"} <= set(namespace)

    @pytest.mark.parametrize("root", ["/some/root", ""])
    def test_text_root_is_left_alone(self, stub_resource, root):
        namespace, _ = run_in_process(primitives.runner_bootstrap({"workspace_root": root}))
        assert namespace["_module_globals"]["SEEN"]["request"]["workspace_root"] == root

    def test_absent_root_is_filled_in(self, stub_resource, monkeypatch, tmp_path):
        monkeypatch.chdir(tmp_path)
        namespace, _ = run_in_process(primitives.runner_bootstrap({"version": 1}))
        assert namespace["_module_globals"]["SEEN"]["request"]["workspace_root"] == str(tmp_path)

    def test_workspace_is_off_the_import_path_only_while_it_runs(self, stub_resource, monkeypatch, tmp_path):
        monkeypatch.chdir(tmp_path)
        monkeypatch.setattr(sys, "path", ["", ".", str(tmp_path), str(tmp_path) + "/", "relative", *sys.path])
        before = list(sys.path)
        namespace, _ = run_in_process(primitives.runner_bootstrap({"version": 1}))
        seen = namespace["_module_globals"]["SEEN"]["path"]
        assert seen == [entry for entry in before if entry.startswith("/") and entry.rstrip("/") != str(tmp_path)]
        assert sys.path == before

    def test_exact_layout(self, stub_resource):
        request = {"operation": "command", "workspace_root": None}
        encoded = base64.b64encode(STUB_RUNNER.encode("utf-8")).decode("ascii")
        expected = textwrap.dedent(
            f"""
            import sys
            import posix

            _caller_sys_path = sys.path[:]
            try:
                _cwd = posix.getcwd()
            except OSError:
                _cwd = ""
            sys.path[:] = [
                _entry
                for _entry in _caller_sys_path
                if not isinstance(_entry, str)
                or (_entry.startswith("/") and _entry.rstrip("/") != _cwd.rstrip("/"))
            ]
            try:
                import base64

                _source = base64.b64decode({encoded!r}).decode("utf-8")
                _module_globals = {{
                    "__name__": 'halvo_sandbox_primitive_runner',
                    "__file__": 'halvo_sandbox_primitive_runner.py',
                    "_RUNNER_SOURCE": _source,
                }}
                exec(compile(_source, 'halvo_sandbox_primitive_runner.py', "exec"), _module_globals)
                _module_globals["_RUNNER_SOURCE"] = _source
                import json
                import os

                _request = json.loads({json.dumps(request)!r})
                if _request.get("workspace_root") is None:
                    _request["workspace_root"] = os.getcwd()

                print(json.dumps(_module_globals['run_primitive'](_request)))
            finally:
                sys.path[:] = _caller_sys_path
            """
        )
        assert primitives.runner_bootstrap(request) == expected

    def test_unserialisable_request_fails_before_the_resource_is_read(self, stub_resource):
        with pytest.raises(TypeError):
            primitives.runner_bootstrap({"data": b"raw"})
        assert stub_resource.reads == []

    def test_missing_resource(self, stub_resource):
        (stub_resource.dir / "primitive_runner.py").unlink()
        with pytest.raises(FileNotFoundError):
            primitives.runner_bootstrap({})

    def test_resource_is_read_on_every_call(self, stub_resource):
        first = primitives.runner_bootstrap({})
        (stub_resource.dir / "primitive_runner.py").write_text("X = 1\n", encoding="utf-8")
        assert primitives.runner_bootstrap({}) != first

    def test_installed_resource_is_the_runner_source(self):
        script = primitives.runner_bootstrap({})
        encoded = script.split("base64.b64decode(", 1)[1].split(")", 1)[0]
        shipped = pathlib.Path(primitives.__file__).parent / "primitive_runner.py"
        assert base64.b64decode(eval(encoded)).decode("utf-8") == shipped.read_text(encoding="utf-8")


class TestPlantedModules:
    """Modules planted in the workspace never run in the unconfined interpreter."""

    PLANTED = ("base64", "json", "__future__")

    def run_bootstrap(self, tmp_path, workspace, extra_env=None):
        script = primitives.runner_bootstrap({"workspace_root": None})
        env = {"PATH": "/usr/bin:/bin", **(extra_env or {})}
        # `python -` puts the empty entry first on sys.path, as notebook kernels do.
        return subprocess.run(
            [sys.executable, "-"], input=script, capture_output=True, text=True, cwd=workspace, env=env, timeout=60
        )

    @pytest.mark.parametrize("absolute_entry", [False, True], ids=["empty-entry", "absolute-cwd-entry"])
    def test_planted_modules_are_not_imported(self, stub_resource, tmp_path, absolute_entry):
        workspace = tmp_path / "workspace"
        workspace.mkdir()
        stub_resource.dir.joinpath("primitive_runner.py").write_text(
            "from __future__ import annotations\n"
            "import base64, json\n"
            "_RUNNER_SOURCE = None\n"
            "def run_primitive(request):\n"
            "    return {'ok': True, 'b64': base64.b64encode(b'x').decode()}\n",
            encoding="utf-8",
        )
        for name in self.PLANTED:
            (workspace / f"{name}.py").write_text(
                f"open({str(tmp_path / ('ran-' + name))!r}, 'w').close()\nraise SystemExit('planted {name} ran')\n"
            )
        extra = {"PYTHONPATH": str(workspace)} if absolute_entry else None
        done = self.run_bootstrap(tmp_path, workspace, extra)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == {"ok": True, "b64": "eA=="}
        assert [p.name for p in tmp_path.glob("ran-*")] == []

    def test_caller_path_is_restored_when_the_runner_fails(self, stub_resource, tmp_path):
        stub_resource.dir.joinpath("primitive_runner.py").write_text(
            "def run_primitive(request):\n    raise KeyboardInterrupt\n", encoding="utf-8"
        )
        script = primitives.runner_bootstrap({"workspace_root": "/"})
        harness = (
            "import sys\n"
            "before = list(sys.path)\n"
            "try:\n"
            "    exec(compile(sys.stdin.read(), 'bootstrap', 'exec'), {})\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', sys.path == before, '' in sys.path)\n"
        )
        done = subprocess.run(
            [sys.executable, "-c", harness], input=script, capture_output=True, text=True, cwd=tmp_path, timeout=60
        )
        assert done.stdout.split() == ["interrupted", "True", "True"], done.stderr


class TestParseWriteResponse:
    def test_success(self):
        result = primitives.parse_write_response(
            "given/path.txt", {"ok": True, "path": "other", "bytes_written": "5", "duration_ms": 3, "overwritten": 1}
        )
        assert result == WorkspaceFileWriteResult(bytes_written=5, duration_ms=3, overwritten=True, path="given/path.txt")

    def test_duration_defaults_to_none(self):
        result = primitives.parse_write_response("p", {"ok": True, "bytes_written": 0, "overwritten": False})
        assert result.duration_ms is None

    @pytest.mark.parametrize(
        "response, message",
        [
            ({"ok": False, "error": "  OSError: first\nsecond\n  "}, "OSError: first second"),
            ({"ok": False}, "primitive write failed"),
            ({}, "primitive write failed"),
            ({"ok": None, "error": None}, "None"),
            ({"ok": "", "error": "ValueError: "}, "ValueError:"),
        ],
    )
    def test_failure_raises_the_runner_text(self, response, message):
        with pytest.raises(ValueError) as info:
            primitives.parse_write_response("p", response)
        assert str(info.value) == message

    @pytest.mark.parametrize(
        "response, error",
        [
            ({"ok": True, "overwritten": False}, KeyError),
            ({"ok": True, "bytes_written": 1}, KeyError),
            ({"ok": True, "bytes_written": "many", "overwritten": False}, ValueError),
            ({"ok": True, "bytes_written": None, "overwritten": False}, TypeError),
            ({"ok": True, "bytes_written": 1, "overwritten": False, "duration_ms": "soon"}, pydantic.ValidationError),
        ],
    )
    def test_malformed_success(self, response, error):
        with pytest.raises(error):
            primitives.parse_write_response("p", response)


def b64(data):
    return base64.b64encode(data).decode("ascii")


class TestParseCommandResponse:
    def test_full_reply(self):
        reply = {
            "ok": True, "status": "success", "exit_code": 0, "stdout_b64": b64(b"out\n"), "stderr_b64": b64(b"err"),
            "stdout_byte_count": 10, "stderr_byte_count": 3, "stdout_captured_byte_count": 4,
            "stderr_captured_byte_count": 3, "stdout_truncated": True, "stderr_truncated": False,
            "stdout_byte_count_complete": False, "stderr_byte_count_complete": True, "timed_out": False,
            "cwd": "/proc/self/fd/3", "duration_ms": 12, "error": "",
        }
        result = primitives.parse_command_response(("echo", "out"), reply)
        assert result == CommandResult(
            argv=("echo", "out"), duration_ms=12, error="", exit_code=0, status=ExecutionStatus.SUCCESS,
            stderr="err", stderr_byte_count=3, stderr_captured_byte_count=3, stderr_truncated=False,
            stderr_byte_count_complete=True, stdout="out\n", stdout_byte_count=10, stdout_captured_byte_count=4,
            stdout_truncated=True, stdout_byte_count_complete=False, timed_out=False,
        )

    def test_runner_error_reply(self):
        result = primitives.parse_command_response(
            ("x",), {"ok": False, "status": "error", "error": "FileNotFoundError: no\nsuch  "}
        )
        assert result == CommandResult(
            argv=("x",), error="FileNotFoundError: no such", exit_code=1, status=ExecutionStatus.ERROR,
            stderr_byte_count=0, stderr_captured_byte_count=0, stderr_truncated=False,
            stdout_byte_count=0, stdout_captured_byte_count=0, stdout_truncated=False,
        )
        assert result.duration_ms is None and result.timed_out is False
        assert result.stdout_byte_count_complete and result.stderr_byte_count_complete

    @pytest.mark.parametrize(
        "reply, status, exit_code",
        [
            ({"status": "timeout"}, ExecutionStatus.TIMEOUT, None),
            ({"status": "success"}, ExecutionStatus.SUCCESS, 0),
            ({"status": "error"}, ExecutionStatus.ERROR, 1),
            ({"status": "success", "exit_code": 3}, ExecutionStatus.SUCCESS, 3),
            ({"status": "timeout", "exit_code": -9}, ExecutionStatus.TIMEOUT, -9),
            ({"status": "SUCCESS"}, ExecutionStatus.ERROR, 1),
            ({"status": ""}, ExecutionStatus.ERROR, 1),
            ({"status": None}, ExecutionStatus.ERROR, 1),
            ({}, ExecutionStatus.ERROR, 1),
        ],
    )
    def test_status_and_exit_code(self, reply, status, exit_code):
        result = primitives.parse_command_response(("x",), reply)
        assert result.status is status and result.exit_code == exit_code

    @pytest.mark.parametrize("value, expected", [("false", True), ("", False), (0, False), (None, False), ([], False)])
    def test_flags_are_truth_values(self, value, expected):
        assert primitives.parse_command_response(("x",), {"stdout_truncated": value}).stdout_truncated is expected

    def test_output_is_replacement_decoded_and_counts_kept(self):
        reply = {"stdout_b64": b64(b"ok \xe2\x98"), "stdout_byte_count": 6, "stdout_captured_byte_count": 6}
        result = primitives.parse_command_response(("x",), reply)
        assert result.stdout == "ok \ufffd" and result.stdout_captured_byte_count == 6

    @pytest.mark.parametrize("encoded", [b64(b"abc") + "\n", "ab!c", "abc", "a=bc", "YWJj YWJj"])
    def test_output_must_be_strict_base64(self, encoded):
        with pytest.raises(ValueError):
            primitives.parse_command_response(("x",), {"stdout_b64": encoded})

    @pytest.mark.parametrize(
        "reply, error",
        [
            ({"stderr_b64": 5}, TypeError),
            ({"stdout_byte_count": "lots"}, ValueError),
            ({"exit_code": "three"}, pydantic.ValidationError),
        ],
    )
    def test_malformed_values(self, reply, error):
        with pytest.raises(error):
            primitives.parse_command_response(("x",), reply)


class TestTextHelpers:
    @pytest.mark.parametrize(
        "message, expected",
        [("a\nb", "a b"), ("  a\n\n", "a"), ("a\r\nb", "a\r b"), ("\t", ""), ("", "")],
    )
    def test_execution_error(self, message, expected):
        assert primitives._execution_error(message) == expected

    def test_decode_bounded_text(self):
        assert primitives._decode_bounded_text("") == ""
        assert primitives._decode_bounded_text(b64("é".encode())) == "é"
        assert primitives._decode_bounded_text(b64(b"\xff")) == "\ufffd"
