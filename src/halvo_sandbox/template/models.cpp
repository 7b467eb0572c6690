// halvo_sandbox.template.models: what a template build is asked for and what it yields.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// Reads the named field of self and unwraps it through get_secret_value. The two reveal methods
// and the service-account method all come through here, so the field they name has to be a
// SecretStr; a plain str has no such method and would raise AttributeError.
Ref secret_text(const Args& a, const char* field) {
    return pykit::call_method(pykit::attr(a.self(), field), "get_secret_value");
}

Ref reveal_password(Args a) { return secret_text(a, "password"); }

Ref reveal_secret_key(Args a) { return secret_text(a, "secret_access_key"); }

// The value is tried as a path first and taken as JSON text second. "/run/sa.json" naming an
// existing file gives that file's content, while '{"type": "service_account"}' names no file and
// comes back unchanged. Nothing here parses the JSON.
Ref resolved_service_account_json(Args a) {
    Ref value = secret_text(a, "service_account_json");
    try {
        Ref path = pykit::call(a.global("Path"), value);
        Ref is_file = pykit::call_method(path, "is_file");
        // The read sits inside the try, so a file that exists but may not be opened
        // (PermissionError is an OSError) also falls through to the raw value. Content that is not
        // UTF-8 raises UnicodeDecodeError, a ValueError, and that is passed on.
        if (pykit::truthy(is_file.get())) return pykit::call_method(path, "read_text", kw("encoding", "utf-8"));
    } catch (const pykit::Error& e) {
        // An unreadable or unacceptable path is taken as inline JSON text.
        if (!e.matches(PyExc_OSError)) throw;
    }
    return value;
}

// Runs on the finished instance, and an "after" validator has to return that instance. The
// ValueError reaches the caller as a pydantic ValidationError. A login next to base_template alone
// is refused too, because only image is looked at.
Ref registry_auth_requires_image(Args a) {
    Ref self = a.self();
    Ref auth = pykit::attr(self, "registry_auth");
    Ref image = pykit::attr(self, "image");
    // An empty image is no image: the builders would fall back to a base
    // template or the public default and send the private login along.
    if (!auth.is_none() && !pykit::truthy(image.get()))
        pykit::raise(PyExc_ValueError, "registry_auth requires 'image' (the registry reference it authenticates)");
    return self;
}

// Validation errors echo their input by default, and the input of a
// credentials model is the plain-text secret.
Ref secret_safe_config() {
    // A new dict on each call, so the models that use it do not share one mutable config.
    Ref config = pykit::dict();
    pykit::check(PyDict_SetItemString(config.get(), "hide_input_in_errors", Py_True));
    return config;
}

// The None default keeps the field optional. With deprecated set, pydantic warns when the
// attribute is read from an instance, not when a spec is created with it.
Ref deprecated_field(pykit::Module& m, const char* message) {
    return pykit::call(m.get("Field"), kw("default", pykit::none()), kw("deprecated", message));
}

}  // namespace

const char* const template_models_doc =
    "Data models for sandbox template building.\n"
    "\n"
    "A ``TemplateSpec`` says what to build, a ``TemplateBuildResult`` says how it went,\n"
    "and its ``TemplateRef`` is the serialisable hand-off from a build-time service to\n"
    "a sandbox-creating one: it names the provider, so the consumer needs neither the\n"
    "spec nor the builder that produced it.";

