"""Package root: import graph, exports, module attributes, in-file finder, resources.

Anything that depends on the state of a freshly started interpreter (which
modules an import loads, where the finder lands on the meta path, the one-shot
attribute hook, sub-interpreters) runs in a child interpreter, since the test
process has long since imported the package.
"""

import builtins
import importlib
import importlib.machinery
import importlib.resources
import os
import subprocess
import sys
import textwrap

import pytest

import halvo_sandbox
import halvo_sandbox.base
import halvo_sandbox.computer_use
import halvo_sandbox.constants
import halvo_sandbox.errors
import halvo_sandbox.models
import halvo_sandbox.primitive_runner
import halvo_sandbox.providers

# (full name, is a package), in table order.
MODULE_TABLE = [
    ("halvo_sandbox", True),
    ("halvo_sandbox.base", False),
    ("halvo_sandbox.code_interpreter", True),
    ("halvo_sandbox.code_interpreter.base", False),
    ("halvo_sandbox.code_interpreter.bedrock", False),
    ("halvo_sandbox.code_interpreter.e2b", False),
    ("halvo_sandbox.code_interpreter.opensandbox", False),
    ("halvo_sandbox.code_interpreter.primitives", False),
    ("halvo_sandbox.computer_use", True),
    ("halvo_sandbox.constants", False),
    ("halvo_sandbox.errors", False),
    ("halvo_sandbox.models", False),
    ("halvo_sandbox.observability", False),
    ("halvo_sandbox.primitive_runner", False),
    ("halvo_sandbox.primitives", False),
    ("halvo_sandbox.providers", True),
    ("halvo_sandbox.providers.opensandbox", True),
    ("halvo_sandbox.providers.opensandbox.snapshot", False),
    ("halvo_sandbox.template", True),
    ("halvo_sandbox.template.base", False),
    ("halvo_sandbox.template.bedrock", False),
    ("halvo_sandbox.template.e2b", False),
    ("halvo_sandbox.template.models", False),
    ("halvo_sandbox.template.opensandbox", False),
    ("halvo_sandbox.utils", False),
]

# Rows whose modules are still being built: the table serves no stand-in for
# them, so the finder must not answer them yet. Each module leaves this set
# when its body lands.
NOT_YET_BUILT: set[str] = set()
BUILT_TABLE = [(name, is_package) for name, is_package in MODULE_TABLE if name not in NOT_YET_BUILT]

ROOT_ALL = [
    "BaseSandbox",
    "CommandResult",
    "CodeInterpreterError",
    "ExecutionResult",
    "ExecutionStatus",
    "SandboxExecutionError",
    "SandboxFile",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
    "WorkspaceFileWriteRequest",
    "WorkspaceFileWriteResult",
]

# The modules that this file imports in-process: the root, its three direct
# imports with constants, the two empty packages and the runner module.
CORE_MODULES = [
    ("halvo_sandbox", True),
    ("halvo_sandbox.base", False),
    ("halvo_sandbox.computer_use", True),
    ("halvo_sandbox.constants", False),
    ("halvo_sandbox.errors", False),
    ("halvo_sandbox.models", False),
    ("halvo_sandbox.primitive_runner", False),
    ("halvo_sandbox.providers", True),
]

PROVIDER_CLIENT_PACKAGES = ["e2b", "e2b_code_interpreter", "aioboto3", "opensandbox", "code_interpreter"]

ROOT_TITLE = "Halvo Sandbox — provider-agnostic sandbox lifecycle, code execution and template building."


def table_path(name: str, is_package: bool) -> str:
    return name.replace(".", "/") + ("/__init__.py" if is_package else ".py")


def run_fresh(script: str) -> subprocess.CompletedProcess:
    """Runs `script` in a new interpreter that sees the same import path as this one."""
    prelude = f"import sys\nsys.path[:] = {sys.path!r}\n"
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"child interpreter failed:\n{proc.stdout}\n{proc.stderr}"
    return proc


@pytest.fixture(scope="module")
def ext_dir() -> str:
    # The path-based finder locates the same extension file that the interpreter
    # loaded the root from; its directory is the extension directory.
    spec = importlib.machinery.PathFinder.find_spec("halvo_sandbox")
    assert spec is not None and spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    return os.path.dirname(spec.origin)


@pytest.fixture(scope="module")
def pkg_dir(ext_dir) -> str:
    return ext_dir + "/halvo_sandbox"


@pytest.fixture(scope="module")
def finder():
    # Sub-module specs name the in-file finder as their loader.
    return halvo_sandbox.base.__spec__.loader


