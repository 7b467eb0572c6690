"""The E2B template builder: usability, the recipe, the build and the shared default alias."""

import asyncio
import collections
import datetime
import importlib
import inspect
import json
import logging
import sys
import warnings

import pytest
from e2b import BuildException, NotFoundException, ReadyCmd
from e2b.template.main import Step
from opentelemetry import trace

import halvo_sandbox.template.e2b as e2b_module
from halvo_sandbox.constants import DEFAULT_SANDBOX_IMAGE, E2BConfig
from halvo_sandbox.template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from halvo_sandbox.template.e2b import E2BTemplateBuilder

pytest_plugins = ["e2b_fixtures"]

LOGGER = "halvo_sandbox.template.e2b"
ALIAS = "my-template"
IMAGE = "registry.example.com/team/image:1.0"
START = "sudo /root/.jupyter/start-up.sh"
PORT_WAIT = ReadyCmd("ss -tuln | grep :49999")
HINT = "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'halvo-sandbox[e2b]'"
S = TemplateBuildStatus

PASSWORD = "PW-s3cr3t-basic"
AWS_SECRET = "AWS-s3cr3t-key"
GCP_KEY = "GCP-s3cr3t-private-key"
GCP_ACCOUNT = {"type": "service_account", "project_id": "proj", "private_key": GCP_KEY}
SECRETS = (PASSWORD, AWS_SECRET, GCP_KEY)


def basic():
    return BasicAuth(username="robot", password=PASSWORD)


def aws():
    return AwsAuth(access_key_id="AKIAEXAMPLE", secret_access_key=AWS_SECRET, region="eu-west-1")


def gcp(value=None):
    return GcpAuth(service_account_json=json.dumps(GCP_ACCOUNT) if value is None else value)


@pytest.fixture
def e2b(e2b_doubles):
    return e2b_doubles


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def of(level=None):
        return [
            r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)
        ]

    return of


def steps(e2b):
    """The recipe of the last build the template service accepted."""
    return list(e2b.builds[-1].steps)


def recipe_calls(e2b):
    return [c for c in e2b.calls if c.op.startswith(("Template.from_", "TemplateBuilder.", "wait_for_port"))]


# ---- module ----------------------------------------------------------------------------


@pytest.mark.parametrize("missing", ["e2b", "e2b.template.main"])
def test_import_without_the_client_package_names_the_extra(monkeypatch, missing):
    monkeypatch.delitem(sys.modules, "halvo_sandbox.template.e2b")
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError) as caught:
        importlib.import_module("halvo_sandbox.template.e2b")
    assert str(caught.value) == HINT
    assert isinstance(caught.value.__cause__, ModuleNotFoundError)
    assert "halvo_sandbox.template.e2b" not in sys.modules


def test_import_error_other_than_a_missing_package_propagates(monkeypatch):
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("client package is broken")

    monkeypatch.delitem(sys.modules, "halvo_sandbox.template.e2b")
    monkeypatch.setitem(sys.modules, "e2b", Broken())
    with pytest.raises(RuntimeError, match="client package is broken"):
        importlib.import_module("halvo_sandbox.template.e2b")


def test_importing_the_template_package_loads_no_client_package():
    import subprocess

    code = (
        "import sys; sys.modules['e2b'] = None\n"
        "import halvo_sandbox.template\n"
        "assert 'halvo_sandbox.template.e2b' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_module_constants_and_logger():
    assert e2b_module._DEFAULT_CI_START_CMD == START
    assert e2b_module._DEFAULT_CI_PORT == 49999 and type(e2b_module._DEFAULT_CI_PORT) is int
    assert e2b_module.logger.name == LOGGER


# ---- construction and options ------------------------------------------------------------


def test_constructor_takes_keywords_only_and_keeps_two_fields():
    with pytest.raises(TypeError):
        E2BTemplateBuilder("key")
    builder = E2BTemplateBuilder(api_key="k", domain="d")
    assert vars(builder) == {"_api_key": "k", "_domain": "d"}


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, {}),
        ({"api_key": ""}, {"api_key": ""}),
        ({"domain": "e2b.example"}, {"domain": "e2b.example"}),
        ({"domain": "e2b.example", "api_key": "k"}, {"api_key": "k", "domain": "e2b.example"}),
    ],
)
def test_api_opts_holds_only_the_options_that_are_set(options, expected):
    builder = E2BTemplateBuilder(**options)
    opts = builder._api_opts()
    assert opts == expected and list(opts) == list(expected)
    assert builder._api_opts() is not opts


