"""Template models: build inputs and their rules, credentials, references and results."""

import json
import logging
import pathlib
import warnings

import pydantic
import pytest

import halvo_sandbox.template.models as models
from halvo_sandbox.errors import Stage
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

AUTH_MESSAGE = "registry_auth requires 'image' (the registry reference it authenticates)"
DEPRECATIONS = {
    "base_template": "base_template is deprecated; use 'image' (an image registry reference) instead.",
    "dockerfile": "dockerfile is deprecated; use 'image' (an image registry reference) instead.",
}
BASIC = {"type": "basic", "username": "robot", "password": "pw"}


class TestEnumerations:
    def test_build_status_is_a_plain_enum(self):
        assert [(m.name, m.value) for m in TemplateBuildStatus] == [
            ("SUCCESS", "success"), ("SKIPPED", "skipped"), ("UNSUPPORTED", "unsupported"), ("FAILED", "failed"),
        ]
        assert TemplateBuildStatus.SUCCESS != "success"
        assert not isinstance(TemplateBuildStatus.FAILED, str)
        assert f"{TemplateBuildStatus.FAILED}" == str(TemplateBuildStatus.FAILED) == "TemplateBuildStatus.FAILED"

    def test_provider_is_a_string(self):
        assert [(m.name, m.value) for m in SandboxProvider] == [
            ("E2B", "e2b"), ("OPENSANDBOX", "opensandbox"), ("BEDROCK", "bedrock"),
        ]
        assert SandboxProvider.E2B == "e2b" and isinstance(SandboxProvider.E2B, str)
        assert f"{SandboxProvider.E2B}" == str(SandboxProvider.E2B) == "SandboxProvider.E2B"
        assert json.dumps(SandboxProvider.OPENSANDBOX) == '"opensandbox"'