# --- import graph and namespace of the root -------------------------------------------


def test_import_loads_only_the_core_modules_and_registers_the_finder_once():
    run_fresh(
        f"""
        meta_before = list(sys.meta_path)
        hooks_before = list(sys.path_hooks)
        import halvo_sandbox

        loaded = {{n for n in sys.modules if n == "halvo_sandbox" or n.startswith("halvo_sandbox.")}}
        assert loaded == {{
            "halvo_sandbox", "halvo_sandbox.base", "halvo_sandbox.constants",
            "halvo_sandbox.errors", "halvo_sandbox.models",
        }}, sorted(loaded)
        for client in {PROVIDER_CLIENT_PACKAGES!r}:
            assert client not in sys.modules, client
        assert "pydantic" in sys.modules
        assert "morlo_core.logging" in sys.modules

        finder = halvo_sandbox.base.__spec__.loader
        index = min(len(meta_before), 2)
        assert sys.meta_path[index] is finder, sys.meta_path
        assert [f for f in sys.meta_path if f is not finder] == meta_before, sys.meta_path
        assert sys.path_hooks[:-1] == hooks_before
        assert len(sys.path_hooks) == len(hooks_before) + 1

        # The root binds its exports, `__all__`, the standard attributes and
        # the sub-modules that its imports brought in; nothing else leaks.
        names = set(vars(halvo_sandbox))
        assert {{n for n in names if n.startswith("__")}} == {{
            "__name__", "__doc__", "__package__", "__loader__", "__spec__",
            "__file__", "__path__", "__cached__", "__builtins__", "__all__",
        }}, sorted(names)
        assert {{n for n in names if not n.startswith("__")}} == (
            set(halvo_sandbox.__all__) | {{"base", "constants", "errors", "models"}}
        ), sorted(names)
        """
    )


def test_all_is_the_exact_unsorted_list_of_fourteen_names():
    assert type(halvo_sandbox.__all__) is list
    assert halvo_sandbox.__all__ == ROOT_ALL
    assert halvo_sandbox.__all__.index("CommandResult") < halvo_sandbox.__all__.index("CodeInterpreterError")