def test_provider_and_build_support_are_fixed():
    builder = E2BTemplateBuilder()
    assert inspect.signature(E2BTemplateBuilder.provider.fget).return_annotation is SandboxProvider
    assert inspect.signature(E2BTemplateBuilder.supports_build.fget).return_annotation is bool
    assert builder.provider is SandboxProvider.E2B and builder.provider == "e2b"
    assert builder.supports_build is True
    with pytest.raises(AttributeError):
        builder.supports_build = False


# ---- usability -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "script, usable, tag_lookups, warning",
    [
        ({}, False, 0, None),
        ({"tags": []}, False, 1, None),
        ({"tags": ["v1"]}, True, 1, None),
        ({"exists": True, "get_tags": None}, False, 1, None),
        ({"exists": 1, "get_tags": ("v1",)}, True, 1, None),
        (
            {"exists": BuildException("service down")},
            False,
            0,
            f"E2B template exists check failed for {ALIAS!r}: service down",
        ),
        (
            {"tags": [], "get_tags": NotFoundException("gone")},
            False,
            1,
            f"E2B template tag check failed for {ALIAS!r}: gone",
        ),
    ],
    ids=["missing", "no-tags", "tagged", "tags-none", "truthy-answers", "exists-fails", "tags-fail"],
)
def test_is_usable(e2b, records, script, usable, tag_lookups, warning):
    if "tags" in script:
        e2b.add_alias(ALIAS, script["tags"])
    for op in ("exists", "get_tags"):
        if op in script:
            outcome = script[op]
            if isinstance(outcome, BaseException):
                e2b.fail(f"Template.{op}", outcome)
            else:
                e2b.returns(f"Template.{op}", outcome)
    assert E2BTemplateBuilder().is_usable(ALIAS) is usable
    assert len(e2b.calls_of("Template.get_tags")) == tag_lookups
    assert records(logging.WARNING) == ([warning] if warning else [])


def test_usability_checks_pass_the_options_that_are_set(e2b):
    e2b.add_alias(ALIAS)
    assert E2BTemplateBuilder(api_key="k", domain="d").is_usable(ALIAS)
    for op in ("Template.exists", "Template.get_tags"):
        (call,) = e2b.calls_of(op)
        assert call.args == (ALIAS,) and call.kwargs == {"api_key": "k", "domain": "d"}


def test_usability_check_without_options_passes_only_the_alias(e2b):
    e2b.add_alias(ALIAS)
    E2BTemplateBuilder().is_usable(ALIAS)
    assert [(c.args, c.kwargs) for c in e2b.calls_of("Template.exists")] == [((ALIAS,), {})]