// Order matters here: m.get and m.eval find only names the module already holds. Imports therefore
// come first, then the enums and auth models, then the classes whose annotations name them.
void body_template_models(pykit::Module& m) {
    m.from_import("enum", "Enum");
    m.from_import("pathlib", "Path");
    m.from_import("typing", {"Annotated", "Literal"});
    m.from_import("pydantic", {"BaseModel", "Field", "SecretStr", "model_validator"});
    m.from_import("halvo_sandbox.errors", "Stage");
    Ref BaseModel = m.get("BaseModel");
    Ref none = pykit::none();
    Ref empty = pykit::str("");

    // A plain Enum without the str base, so SUCCESS does not compare equal to "success"; compare
    // members, or go through .value.
    m.cls("TemplateBuildStatus", {m.get("Enum")})
        .doc("Outcome of a template build or ensure.")
        .attr("SUCCESS", pykit::str("success"))
        .attr("SKIPPED", pykit::str("skipped"))
        .attr("UNSUPPORTED", pykit::str("unsupported"))
        .attr("FAILED", pykit::str("failed"))
        .build();

    // Enum demands that the data type stand before it in the bases, hence str first.
    // PyUnicode_Type is a static object owned by the interpreter, so it is borrowed rather than
    // taken over.
    m.cls("SandboxProvider", {Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)), m.get("Enum")})
        .doc("Backend that produced, or would produce, a template reference.\n\n"
             "Members are strings equal to their values, so a reference serialises as the\n"
             "plain value (\"e2b\") across service boundaries.")
        .attr("E2B", pykit::str("e2b"))
        .attr("OPENSANDBOX", pykit::str("opensandbox"))
        .attr("BEDROCK", pykit::str("bedrock"))
        .build();

    // The type field is the tag by which RegistryAuth chooses a model. Its default spares code
    // that constructs BasicAuth directly from repeating it.
    m.cls("BasicAuth", {BaseModel})
        .doc("User name and password login for any registry with basic auth.\n\n"
             "The only mode the OpenSandbox server supports natively.")
        .attr("model_config", secret_safe_config())
        .field("type", "Literal['basic']", pykit::str("basic"))
        .field("username", "str")
        .field("password", "SecretStr")
        .method("reveal_password", "(self) -> str", reveal_password,
                "Return the password in plain text (use only at the SDK boundary).")
        .after_build()
        .build();

    // Only secret_access_key is masked in a repr; access_key_id and region are plain strings and
    // show up there.
    m.cls("AwsAuth", {BaseModel})
        .doc("AWS ECR login through IAM credentials.\n\n"
             "E2B exchanges them for a registry token on its server; other backends turn\n"
             "them into a basic login on the client side.")
        .attr("model_config", secret_safe_config())
        .field("type", "Literal['aws']", pykit::str("aws"))
        .field("access_key_id", "str")
        .field("secret_access_key", "SecretStr")
        .field("region", "str")
        .method("reveal_secret_key", "(self) -> str", reveal_secret_key,
                "Return the secret access key in plain text (use only at the SDK boundary).")
        .after_build()
        .build();

    m.cls("GcpAuth", {BaseModel})
        .doc("GCP Artifact or Container Registry login through a service-account JSON.\n\n"
             "``service_account_json`` holds either the JSON content itself or the path of\n"
             "a JSON file. E2B does the exchange on its server; other backends turn it into\n"
             "a basic login.")
        .attr("model_config", secret_safe_config())
        .field("type", "Literal['gcp']", pykit::str("gcp"))
        .field("service_account_json", "SecretStr")
        .method("resolved_service_account_json", "(self) -> str", resolved_service_account_json,
                "Return the service-account JSON content, reading a file if a path was supplied.\n\n"
                "Returns:\n"
                "    The JSON content (the value verbatim when it is not a readable path).")
        .after_build()
        .build();

    // The discriminator makes pydantic choose by tag instead of trying each model in turn: input
    // with type "aws" is checked against AwsAuth alone. The expression is evaluated at once, so
    // the three classes have to exist by now.
    m.set("RegistryAuth", m.eval("Annotated[BasicAuth | AwsAuth | GcpAuth, Field(discriminator='type')]"));

    // model_validator(mode="after") returns a decorator. It is applied to the function below while
    // TemplateSpec is assembled, and the result goes in through attr because it is no longer a
    // plain function.
    Ref after_validator = pykit::call(m.get("model_validator"), kw("mode", "after"));
    Ref requires_image = pykit::make_function(
        m.globals(), pykit::FunctionSpec{"_registry_auth_requires_image", "(self) -> 'TemplateSpec'",
                                         registry_auth_requires_image, nullptr,
                                         "Credentials only authenticate an image pull: refuse them without an image.",
                                         "TemplateSpec._registry_auth_requires_image"});
    // Only template_id is required. The model needs the input-hiding config itself, although the
    // auth models have it, because an error in a nested registry_auth is reported by the
    // validation of this outer model.
    m.cls("TemplateSpec", {BaseModel})
        .doc("Provider-neutral inputs of a template build.\n\n"
             "The standard input is a container image registry reference (``image``, with\n"
             "``registry_auth`` for a private registry); each builder resolves it to a\n"
             "provider-native reference (an E2B alias, an OpenSandbox snapshot) and installs\n"
             "``packages`` on top where the provider supports it.")
        .attr("model_config", secret_safe_config())
        .field("template_id", "str")
        .field("image", "str | None", none)
        .field("registry_auth", "RegistryAuth | None", none)
        .field("packages", "list[str] | None", none)
        .field("start_cmd", "str | None", none)
        .field("ready_cmd", "str | None", none)
        .field("base_template", "str | None",
               deprecated_field(m, "base_template is deprecated; use 'image' (an image registry reference) instead."))
        .field("dockerfile", "str | None",
               deprecated_field(m, "dockerfile is deprecated; use 'image' (an image registry reference) instead."))
        .field("force_rebuild", "bool", pykit::boolean(false))
        .attr("_registry_auth_requires_image", pykit::call(after_validator, requires_image))
        .build();

    // Holds no secret, so it keeps the default config. A provider that arrives as the string
    // "opensandbox" is validated back into the enum member.
    m.cls("TemplateRef", {BaseModel})
        .doc("Self-describing, serialisable reference to a built template.\n\n"
             "``value`` is the provider-native reference: an E2B alias name or an OpenSandbox\n"
             "snapshot name (resolved to a concrete snapshot only when a sandbox is created),\n"
             "never the id of one build.")
        .field("provider", "SandboxProvider")
        .field("value", "str")
        .build();

    // Only status is required. The empty-string defaults let callers print or join detail and logs
    // without a None check. The link between status and template_ref is not validated here; the
    // code that creates the result has to keep it.
    m.cls("TemplateBuildResult", {BaseModel})
        .doc("Structured, provider-agnostic result of a template build or ensure.\n\n"
             "``template_ref`` is None for FAILED and UNSUPPORTED results; ``stage`` names the\n"
             "failing stage of a FAILED one.")
        .field("status", "TemplateBuildStatus")
        .field("template_ref", "TemplateRef | None", none)
        .field("detail", "str", empty)
        .field("stage", "Stage | None", none)
        .field("logs", "str", empty)
        .build();
}

}  // namespace halvo_sandbox