def test_star_import_binds_exactly_the_exports_from_their_home_modules():
    namespace = {}
    exec("from halvo_sandbox import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(ROOT_ALL)

    homes = {
        "BaseSandbox": halvo_sandbox.base,
        **{n: halvo_sandbox.errors for n in ROOT_ALL if n.endswith("Error") or n == "Stage"},
        **{
            n: halvo_sandbox.models
            for n in (
                "CommandResult",
                "ExecutionResult",
                "ExecutionStatus",
                "SandboxFile",
                "WorkspaceFileWriteRequest",
                "WorkspaceFileWriteResult",
            )
        },
    }
    assert set(homes) == set(ROOT_ALL)
    for name, home in homes.items():
        assert namespace[name] is getattr(home, name), name


@pytest.mark.parametrize(
    "module_name, expected, exact",
    [
        ("halvo_sandbox", ROOT_TITLE, False),
        (
            "halvo_sandbox.computer_use",
            "Reserved for the computer-use axis (E2B Desktop etc). Empty — nothing to import yet.",
            False,
        ),
        (
            "halvo_sandbox.providers",
            "Provider-scoped helpers shared across capabilities. Import-free: each submodule needs its extra.",
            True,
        ),
    ],
)
def test_package_docstrings(module_name, expected, exact):
    doc = sys.modules[module_name].__doc__
    if exact:
        assert doc == expected
    else:
        assert doc.splitlines()[0] == expected


def test_root_docstring_names_the_distribution_and_the_e2b_backend():
    doc = halvo_sandbox.__doc__
    assert "halvo-sandbox" in doc
    assert "halvo_sandbox.code_interpreter.e2b" in doc


def test_empty_packages_bind_only_the_standard_attributes():
    run_fresh(
        """
        import halvo_sandbox.computer_use
        import halvo_sandbox.providers
        standard = {
            "__name__", "__doc__", "__package__", "__loader__", "__spec__",
            "__file__", "__path__", "__cached__", "__builtins__",
        }
        for module in (halvo_sandbox.computer_use, halvo_sandbox.providers):
            assert set(vars(module)) == standard, (module.__name__, sorted(vars(module)))
        """
    )


# --- standard module attributes ----------------------------------------------------------


@pytest.mark.parametrize("name, is_package", CORE_MODULES, ids=[n for n, _ in CORE_MODULES])
def test_standard_module_attributes(name, is_package, ext_dir):
    module = sys.modules[name]
    expected_file = ext_dir + "/" + table_path(name, is_package)

    assert module.__name__ == name
    assert module.__file__ == expected_file
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert module.__cached__ is None
    assert vars(module)["__builtins__"] is vars(builtins)

    spec = module.__spec__
    assert spec.name == name
    assert spec.origin == expected_file
    assert spec.has_location is True
    assert spec._initializing is False
    assert not isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert not isinstance(module.__loader__, importlib.machinery.SourceFileLoader)

    if is_package:
        assert module.__path__ == [os.path.dirname(expected_file)]
        assert type(module.__path__) is list
        assert spec.submodule_search_locations is module.__path__
    else:
        assert not hasattr(module, "__path__")


def test_root_spec_points_at_the_in_file_loader():
    assert halvo_sandbox.__spec__.loader is halvo_sandbox.__loader__
    assert halvo_sandbox.base.__package__ == "halvo_sandbox"
    assert halvo_sandbox.providers.__package__ == "halvo_sandbox.providers"


def test_root_file_survives_later_imports_that_set_module_attributes(ext_dir):
    importlib.import_module("halvo_sandbox.computer_use")
    importlib.import_module("halvo_sandbox.providers")
    assert halvo_sandbox.__file__ == ext_dir + "/halvo_sandbox/__init__.py"
    assert halvo_sandbox.__spec__.origin == halvo_sandbox.__file__


def test_runner_module_comes_from_the_table_not_from_the_source_file(pkg_dir, finder):
    runner = halvo_sandbox.primitive_runner
    source_file = pkg_dir + "/primitive_runner.py"
    assert os.path.isfile(source_file), "the runner resource should lie in the package directory"
    assert runner.__file__ == source_file
    assert runner.__spec__.loader is finder
    assert runner.__cached__ is None
    assert callable(runner.run_primitive)
    assert runner._RUNNER_SOURCE is None


# --- the in-file finder -------------------------------------------------------------------


def test_finder_stands_once_on_the_meta_path(finder):
    assert sum(entry is finder for entry in sys.meta_path) == 1
    assert sys.meta_path.index(finder) < sys.meta_path.index(importlib.machinery.PathFinder)


@pytest.mark.parametrize("name, is_package", MODULE_TABLE, ids=[n for n, _ in MODULE_TABLE])
def test_finder_answers_every_table_row(name, is_package, finder, ext_dir):
    if name in NOT_YET_BUILT:
        assert finder.find_spec(name, None, None) is None
        return
    spec = finder.find_spec(name, None, None)
    assert spec is not None
    assert spec.name == name
    assert spec.loader is finder
    assert spec.origin == ext_dir + "/" + table_path(name, is_package)
    assert (spec.submodule_search_locations is not None) is is_package
    assert finder.is_package(name) is is_package
    # The path and target are optional.
    assert finder.find_spec(name).name == name


@pytest.mark.parametrize(
    "name",
    ["halvo_sandbox.missing", "halvo_sandbox.base.extra", "halvo_sandboxx", "os", "e2b", ""],
)
def test_finder_ignores_names_outside_the_table(name, finder):
    assert finder.find_spec(name, None, None) is None
    assert finder.is_package(name) is None


def test_create_module_makes_an_empty_module_outside_sys_modules(finder):
    name = "halvo_sandbox.constants"
    loaded = sys.modules[name]
    module = finder.create_module(finder.find_spec(name, None, None))
    assert type(module) is type(sys)
    assert module.__name__ == name
    assert module is not loaded
    assert "DEFAULT_UPLOAD_DIR" not in vars(module)
    assert sys.modules[name] is loaded


def test_exec_module_runs_a_row_body_and_enters_it_in_sys_modules():
    run_fresh(
        """
        import importlib.util
        import halvo_sandbox
        finder = halvo_sandbox.base.__spec__.loader

        name = "halvo_sandbox.computer_use"
        assert name not in sys.modules
        module = importlib.util.module_from_spec(finder.find_spec(name, None, None))
        assert module.__doc__ is None
        assert finder.exec_module(module) is module
        assert sys.modules[name] is module
        assert module.__doc__.startswith("Reserved for the computer-use axis")
        assert module.__spec__._initializing is False

        # A module without an attached spec gets one derived from itself.
        bare = finder.create_module(finder.find_spec("halvo_sandbox.providers", None, None))
        assert bare.__spec__ is None
        finder.exec_module(bare)
        assert bare.__spec__.name == "halvo_sandbox.providers"
        assert bare.__spec__.origin == bare.__file__
        assert bare.__spec__.submodule_search_locations is bare.__path__
        assert bare.__spec__._initializing is False
        """
    )


def test_reimport_after_removal_runs_the_body_again_without_new_setup():
    run_fresh(
        """
        import halvo_sandbox as first
        finder = first.base.__spec__.loader
        meta_len, hooks_len = len(sys.meta_path), len(sys.path_hooks)

        del sys.modules["halvo_sandbox"]
        import halvo_sandbox as second

        assert second is not first
        assert sys.modules["halvo_sandbox"] is second
        assert second.__all__ == first.__all__
        assert second.BaseSandbox is first.BaseSandbox  # sub-modules stay loaded
        assert second.__file__ == first.__file__
        assert second.__spec__.loader is second.__loader__
        assert second.__spec__._initializing is False
        assert len(sys.meta_path) == meta_len and len(sys.path_hooks) == hooks_len
        assert sum(f is finder for f in sys.meta_path) == 1
        """
    )


def test_failed_package_body_removes_the_root_and_a_later_import_recovers():
    run_fresh(
        """
        hooks_before = len(sys.path_hooks)
        sys.modules["morlo_core.logging"] = None  # the logging library is missing
        try:
            import halvo_sandbox
        except ImportError as exc:
            assert "morlo_core.logging" in str(exc), exc
        else:
            raise AssertionError("the root imported without its logging library")
        assert "halvo_sandbox" not in sys.modules
        assert "halvo_sandbox.base" not in sys.modules

        del sys.modules["morlo_core.logging"]
        import halvo_sandbox
        assert halvo_sandbox.__all__[0] == "BaseSandbox"
        assert halvo_sandbox.base.BaseSandbox is halvo_sandbox.BaseSandbox
        finder = halvo_sandbox.base.__spec__.loader
        assert sum(f is finder for f in sys.meta_path) == 1
        assert len(sys.path_hooks) == hooks_before + 1
        """
    )


@pytest.mark.parametrize(
    "entry, accepted",
    [
        ("halvo_sandbox", True),
        ("halvo_sandbox/", True),
        ("halvo_sandbox/../halvo_sandbox", True),
        ("halvo_sandbox/providers", True),
        ("halvo_sandbox/computer_use", True),
        ("", False),  # the extension directory itself is no package directory
        ("halvo_sandbox/utils", False),  # a module row, not a package
        ("halvo_sandbox/no_such_package", False),
    ],
)
def test_path_hook_accepts_only_package_directories(entry, accepted, finder, ext_dir):
    path = os.path.join(ext_dir, entry) if entry else ext_dir
    if accepted:
        assert hasattr(finder.sys_path_hook(path), "find_spec")
    else:
        with pytest.raises(ImportError):
            finder.sys_path_hook(path)


def test_path_hook_makes_relative_entries_absolute(finder, pkg_dir, tmp_path):
    assert finder.sys_path_hook(os.path.relpath(pkg_dir)) is not None
    with pytest.raises(ImportError):
        finder.sys_path_hook(str(tmp_path))


# --- resources ----------------------------------------------------------------------------


def test_runner_resource_reads_the_file_in_the_package_directory(pkg_dir):
    with open(pkg_dir + "/primitive_runner.py", "rb") as handle:
        on_disk = handle.read()

    package = importlib.resources.files("halvo_sandbox")
    assert package.is_dir()
    assert package.name == "halvo_sandbox"
    assert "primitive_runner.py" in {entry.name for entry in package.iterdir()}

    runner = package.joinpath("primitive_runner.py")
    assert runner.exists() and runner.is_file() and not runner.is_dir()
    assert runner.name == "primitive_runner.py"
    assert runner.read_text(encoding="utf-8") == on_disk.decode("utf-8")
    assert runner.read_bytes() == on_disk
    with runner.open("rb") as handle:
        assert handle.read() == on_disk
    with runner.open("r", encoding="utf-8") as handle:
        assert handle.read() == on_disk.decode("utf-8")
    assert runner.parent.name == "halvo_sandbox"
    assert runner.parent.is_dir()


def test_missing_resource_does_not_exist(pkg_dir):
    missing = importlib.resources.files("halvo_sandbox").joinpath("no-such-resource.txt")
    assert not missing.exists()
    assert not missing.is_file()
    with pytest.raises(FileNotFoundError):
        missing.read_bytes()


def test_a_plain_module_reads_resources_from_its_package_directory():
    runner = importlib.resources.files("halvo_sandbox.base").joinpath("primitive_runner.py")
    assert runner.is_file()
    assert runner.read_bytes() == importlib.resources.files("halvo_sandbox").joinpath("primitive_runner.py").read_bytes()


@pytest.mark.parametrize("name", ["os", "halvo_sandbox.missing"])
def test_resource_reader_refuses_names_outside_the_table(name, finder):
    with pytest.raises(RuntimeError) as caught:
        finder.get_resource_reader(name)
    assert str(caught.value) == f"Requested resource reader for unhandled module {name}"


# --- the one-shot attribute hook ------------------------------------------------------------

# Each case starts in a fresh interpreter right after `import halvo_sandbox`,
# with the root's `__file__` spoiled behind the hook's back (a dict store is no
# attribute assignment), so that the first assignment shows the restore.
HOOK_PRELUDE = """
import types
import halvo_sandbox as root
expected_file = root.__dict__["__file__"]
root.__dict__["__file__"] = "spoiled"
other = types.ModuleType("other")
marker = object()
"""

HOOK_CASES = {
    "other-module-spec-goes-through": """
        other.__spec__ = marker
        assert other.__spec__ is marker
        assert root.__file__ == expected_file
        """,
    "root-spec-dropped-once": """
        original = root.__spec__
        root.__spec__ = marker
        assert root.__spec__ is original
        assert root.__file__ == expected_file
        root.__spec__ = marker  # the hook is gone: this one goes through
        assert root.__spec__ is marker
        """,
    "fires-only-once": """
        other.x = 1
        assert other.x == 1
        assert root.__file__ == expected_file
        root.__dict__["__file__"] = "spoiled again"
        other.y = 2
        assert root.__file__ == "spoiled again"
        """,
    "restores-before-assigning": """
        root.__file__ = "chosen by the caller"
        assert root.__file__ == "chosen by the caller"
        """,
    "failing-assignment-reports-its-error": """
        try:
            other.__dict__ = {}
        except AttributeError:
            pass
        else:
            raise AssertionError("a read-only attribute was assigned")
        assert root.__file__ == expected_file
        other.z = 3
        assert other.z == 3
        """,
}


@pytest.mark.parametrize("case", list(HOOK_CASES))
def test_one_shot_attribute_hook(case):
    run_fresh(HOOK_PRELUDE + textwrap.dedent(HOOK_CASES[case]))


def test_running_the_execution_slot_again_does_not_stack_the_hook():
    # Re-running the root's slot while the hook is still pending must not make
    # the hook remember itself (that would recurse on the next assignment).
    run_fresh(
        """
        import _imp
        import types
        import halvo_sandbox as root
        expected_file = root.__file__
        for _ in range(2):
            try:
                _imp.exec_dynamic(root)
            except Exception as exc:  # refusing a second run is acceptable too
                print("second run refused:", type(exc).__name__, exc)

        other = types.ModuleType("other")
        other.x = 1
        marker = object()
        other.__spec__ = marker
        assert other.x == 1 and other.__spec__ is marker
        root.__spec__ = marker
        assert root.__spec__ is marker
        assert root.__file__ == expected_file
        assert root.__all__[0] == "BaseSandbox"
        """
    )


# --- sub-interpreters -------------------------------------------------------------------------


def test_sub_interpreters_refuse_the_package_with_import_error():
    # Process-wide state (the set-up flag, the module type's attribute hook)
    # cannot be shared between interpreters, so every sub-interpreter must be
    # refused, before and after the main interpreter has loaded the package.
    run_fresh(
        """
        import _interpreters

        def import_in_sub_interpreter(config):
            interp = _interpreters.create(config)
            try:
                return _interpreters.exec(interp, f"import sys\\nsys.path[:] = {sys.path!r}\\nimport halvo_sandbox")
            finally:
                _interpreters.destroy(interp)

        def assert_refused(config, when):
            failure = import_in_sub_interpreter(config)
            assert failure is not None, f"{config} sub-interpreter imported the package ({when})"
            assert failure.type.__name__ == "ImportError", (config, when, failure.formatted)
            assert "interpreter" in failure.msg.lower(), (config, when, failure.msg)

        for config in ("isolated", "legacy"):
            assert_refused(config, "before the main interpreter")

        import halvo_sandbox
        assert halvo_sandbox.__all__[0] == "BaseSandbox"

        for config in ("isolated", "legacy"):
            assert_refused(config, "after the main interpreter")

        # The refusals left the main interpreter's package intact.
        import halvo_sandbox.computer_use
        assert halvo_sandbox.computer_use.__package__ == "halvo_sandbox.computer_use"
        """
    )