@pytest.mark.parametrize("op", ["Template.exists", "Template.get_tags"])
def test_usability_check_lets_a_keyboard_interrupt_through(e2b, records, op):
    e2b.add_alias(ALIAS)
    e2b.fail(op, KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        E2BTemplateBuilder().is_usable(ALIAS)
    assert records() == []


# ---- the recipe --------------------------------------------------------------------------

RECIPES = [
    (
        "image-defaults",
        {"image": IMAGE},
        [Step("from_image", (IMAGE,)), Step("set_start_cmd", (START, PORT_WAIT))],
        [f"Creating E2B template from image registry: {IMAGE}", f"Setting E2B start command: {START}"],
    ),
    (
        "image-own-start",
        {"image": IMAGE, "start_cmd": "python -m server"},
        [Step("from_image", (IMAGE,)), Step("set_start_cmd", ("python -m server", PORT_WAIT))],
        [f"Creating E2B template from image registry: {IMAGE}", "Setting E2B start command: python -m server"],
    ),
    (
        "image-own-ready",
        {"image": IMAGE, "ready_cmd": "curl -sf localhost:8080"},
        [Step("from_image", (IMAGE,)), Step("set_start_cmd", (START, "curl -sf localhost:8080"))],
        [f"Creating E2B template from image registry: {IMAGE}", f"Setting E2B start command: {START}"],
    ),
    (
        "image-wins-over-dockerfile",
        {"image": IMAGE, "dockerfile": "FROM scratch", "base_template": "base"},
        [Step("from_image", (IMAGE,)), Step("set_start_cmd", (START, PORT_WAIT))],
        [f"Creating E2B template from image registry: {IMAGE}", f"Setting E2B start command: {START}"],
    ),
    (
        "dockerfile-keeps-its-start",
        {"dockerfile": "FROM python:3.12", "ready_cmd": "true"},
        [Step("from_dockerfile", ("FROM python:3.12",))],
        ["Creating E2B template from Dockerfile: FROM python:3.12"],
    ),
    (
        "empty-image-falls-back",
        {"image": "", "dockerfile": "./Dockerfile", "start_cmd": "run.sh"},
        [Step("from_dockerfile", ("./Dockerfile",)), Step("set_start_cmd", ("run.sh", PORT_WAIT))],
        ["Creating E2B template from Dockerfile: ./Dockerfile", "Setting E2B start command: run.sh"],
    ),
    (
        "base-template",
        {"base_template": "code-interpreter-v1", "start_cmd": "run.sh", "ready_cmd": "true"},
        [Step("from_template", ("code-interpreter-v1",)), Step("set_start_cmd", ("run.sh", "true"))],
        ["Creating E2B template from base: code-interpreter-v1", "Setting E2B start command: run.sh"],
    ),
    (
        "plain-packages",
        {"base_template": "b", "packages": ["numpy", "pandas==2.2.1", "my-pkg.extra"]},
        [Step("from_template", ("b",)), Step("run_cmd", ("pip install -q numpy pandas==2.2.1 my-pkg.extra",))],
        ["Creating E2B template from base: b", "Baking packages into template: numpy pandas==2.2.1 my-pkg.extra"],
    ),
    (
        "quoted-packages",
        {"base_template": "b", "packages": ["numpy>=1.26", "a b", "", "it's", "x;rm -rf /"]},
        [
            Step("from_template", ("b",)),
            Step("run_cmd", ("pip install -q 'numpy>=1.26' 'a b' '' 'it'\"'\"'s' 'x;rm -rf /'",)),
        ],
        [
            "Creating E2B template from base: b",
            "Baking packages into template: 'numpy>=1.26' 'a b' '' 'it'\"'\"'s' 'x;rm -rf /'",
        ],
    ),
    (
        "package-url-login-masked-in-log",
        {"base_template": "b", "packages": ["git+https://ghp_tok3n@github.com/org/repo.git", "https://u:pw@x.example/p.whl"]},
        [
            Step("from_template", ("b",)),
            Step("run_cmd", ("pip install -q git+https://ghp_tok3n@github.com/org/repo.git https://u:pw@x.example/p.whl",)),
        ],
        [
            "Creating E2B template from base: b",
            "Baking packages into template: git+https://***@github.com/org/repo.git https://***@x.example/p.whl",
        ],
    ),
    (
        # A quote is allowed unencoded in a URL login; shell quoting rewrites it,
        # and the mask still covers the whole login.
        "package-url-login-with-a-quote-masked-in-log",
        {"base_template": "b", "packages": ["https://robot:p'w@registry.example/p.whl", "pkg @ https://u:t@h.example"]},
        [
            Step("from_template", ("b",)),
            Step("run_cmd", ("pip install -q 'https://robot:p'\"'\"'w@registry.example/p.whl' 'pkg @ https://u:t@h.example'",)),
        ],
        [
            "Creating E2B template from base: b",
            "Baking packages into template: 'https://***@registry.example/p.whl' 'pkg @ https://***@h.example'",
        ],
    ),
    (
        "package-url-without-login",
        {"base_template": "b", "packages": ["https://x.example/a@b.whl", "file:///tmp/p.whl"]},
        [Step("from_template", ("b",)), Step("run_cmd", ("pip install -q https://x.example/a@b.whl file:///tmp/p.whl",))],
        ["Creating E2B template from base: b", "Baking packages into template: https://x.example/a@b.whl file:///tmp/p.whl"],
    ),
    (
        "no-packages",
        {"base_template": "b", "packages": []},
        [Step("from_template", ("b",))],
        ["Creating E2B template from base: b"],
    ),
    (
        "packages-before-start",
        {"image": IMAGE, "packages": ["httpx"]},
        [Step("from_image", (IMAGE,)), Step("run_cmd", ("pip install -q httpx",)), Step("set_start_cmd", (START, PORT_WAIT))],
        [
            f"Creating E2B template from image registry: {IMAGE}",
            "Baking packages into template: httpx",
            f"Setting E2B start command: {START}",
        ],
    ),
]


@pytest.mark.parametrize("fields, expected_steps, expected_info", [r[1:] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_recipe(e2b, records, fields, expected_steps, expected_info):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        result = E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, **fields))
    assert result.status is S.SUCCESS
    assert steps(e2b) == expected_steps
    assert records(logging.INFO) == expected_info + [f"E2B template built: {ALIAS}"]
    waits = e2b.calls_of("wait_for_port")
    assert [(c.args, c.kwargs) for c in waits] == [((49999,), {})] * (PORT_WAIT in expected_steps[-1].args)


REGISTRY_LOGINS = [
    ("public", None, Step("from_image", (IMAGE,))),
    ("basic", basic, Step("from_image", (IMAGE,), {"username": "robot", "password": PASSWORD})),
    (
        "aws",
        aws,
        Step(
            "from_aws_registry",
            (IMAGE,),
            {"access_key_id": "AKIAEXAMPLE", "secret_access_key": AWS_SECRET, "region": "eu-west-1"},
        ),
    ),
    ("gcp", gcp, Step("from_gcp_registry", (IMAGE,), {"service_account_json": GCP_ACCOUNT})),
]


@pytest.mark.parametrize("auth, first_step", [r[1:] for r in REGISTRY_LOGINS], ids=[r[0] for r in REGISTRY_LOGINS])
def test_registry_login_reaches_the_template_service(e2b, auth, first_step):
    spec = TemplateSpec(template_id=ALIAS, image=IMAGE, registry_auth=auth() if auth else None)
    assert E2BTemplateBuilder().build(spec).status is S.SUCCESS
    assert steps(e2b)[0] == first_step


def test_gcp_login_from_a_key_file_is_parsed(e2b, tmp_path):
    key_file = tmp_path / "key.json"
    key_file.write_text(json.dumps(GCP_ACCOUNT), encoding="utf-8")
    spec = TemplateSpec(template_id=ALIAS, image=IMAGE, registry_auth=gcp(str(key_file)))
    assert E2BTemplateBuilder().build(spec).status is S.SUCCESS
    login = steps(e2b)[0]
    assert login.kwargs == {"service_account_json": GCP_ACCOUNT} and type(login.kwargs["service_account_json"]) is dict


@pytest.mark.parametrize(
    "value, problem",
    [
        ("/no/such/key.json", "Expecting value: line 1 column 1 (char 0)"),
        ('{"private_key": "' + GCP_KEY + '"', "Expecting ',' delimiter"),
        ('["' + GCP_KEY + '"]', "got list"),
    ],
    ids=["missing-file", "broken-json", "not-an-object"],
)
def test_gcp_login_that_is_no_json_object_fails_without_showing_it(e2b, records, value, problem):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE, registry_auth=gcp(value)))
    assert result.status is S.FAILED
    assert result.detail.startswith(
        "template creation failed: GCP service account credentials are not a JSON object "
        "(nor the path of a file holding one): " + problem
    )
    assert GCP_KEY not in result.detail and all(GCP_KEY not in m for m in records())
    assert e2b.calls_of("Template.from_gcp_registry") == [] and e2b.builds == []


