"""The abstract code-interpreter sandbox and its package-install flow."""

import asyncio
import inspect
import logging

import pytest
from async_support import async_tests

import halvo_sandbox.utils as utils
from halvo_sandbox.base import BaseSandbox
from halvo_sandbox.code_interpreter.base import CodeInterpreterSandbox
from halvo_sandbox.constants import Language, PackageInstallErrorMessage
from halvo_sandbox.errors import SandboxExecutionError, Stage
from halvo_sandbox.models import ExecutionResult, ExecutionStatus

LOGGER = "halvo_sandbox.code_interpreter.base"


class Sandbox(CodeInterpreterSandbox):
    """Concrete in every member; `execute_code` returns `result` and records calls."""

    def __init__(self, *args, result=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.result = result or ExecutionResult(status=ExecutionStatus.SUCCESS)
        self.calls = []

    async def execute_code(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return await super().execute_command(cmd, env=env, timeout=timeout)

    async def set_timeout(self, seconds):
        return await super().set_timeout(seconds)

    @property
    def sandbox_id(self):
        return None

    async def terminate(self, *, timeout=10):
        pass

    async def download_file(self, file_path, *, timeout=30):
        return None


class TestAbstractInterface:
    def test_class_shape(self):
        assert issubclass(CodeInterpreterSandbox, BaseSandbox)
        assert type(CodeInterpreterSandbox) is type(BaseSandbox)
        assert CodeInterpreterSandbox.__abstractmethods__ == {
            "execute_code", "execute_command", "set_timeout", "sandbox_id", "terminate", "download_file"
        }
        members = [name for name in vars(CodeInterpreterSandbox) if not name.startswith(("__", "_abc")) or name == "__init__"]
        assert members == [
            "__init__", "_detail", "_setup_python_channels", "_non_python_skip_message", "_install_additional_packages",
            "_raise_if_failed", "execute_code", "execute_command", "set_timeout", "sandbox_id", "reset_transport",
        ]

    def test_cannot_be_instantiated_without_every_override(self):
        with pytest.raises(TypeError):
            CodeInterpreterSandbox()

        class OnlyOwnMembers(CodeInterpreterSandbox):
            async def execute_code(self, code, timeout=None, **kwargs):
                pass

            async def execute_command(self, cmd, *, env=None, timeout=None):
                pass

            async def set_timeout(self, seconds):
                pass

            @property
            def sandbox_id(self):
                return None

        with pytest.raises(TypeError):
            OnlyOwnMembers()

    def test_signatures(self):
        code = inspect.signature(CodeInterpreterSandbox.execute_code)
        assert list(code.parameters) == [
            "self", "code", "timeout", "files", "upload_dir", "on_stdout", "on_stderr", "kwargs"
        ]
        assert code.parameters["timeout"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        command = inspect.signature(CodeInterpreterSandbox.execute_command).parameters
        assert command["env"].kind is command["timeout"].kind is inspect.Parameter.KEYWORD_ONLY
        assert list(inspect.signature(CodeInterpreterSandbox.set_timeout).parameters) == ["self", "seconds"]
        for name in ("execute_code", "execute_command", "set_timeout", "_setup_python_channels",
                     "_install_additional_packages"):
            assert inspect.iscoroutinefunction(getattr(CodeInterpreterSandbox, name)), name

    def test_keyword_only_command_options(self):
        with pytest.raises(TypeError):
            Sandbox().execute_command("ls", {"A": "1"})

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.execute_command("ls"),
            lambda s: s.set_timeout(5),
            lambda s: super(Sandbox, s).execute_code("print(1)"),
        ],
    )
    def test_base_bodies_raise_not_implemented_when_awaited(self, call):
        pending = call(Sandbox())
        assert asyncio.iscoroutine(pending)
        with pytest.raises(NotImplementedError) as info:
            asyncio.run(pending)
        assert str(info.value) == ""

    def test_base_sandbox_id_raises_at_once(self):
        with pytest.raises(NotImplementedError):
            CodeInterpreterSandbox.sandbox_id.fget(Sandbox())

    def test_reset_transport_is_a_no_op(self):
        sandbox = Sandbox(additional_packages=["x"])
        before = dict(vars(sandbox))
        assert sandbox.reset_transport() is None
        assert vars(sandbox) == before


class TestConstruction:
    def test_defaults(self):
        first, second = Sandbox(), Sandbox()
        assert first.language == "python" and first.language is Language.PYTHON
        assert first.additional_packages == [] and first.additional_packages is not second.additional_packages

    @pytest.mark.parametrize("packages", [None, []])
    def test_empty_packages_give_a_new_list(self, packages):
        sandbox = Sandbox(additional_packages=packages)
        assert sandbox.additional_packages == [] and sandbox.additional_packages is not packages

    def test_given_packages_are_kept_as_the_same_list(self):
        packages = ["numpy"]
        assert Sandbox(additional_packages=packages).additional_packages is packages

    def test_language_is_stored_as_given_and_positional(self):
        sandbox = Sandbox("JavaScript", ["a"])
        assert sandbox.language == "JavaScript" and sandbox.additional_packages == ["a"]

    def test_extra_keywords_are_accepted_and_ignored(self):
        sandbox = Sandbox(region="eu-west-1", api_key_name="KEY")
        assert set(vars(sandbox)) == {"language", "additional_packages", "result", "calls"}


@async_tests
class TestInstallFlow:
    async def test_python_without_packages_does_nothing(self, caplog):
        sandbox = Sandbox()
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert await sandbox._setup_python_channels() is None
        assert sandbox.calls == [] and caplog.records == []

    async def test_non_python_without_packages_warns(self, caplog):
        sandbox = Sandbox(language="javascript")
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            await sandbox._setup_python_channels()
        [record] = caplog.records
        assert record.levelno == logging.WARNING and record.name == LOGGER
        assert record.getMessage() == PackageInstallErrorMessage.NON_PYTHON_SKIPPED.format("javascript", "", "javascript")
        assert "only. The sandbox still executes 'javascript'" in record.getMessage()
        assert record.exc_info is None and sandbox.calls == []

    async def test_non_python_with_packages_names_the_dropped_ones(self, caplog):
        sandbox = Sandbox(language="javascript", additional_packages=["numpy", "pandas"])
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            await sandbox._setup_python_channels()
        [record] = caplog.records
        assert "only. ['numpy', 'pandas'] was NOT installed. The sandbox still executes" in record.getMessage()
        assert sandbox.calls == []

    @pytest.mark.parametrize("language", ["python", "py", "Python3"])
    async def test_install_runs_the_generated_program(self, caplog, language):
        packages = ["numpy", "pandas>=2.0"]
        sandbox = Sandbox(language=language, additional_packages=packages)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            await sandbox._setup_python_channels()
        assert sandbox.calls == [((utils.get_install_code(language, packages),), {"timeout": 300})]
        assert caplog.records == []

    async def test_direct_install_for_unsupported_language_raises_before_running(self):
        sandbox = Sandbox(language="r", additional_packages=["x"])
        with pytest.raises(ValueError):
            await sandbox._install_additional_packages()
        assert sandbox.calls == []

    async def test_packages_are_read_when_called(self):
        sandbox = Sandbox()
        sandbox.additional_packages = ["late"]
        await sandbox._install_additional_packages()
        assert len(sandbox.calls) == 1

    @pytest.mark.parametrize(
        "result, detail",
        [
            (ExecutionResult(status=ExecutionStatus.ERROR, error="pip failed", stderr="noise"), "pip failed"),
            (ExecutionResult(status=ExecutionStatus.ERROR, stderr=" trace\n"), " trace\n"),
            (ExecutionResult(status=ExecutionStatus.TIMEOUT, exit_code=1), "timeout (exit code 1)"),
        ],
    )
    async def test_failed_install_raises_with_the_detail(self, result, detail):
        sandbox = Sandbox(additional_packages=["numpy"], result=result)
        with pytest.raises(SandboxExecutionError) as info:
            await sandbox._setup_python_channels()
        assert str(info.value) == f"Failed to install additional packages ['numpy']: {detail}"
        assert info.value.stage is Stage.PACKAGE_INSTALL
        assert info.value.__cause__ is None and not info.value.transient
        assert isinstance(info.value, RuntimeError)

    async def test_channel_errors_propagate_unchanged(self):
        error = ConnectionError("down")
        sandbox = Sandbox(additional_packages=["numpy"], result=error)
        with pytest.raises(ConnectionError) as info:
            await sandbox._install_additional_packages()
        assert info.value is error

    async def test_credentials_in_package_urls_stay_out_of_messages(self, caplog):
        packages = ["numpy", "pkg @ https://user:secret@example.com/pkg.whl"]
        failed = ExecutionResult(status=ExecutionStatus.ERROR, error="pip failed")
        with pytest.raises(SandboxExecutionError) as info:
            await Sandbox(additional_packages=packages, result=failed)._install_additional_packages()
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            await Sandbox(language="javascript", additional_packages=packages)._setup_python_channels()
        shown = "['numpy', 'pkg @ https://***@example.com/pkg.whl']"
        assert str(info.value) == f"Failed to install additional packages {shown}: pip failed"
        assert f"only. {shown} was NOT installed. The sandbox" in caplog.records[0].getMessage()
        assert packages[1].endswith("user:secret@example.com/pkg.whl")

    def test_success_is_an_identity_test(self):
        sandbox = Sandbox(additional_packages=["x"])
        assert sandbox._raise_if_failed(ExecutionResult(status=ExecutionStatus.SUCCESS)) is None
