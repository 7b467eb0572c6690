"""Package-install code: which languages get it, what it says, and what it does when run.

The generated source is run for real by a fresh interpreter, with `pip` replaced
by a recording stub placed first on that interpreter's path, so nothing is ever
installed into the test environment.
"""

import ast
import json
import os
import pathlib
import string
import subprocess
import sys
import textwrap

import pytest

from halvo_sandbox import utils
from halvo_sandbox.constants import PackageInstallErrorMessage
from halvo_sandbox.utils import get_install_code, supports_automatic_install


@pytest.mark.parametrize(
    "language, supported",
    [("python", True), ("PYTHON", True), ("Python3", True), ("python3.9", True), ("py", True), ("PY", True),
     ("javascript", False), ("", False), (" python", False), ("pyth", False)],
)
def test_supports_automatic_install(language, supported):
    assert supports_automatic_install(language) is supported


def test_unsupported_language_names_the_language_as_given():
    with pytest.raises(ValueError) as caught:
        get_install_code("R", ["dplyr"])
    assert str(caught.value) == PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format("R", "R")


def packages_in(script):
    """The list the script binds to `packages`, read without running it."""
    for node in ast.parse(script).body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["packages"]:
            return ast.literal_eval(node.value)
    raise AssertionError("no packages assignment")


def test_script_carries_the_packages_and_the_pip_message_as_literals():
    fields = [f for _, f, _, _ in string.Formatter().parse(utils._INSTALL_SCRIPT) if f is not None]
    assert fields == ["packages", "pip_unavailable"]
    script = get_install_code("python3", ["numpy", "pandas>=2.0"])
    assert "packages = ['numpy', 'pandas>=2.0']" in script
    assert repr(PackageInstallErrorMessage.PIP_UNAVAILABLE) in script
    odd = ["we'ird", 'dou"ble', "back\\slash"]
    assert packages_in(get_install_code("py", odd)) == odd


@pytest.mark.parametrize("entry", ["-r", "--index-url=https://user:hunter2@evil.example/simple", "-e./pkg"])
def test_entries_that_pip_would_read_as_options_are_refused(entry):
    with pytest.raises(ValueError) as caught:
        get_install_code("python", ["numpy", entry])
    message = str(caught.value)
    assert "begins with '-'" in message and "hunter2" not in message
    assert entry.split("//")[0] in message


@pytest.mark.parametrize("entry", [42, b"-i", None])
def test_entries_that_are_not_text_are_refused(entry):
    with pytest.raises(TypeError, match="must be strings"):
        get_install_code("python", [entry])


@pytest.mark.parametrize(
    "packages, shown",
    [
        ([], "[]"),
        (["numpy", "pandas>=2.0"], "['numpy', 'pandas>=2.0']"),
        (["https://user:secret@host/simple/x.whl"], "['https://***@host/simple/x.whl']"),
        (["git+https://token@github.com/o/r.git@v1"], "['git+https://***@github.com/o/r.git@v1']"),
        (["pkg @ https://u:p@h/x.whl ; python_version>'3'"], "[\"pkg @ https://***@h/x.whl ; python_version>'3'\"]"),
        (["https://u:p@ss@host"], "['https://***@host']"),
        (["https://host/a@b", "pkg @ file:///tmp/x.whl"], "['https://host/a@b', 'pkg @ file:///tmp/x.whl']"),
        (["a https://u:p@h1/ b http://v:q@h2?x=1"], "['a https://***@h1/ b http://***@h2?x=1']"),
        (["https://\udcff:p\u00e9@h\u00e9/x", 7], "['https://***@h\u00e9/x', 7]"),
    ],
)
def test_package_lists_shown_in_messages_hide_credentials(packages, shown):
    before = list(packages)
    assert utils._redact_package_list(packages) == shown
    assert packages == before


# ---- running the generated source -----------------------------------------------------------