def test_parse_failure_of_a_gcp_login_keeps_no_copy_of_it():
    with pytest.raises(ValueError) as caught:
        E2BTemplateBuilder()._from_registry(IMAGE, gcp('{"private_key": "' + GCP_KEY + '"'))
    assert caught.value.__cause__ is None and caught.value.__context__ is None


@pytest.mark.parametrize(
    "auth, name",
    # A built-in type's C name carries its module ("datetime.date"); the
    # message names the class as Python does.
    [("user:password", "str"), (datetime.date(2024, 1, 1), "date"), (collections.OrderedDict(), "OrderedDict")],
    ids=["str", "date", "ordered-dict"],
)
def test_unsupported_registry_login_fails_after_the_image_line(e2b, records, auth, name):
    spec = TemplateSpec(template_id=ALIAS, image=IMAGE)
    spec.registry_auth = auth  # assignments are not validated
    result = E2BTemplateBuilder().build(spec)
    assert (result.status, result.detail) == (S.FAILED, f"template creation failed: Unsupported registry auth: {name}")
    assert records(logging.INFO) == [f"Creating E2B template from image registry: {IMAGE}"]
    assert recipe_calls(e2b) == []


@pytest.mark.parametrize(
    "packages, position",
    [
        (["--index-url=https://user:tok3n@pypi.example/simple"], 0),
        (["numpy", "-r", "/etc/requirements.txt"], 1),
        (["numpy", "pandas", "-e."], 2),
    ],
)
def test_option_like_packages_are_refused_before_the_recipe(e2b, records, packages, position):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE, packages=packages))
    assert result.status is S.FAILED and result.template_ref is None
    assert result.detail == (
        f"template creation failed: packages[{position}] starts with '-': pip options are not accepted as package names"
    )
    assert recipe_calls(e2b) == [] and e2b.calls_of("Template.build") == []
    assert records(logging.INFO) == [] and "tok3n" not in " ".join(records())