class TestTemplateSpec:
    def test_defaults(self):
        spec = TemplateSpec(template_id="tpl")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            fields = {name: getattr(spec, name) for name in TemplateSpec.model_fields}
        assert fields == {
            "template_id": "tpl", "image": None, "registry_auth": None, "packages": None, "start_cmd": None,
            "ready_cmd": None, "base_template": None, "dockerfile": None, "force_rebuild": False,
        }

    @pytest.mark.parametrize(
        "image, auth, accepted",
        [
            (None, None, True),
            ("", None, True),
            ("python:3.12", BASIC, True),
            (None, BASIC, False),
            # An empty image is no image: the login would go along with a base
            # template or the public default.
            ("", BASIC, False),
        ],
    )
    def test_credentials_need_an_image(self, image, auth, accepted):
        make = lambda: TemplateSpec(template_id="tpl", image=image, registry_auth=auth)  # noqa: E731
        if accepted:
            assert make().image == image
            return
        with pytest.raises(pydantic.ValidationError) as raised:
            make()
        (error,) = raised.value.errors()
        assert error["type"] == "value_error"
        assert error["msg"] == "Value error, " + AUTH_MESSAGE
        assert isinstance(raised.value, ValueError)

    def test_assignment_is_not_validated(self):
        spec = TemplateSpec(template_id="tpl", image="app:1", registry_auth=BASIC)
        spec.image = None
        assert spec.image is None

    def test_unknown_keywords_are_dropped(self):
        spec = TemplateSpec(template_id="tpl", flavour="large")
        assert not hasattr(spec, "flavour")
        assert "flavour" not in spec.model_dump_json()
        assert "x" not in TemplateRef(provider="e2b", value="v", x=1).model_dump()

    def test_required_and_typed_fields(self):
        with pytest.raises(pydantic.ValidationError) as raised:
            TemplateSpec(packages="numpy", force_rebuild="maybe")
        assert {e["loc"] for e in raised.value.errors()} == {("template_id",), ("packages",), ("force_rebuild",)}

    @pytest.mark.parametrize("field", DEPRECATIONS)
    def test_deprecated_fields_warn_on_read_only(self, field):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            spec = TemplateSpec(template_id="tpl", image="", registry_auth=None, **{field: "legacy"})
            dumped = spec.model_dump()
            spec.model_dump_json()
            repr(spec)
            TemplateSpec.model_validate(dumped)
        assert dumped[field] == "legacy"
        with pytest.warns(DeprecationWarning) as caught:
            assert getattr(spec, field) == "legacy"
        assert [str(w.message) for w in caught] == [DEPRECATIONS[field]]
        assert TemplateSpec.model_json_schema()["properties"][field]["deprecated"] is True

    def test_the_credentials_rule_reads_no_deprecated_field(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            TemplateSpec(template_id="tpl", image="app:1", registry_auth=BASIC, dockerfile="FROM x")


class TestRegistryAuthUnion:
    @pytest.mark.parametrize(
        "mapping, model",
        [
            (BASIC, BasicAuth),
            ({"type": "aws", "access_key_id": "AKIA", "secret_access_key": "s", "region": "eu-west-1"}, AwsAuth),
            ({"type": "gcp", "service_account_json": "{}"}, GcpAuth),
        ],
    )
    def test_mapping_is_routed_by_its_tag(self, mapping, model):
        auth = TemplateSpec(template_id="tpl", image="app:1", registry_auth=mapping).registry_auth
        assert type(auth) is model
        assert auth.type == mapping["type"]
        assert type(TemplateSpec(template_id="tpl", image="app:1", registry_auth=auth).registry_auth) is model

    @pytest.mark.parametrize("tag", [None, "docker", "BASIC"])
    def test_mapping_without_a_known_tag_is_refused(self, tag):
        mapping = {k: v for k, v in BASIC.items() if k != "type"}
        if tag:
            mapping["type"] = tag
        with pytest.raises(pydantic.ValidationError) as raised:
            TemplateSpec(template_id="tpl", image="app:1", registry_auth=mapping)
        assert raised.value.errors()[0]["loc"][0] == "registry_auth"

    def test_constructors_fill_their_tag_and_refuse_another(self):
        assert BasicAuth(username="u", password="p").type == "basic"
        assert AwsAuth(access_key_id="a", secret_access_key="s", region="r").type == "aws"
        assert GcpAuth(service_account_json="{}").type == "gcp"
        with pytest.raises(pydantic.ValidationError):
            BasicAuth(type="aws", username="u", password="p")


SECRET = "s3cr3t-value"
CREDENTIALS = {
    "basic": (lambda: BasicAuth(username="robot", password=SECRET), "reveal_password"),
    "aws": (lambda: AwsAuth(access_key_id="AKIA1", secret_access_key=SECRET, region="eu-west-1"), "reveal_secret_key"),
    "gcp": (lambda: GcpAuth(service_account_json=SECRET), "resolved_service_account_json"),
}


@pytest.mark.parametrize("make, reveal", CREDENTIALS.values(), ids=CREDENTIALS.keys())
class TestSecrets:
    def test_hidden_in_every_output_form(self, make, reveal, caplog):
        auth = make()
        spec = TemplateSpec(template_id="tpl", image="app:1", registry_auth=auth)
        logger = logging.getLogger("tests.template.secrets")
        caplog.set_level(logging.INFO, logger=logger.name)
        for shown in (auth, spec):
            logger.info("%s %r", shown, shown)
            logger.info(shown.model_dump())
            outputs = [
                repr(shown), str(shown), repr(shown.model_dump()), str(shown.model_dump(mode="json")),
                shown.model_dump_json(), json.dumps(shown.model_dump(mode="json")),
            ]
            for text in outputs:
                assert SECRET not in text
                assert "**********" in text
        assert SECRET not in caplog.text
        assert len(caplog.records) == 4

    def test_revealed_only_through_the_method(self, make, reveal):
        assert getattr(make(), reveal)() == SECRET

    def test_validation_errors_do_not_echo_the_secret(self, make, reveal):
        dumped = {**make().model_dump(), "type": "unknown"}
        for key, value in list(dumped.items()):
            if isinstance(value, pydantic.SecretStr):
                dumped[key] = value.get_secret_value()
        attempts = [
            lambda: TemplateSpec(template_id="tpl", image="app:1", registry_auth=dumped),
            lambda: TemplateSpec(template_id="tpl", registry_auth={**dumped, "type": make().type}),
            # A payload of the wrong shape is echoed whole by default.
            lambda: type(make()).model_validate(list(dumped.values())),
        ]
        for attempt in attempts:
            with pytest.raises(pydantic.ValidationError) as raised:
                attempt()
            assert SECRET not in str(raised.value)
            assert SECRET not in repr(raised.value)


class TestServiceAccountJson:
    def test_inline_json_comes_back_verbatim(self):
        text = '{"type": "service_account", "private_key": "k"}\n'
        assert GcpAuth(service_account_json=text).resolved_service_account_json() == text

    def test_a_file_path_is_read_as_utf8(self, tmp_path):
        path = tmp_path / "sa.json"
        path.write_bytes('  {"name": "caf\u00e9"}\n'.encode())
        auth = GcpAuth(service_account_json=str(path))
        assert auth.resolved_service_account_json() == '  {"name": "caf\u00e9"}\n'
        path.write_text("{}")
        assert auth.resolved_service_account_json() == "{}"  # read anew each call

    def test_a_followed_symlink_is_read(self, tmp_path):
        (tmp_path / "real.json").write_text("{}")
        (tmp_path / "link.json").symlink_to(tmp_path / "real.json")
        assert GcpAuth(service_account_json=str(tmp_path / "link.json")).resolved_service_account_json() == "{}"

    @pytest.mark.parametrize("name", [".", "missing.json", "x" * 5000, "bad\0name"])
    def test_a_path_that_names_no_file_comes_back_as_text(self, tmp_path, name):
        value = name if name.startswith(("x", "bad")) else str(tmp_path / name)
        assert GcpAuth(service_account_json=value).resolved_service_account_json() == value

    def test_an_unreadable_file_gives_the_path_text(self, tmp_path, monkeypatch):
        path = tmp_path / "sa.json"
        path.write_text("{}")

        class Unreadable(type(pathlib.Path())):
            def read_text(self, *args, **kwargs):
                raise PermissionError(13, "Permission denied", str(self))

        monkeypatch.setattr(models, "Path", Unreadable)
        assert GcpAuth(service_account_json=str(path)).resolved_service_account_json() == str(path)

    def test_a_file_that_is_not_utf8_raises(self, tmp_path):
        path = tmp_path / "sa.json"
        path.write_bytes(b"\xff\xfe{}")
        with pytest.raises(UnicodeDecodeError):
            GcpAuth(service_account_json=str(path)).resolved_service_account_json()


class TestReferenceAndResult:
    def test_reference_round_trips_through_json(self):
        ref = TemplateRef(provider="opensandbox", value="py-data")
        assert ref.provider is SandboxProvider.OPENSANDBOX
        text = ref.model_dump_json()
        assert text == '{"provider":"opensandbox","value":"py-data"}'
        again = TemplateRef.model_validate_json(text)
        assert again == ref and again.provider is SandboxProvider.OPENSANDBOX

    def test_reference_requires_a_known_provider_and_a_value(self):
        for fields in ({"provider": "docker", "value": "v"}, {"provider": "e2b"}, {"value": "v"}):
            with pytest.raises(pydantic.ValidationError):
                TemplateRef(**fields)

    def test_result_defaults(self):
        outcome = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS)
        assert (outcome.template_ref, outcome.detail, outcome.stage, outcome.logs) == (None, "", None, "")
        with pytest.raises(pydantic.ValidationError):
            TemplateBuildResult()

    def test_result_validates_values_and_round_trips_through_json(self):
        outcome = TemplateBuildResult(
            status="failed", stage="template_build", detail="pull denied", logs="step 1\n",
            template_ref={"provider": "e2b", "value": "alias"},
        )
        assert outcome.status is TemplateBuildStatus.FAILED
        assert outcome.stage is Stage.TEMPLATE_BUILD
        text = outcome.model_dump_json()
        assert list(json.loads(text)) == ["status", "template_ref", "detail", "stage", "logs"]
        assert json.loads(text) == {
            "status": "failed", "template_ref": {"provider": "e2b", "value": "alias"},
            "detail": "pull denied", "stage": "template_build", "logs": "step 1\n",
        }
        again = TemplateBuildResult.model_validate_json(text)
        assert again == outcome
        assert again.status is TemplateBuildStatus.FAILED and again.template_ref.provider is SandboxProvider.E2B
        empty = TemplateBuildResult(status=TemplateBuildStatus.UNSUPPORTED).model_dump_json()
        assert json.loads(empty)["template_ref"] is None and json.loads(empty)["stage"] is None
        assert TemplateBuildResult.model_validate_json(empty).status is TemplateBuildStatus.UNSUPPORTED

    def test_result_refuses_unknown_statuses(self):
        with pytest.raises(pydantic.ValidationError):
            TemplateBuildResult(status="done")

    def test_records_are_mutable(self):
        outcome = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS)
        outcome.detail = "noted"
        assert outcome.detail == "noted"