PIP_STUB = textwrap.dedent(
    """
    import json, os, pathlib, site, sys

    args = sys.argv[1:]
    with open(os.environ["STUB_LOG"], "a") as log:
        log.write(json.dumps(args) + "\\n")
    step = json.loads(os.environ["STUB_SCENARIO"]).get(args[0], {})
    sys.stdout.write(step.get("stdout", ""))
    sys.stderr.write(step.get("stderr", ""))
    user_site = pathlib.Path(site.getusersitepackages())
    for root, names in ((pathlib.Path(os.environ["STUB_SITE"]), step.get("install", [])),
                        (user_site, step.get("user_install", []))):
        for name in names:
            info = root / f"{name}-1.0.dist-info"
            info.mkdir(parents=True)
            (info / "METADATA").write_text(f"Metadata-Version: 2.1\\nName: {name}\\nVersion: 1.0\\n")
    if "pth" in step:
        (user_site / "extra.pth").write_text(step["pth"] + "\\n")
    sys.exit(step.get("returncode", 0))
    """
)

# The kernel: runs the source as a code channel would, then reports.
KERNEL = textwrap.dedent(
    """
    import json, site, sys

    site.ENABLE_USER_SITE = True  # as in a kernel outside a virtual environment
    namespace = {"__name__": "__main__"}
    try:
        exec(compile(open(sys.argv[1]).read(), "<install>", "exec"), namespace)
        outcome = {"error": None}
    except RuntimeError as exc:
        outcome = {"error": str(exc)}
    outcome.update(path=sys.path, user_site=site.getusersitepackages(), executable=sys.executable)
    print(json.dumps(outcome))
    """
)


@pytest.fixture
def run_install(tmp_path):
    stub = tmp_path / "stub"
    (stub / "pip").mkdir(parents=True)
    (stub / "pip" / "__init__.py").write_text("")
    (stub / "pip" / "__main__.py").write_text(PIP_STUB)
    site_dir = tmp_path / "site"
    site_dir.mkdir()
    (tmp_path / "kernel.py").write_text(KERNEL)
    log = tmp_path / "pip.log"

    def run(packages, scenario):
        (tmp_path / "install.py").write_text(get_install_code("python", packages))
        env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
        env.update(PYTHONPATH=f"{stub}{os.pathsep}{site_dir}", PYTHONUSERBASE=str(tmp_path / "userbase"),
                   PYTHONDONTWRITEBYTECODE="1", STUB_LOG=str(log), STUB_SITE=str(site_dir),
                   STUB_SCENARIO=json.dumps(scenario))
        done = subprocess.run([sys.executable, "kernel.py", "install.py"], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert len(lines) == 1, done.stdout  # the source itself prints nothing
        calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        return json.loads(lines[0]), calls

    return run


def test_installs_in_order_and_verifies_named_packages(run_install, tmp_path):
    packages = ["demo-pkg>=1.0", "extra[socks]", "marked; python_version>'3'", "https://user:pw@host/x.whl",
                "./local/dir", " spaced", "user_pkg"]
    (tmp_path / "pth-target").mkdir()  # a .pth line counts only for a directory that exists
    scenario = {"install": {"install": ["demo_pkg", "extra", "marked"], "user_install": ["user_pkg"],
                            "pth": str(tmp_path / "pth-target")}}
    outcome, calls = run_install(packages, scenario)
    assert outcome["error"] is None
    assert calls == [["--version"], ["install", *packages]]
    # The user directory did not exist when the kernel started: it is added
    # afterwards, with the .pth files pip wrote there.
    assert outcome["user_site"] in outcome["path"]
    assert str(tmp_path / "pth-target") in outcome["path"]


def test_missing_pip_is_reported_with_the_interpreter(run_install):
    outcome, calls = run_install(["numpy"], {"--version": {"returncode": 1}})
    assert outcome["error"] == PackageInstallErrorMessage.PIP_UNAVAILABLE.format(outcome["executable"])
    assert calls == [["--version"]]


@pytest.mark.parametrize(
    "failure, error",
    [
        ({"stderr": "x" * 3000 + "TAIL  \n", "stdout": "ignored"}, ("x" * 3000 + "TAIL")[-2000:]),
        ({"stderr": "", "stdout": "  from stdout \n"}, "from stdout"),
    ],
)
def test_failed_pip_run_reports_the_tail_of_its_output(run_install, failure, error):
    outcome, calls = run_install(["numpy"], {"install": {"returncode": 1, **failure}})
    assert outcome["error"] == error
    assert len(calls) == 2


def test_package_pip_did_not_install_is_named(run_install):
    outcome, _ = run_install(["present", "ghost==1.0", "also-ghost"], {"install": {"install": ["present"]}})
    assert outcome["error"] == (
        f"pip reported success but ['ghost', 'also-ghost'] is not installed for {outcome['executable']}"
    )