def test_image_recipe_reads_no_deprecated_field(e2b):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    with pytest.warns(DeprecationWarning, match="dockerfile is deprecated"):
        E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, dockerfile="FROM scratch"))


# ---- the build ---------------------------------------------------------------------------

NO_SOURCE = "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')"

FAILURES = [
    ("no-source", {}, None, f"template creation failed: {NO_SOURCE}", "creation", NO_SOURCE),
    (
        "recipe-step",
        {"image": IMAGE},
        ("Template.from_image", BuildException("image not found")),
        "template creation failed: image not found",
        "creation",
        "image not found",
    ),
    (
        "readiness-check",
        {"image": IMAGE},
        ("wait_for_port", ValueError("bad port")),
        "template creation failed: bad port",
        "creation",
        "bad port",
    ),
    (
        "service",
        {"image": IMAGE},
        ("Template.build", BuildException("step 2 exited with 1")),
        "build failed: step 2 exited with 1",
        "build",
        "step 2 exited with 1",
    ),
    (
        "build-logger",
        {"image": IMAGE},
        ("default_build_logger", OSError("no log sink")),
        "build failed: no log sink",
        "build",
        "no log sink",
    ),
]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # a spec without a source reads the deprecated ones
@pytest.mark.parametrize(
    "fields, failure, detail, step, text", [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES]
)
def test_failed_build(e2b, records, fields, failure, detail, step, text):
    if failure:
        e2b.fail(*failure)
    result = E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, **fields))
    assert result == TemplateBuildResult(status=S.FAILED, template_ref=None, detail=detail)
    assert records(logging.WARNING) == [f"E2B template {step} failed for {ALIAS!r}: {text}"]
    assert f"E2B template built: {ALIAS}" not in records()
    assert e2b.builds == []
    if not fields:
        assert e2b.calls == []


def test_successful_build(e2b):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    assert result == TemplateBuildResult(status=S.SUCCESS, template_ref=TemplateRef(provider="e2b", value=ALIAS))
    assert E2BTemplateBuilder().is_usable(ALIAS)


@pytest.mark.parametrize(
    "options, passed",
    [({}, {}), ({"api_key": "k", "domain": "d"}, {"api_key": "k", "domain": "d"}), ({"api_key": ""}, {"api_key": ""})],
)
def test_build_submission_keywords(e2b, options, passed):
    builder = E2BTemplateBuilder(**options)
    builder.build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    builder.build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    first, second = e2b.calls_of("Template.build")
    assert list(first.kwargs) == ["alias", "on_build_logs", *passed]
    assert first.kwargs["alias"] == ALIAS and {k: first.kwargs[k] for k in passed} == passed
    assert first.args == (e2b_definition(e2b, 0),)
    assert first.kwargs["on_build_logs"] is not second.kwargs["on_build_logs"]
    assert e2b.build_logs  # the callback is the one E2B streams its log into


def e2b_definition(e2b, index):
    """The definition object handed to the template service in its build number `index`."""
    call = e2b.calls_of("Template.build")[index]
    assert list(call.args[0].steps) == list(e2b.builds[index].steps)
    return call.args[0]


def test_build_lets_a_keyboard_interrupt_through(e2b, records):
    e2b.fail("Template.build", KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    assert records(logging.WARNING) == []


def test_build_span(e2b, spans):
    E2BTemplateBuilder().build(TemplateSpec(template_id=ALIAS, image=IMAGE))
    (span,) = spans.get_finished_spans()
    assert span.name == "halvo_sandbox.template.build"
    assert dict(span.attributes) == {"halvo_sandbox.backend": "e2b", "halvo_sandbox.template_id": ALIAS}


def test_build_span_nests_under_the_caller_across_a_worker_thread(e2b, spans):
    async def create():
        with trace.get_tracer("test").start_as_current_span("caller"):
            return await asyncio.to_thread(E2BTemplateBuilder().ensure_default)

    assert asyncio.run(create()) == "halvosandbox-base"
    build, caller = spans.get_finished_spans()
    assert build.name == "halvo_sandbox.template.build" and build.parent.span_id == caller.context.span_id


def test_build_keeps_its_name_and_docstring():
    assert E2BTemplateBuilder.build.__name__ == "build"
    assert E2BTemplateBuilder.build.__qualname__ == "E2BTemplateBuilder.build"
    assert E2BTemplateBuilder.build.__doc__.startswith("Build the template ``spec`` describes")


def test_build_shows_the_signature_of_the_operation():
    assert list(inspect.signature(E2BTemplateBuilder.build).parameters) == ["self", "spec"]


@pytest.mark.parametrize("auth", [basic, aws, gcp], ids=["basic", "aws", "gcp"])
@pytest.mark.parametrize("build_fails", [False, True], ids=["built", "build-failed"])
def test_secrets_stay_out_of_logs_spans_and_results(e2b, caplog, spans, auth, build_fails):
    caplog.set_level(logging.DEBUG)
    if build_fails:
        e2b.fail("Template.build", BuildException("registry login refused"))
    spec = TemplateSpec(template_id=ALIAS, image=IMAGE, registry_auth=auth(), packages=["numpy"])
    result = E2BTemplateBuilder(api_key="e2b-key").ensure(spec)
    assert result.status is (S.FAILED if build_fails else S.SUCCESS)
    shown = [caplog.text, repr(result), result.model_dump_json(), repr(spec), spec.model_dump_json()]
    shown += [f"{dict(s.attributes)} {[e.attributes for e in s.events]}" for s in spans.get_finished_spans()]
    for secret in SECRETS:
        assert all(secret not in text for text in shown)


# ---- the shared default alias --------------------------------------------------------------


def test_default_alias_already_usable_is_returned_without_building(e2b, caplog):
    caplog.set_level(logging.DEBUG)
    e2b.add_alias("halvosandbox-base")
    assert E2BTemplateBuilder().ensure_default() == "halvosandbox-base"
    assert e2b.calls_of("Template.build") == []
    assert caplog.records == []


def test_default_alias_is_built_from_the_default_image_on_first_use(e2b):
    assert E2BTemplateBuilder(api_key="k", domain="d").ensure_default() == "halvosandbox-base"
    (build,) = e2b.builds
    assert build.alias == "halvosandbox-base"
    assert list(build.steps) == [Step("from_image", (DEFAULT_SANDBOX_IMAGE,)), Step("set_start_cmd", (START, PORT_WAIT))]
    for op in ("Template.exists", "Template.build"):
        assert all(c.kwargs["api_key"] == "k" and c.kwargs["domain"] == "d" for c in e2b.calls_of(op))


def test_default_alias_finished_by_a_concurrent_build_is_used(e2b, records):
    def lose_the_race(*args, **kwargs):
        e2b.add_alias("halvosandbox-base")
        raise BuildException("alias is being built")

    e2b.answer("Template.build", lose_the_race)
    assert E2BTemplateBuilder().ensure_default() == "halvosandbox-base"
    assert not any(m.startswith("Could not ensure") for m in records())


FALLBACK = "; falling back to E2B's default template"


@pytest.mark.parametrize(
    "outcome, warning",
    [
        (
            TemplateBuildResult(status=S.FAILED, detail="build failed: quota exceeded"),
            "Could not ensure default E2B template 'halvosandbox-base' (failed: build failed: quota exceeded)" + FALLBACK,
        ),
        (
            TemplateBuildResult(status=S.SUCCESS),
            "Could not ensure default E2B template 'halvosandbox-base' (success: )" + FALLBACK,
        ),
        (
            TemplateBuildResult(status=S.UNSUPPORTED, detail="no templates here"),
            "Could not ensure default E2B template 'halvosandbox-base' (unsupported: no templates here)" + FALLBACK,
        ),
    ],
    ids=["failed", "success-without-reference", "unsupported"],
)
def test_default_alias_that_cannot_be_ensured_gives_none(monkeypatch, records, outcome, warning):
    builder = E2BTemplateBuilder()
    specs = []
    monkeypatch.setattr(builder, "ensure", lambda spec: specs.append(spec) or outcome)
    assert builder.ensure_default() is None
    assert records(logging.WARNING) == [warning]
    (spec,) = specs
    assert (spec.template_id, spec.image, spec.registry_auth, spec.packages, spec.force_rebuild) == (
        "halvosandbox-base",
        DEFAULT_SANDBOX_IMAGE,
        None,
        None,
        False,
    )


def test_default_alias_build_failure_end_to_end(e2b, records):
    e2b.fail("Template.build", BuildException("quota exceeded"))
    assert E2BTemplateBuilder().ensure_default() is None
    assert records(logging.WARNING)[-1] == (
        "Could not ensure default E2B template 'halvosandbox-base' (failed: build failed: quota exceeded)" + FALLBACK
    )


def test_default_alias_is_the_one_the_result_carries(monkeypatch):
    builder = E2BTemplateBuilder()
    ref = TemplateRef(provider="e2b", value="team-base")
    monkeypatch.setattr(builder, "ensure", lambda spec: TemplateBuildResult(status=S.SKIPPED, template_ref=ref))
    assert builder.ensure_default() == "team-base"


def test_default_alias_is_read_when_ensuring(e2b, monkeypatch):
    monkeypatch.setattr(E2BConfig, "DEFAULT_TEMPLATE_ALIAS", "other-base")
    assert E2BTemplateBuilder().ensure_default() == "other-base"
    assert e2b.builds[-1].alias == "other-base"
