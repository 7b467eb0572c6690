// halvo_sandbox.template.e2b: E2B template aliases built from an image, a
// Dockerfile or a base template, with packages baked in.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"

#include <string>
#include <string_view>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// "level" is the name of the logger method to call, such as "info" or "warning". The message
// arrives already formatted.
void log(const Args& a, const char* level, const Ref& message) { pykit::call_method(a.global("logger"), level, message); }

// `**mapping` of a call, as a fresh dict (TypeError for a non-mapping).
Ref keywords_of(const Ref& mapping) {
    Ref keywords = pykit::dict();
    pykit::check(PyDict_Merge(keywords.get(), mapping.get(), 1));
    return keywords;
}

// `Template.<name>(template_id, **self._api_opts())`.
Ref ask_template_service(const Args& a, const char* name, const Ref& template_id) {
    Ref operation = pykit::attr(a.global("Template"), name);
    // The options are fetched on each request, so a change to "_api_key" or "_domain" on the
    // builder applies from the next call. With just a domain set, the call is
    // Template.exists(template_id, domain=...).
    Ref options = keywords_of(pykit::call_method(a.self(), "_api_opts"));
    Ref args = pykit::tuple({template_id});
    return pykit::call_star(operation.get(), args.get(), options.get());
}

// ---- construction, identity, usability ------------------------------------------------

Ref init(Args a) {
    // Both values are stored as given, None included; "_api_opts" decides later which of them are
    // passed on.
    Ref self = a.self();
    pykit::set_attr(self.get(), "_api_key", a["api_key"]);
    pykit::set_attr(self.get(), "_domain", a["domain"]);
    return pykit::none();
}

Ref provider(Args a) { return pykit::attr(a.global("SandboxProvider"), "E2B"); }

Ref supports_build(Args) { return pykit::boolean(true); }

// A failed check is an answer ("not usable"), not an error: the caller falls
// back to building or to E2B's default template.
Ref check_failed(const Args& a, const pykit::Error& e, const char* what, const Ref& template_id) {
    // The bare "throw" re-raises the exception being handled, so this helper may be called only
    // from inside a catch block. Exceptions outside "Exception", such as a keyboard interrupt,
    // pass through to the caller.
    if (!e.matches(PyExc_Exception)) throw;
    pykit::Handling handling(e.value());
    Ref message = pykit::check(
        PyUnicode_FromFormat("E2B template %s check failed for %R: %S", what, template_id.get(), e.value()));
    log(a, "warning", message);
    return pykit::boolean(false);
}

// The answer is reduced to a plain bool. A missing alias and a failed request both give False; the
// logged warning is what tells them apart.
Ref alias_exists(Args a) {
    Ref template_id = a["template_id"];
    try {
        Ref answer = ask_template_service(a, "exists", template_id);
        return pykit::boolean(pykit::truthy(answer.get()));
    } catch (const pykit::Error& e) {
        return check_failed(a, e, "exists", template_id);
    }
}

// An alias can exist without a finished build; only a tag shows that
// sandboxes can start from it.
Ref is_usable(Args a) {
    // Asks two questions in order, and the tags are requested only once the alias is known to
    // exist. "_alias_exists" deals with its own failures, so the try block below covers the tag
    // request alone.
    Ref template_id = a["template_id"];
    Ref exists = pykit::call_method(a.self(), "_alias_exists", template_id);
    if (!pykit::truthy(exists.get())) return pykit::boolean(false);
    try {
        Ref tags = ask_template_service(a, "get_tags", template_id);
        // An empty tag collection counts as not usable, so an alias whose first build has not
        // finished leads "ensure" to build.
        return pykit::boolean(pykit::truthy(tags.get()));
    } catch (const pykit::Error& e) {
        return check_failed(a, e, "tag", template_id);
    }
}

// ---- the recipe ------------------------------------------------------------------------

// pip reads an entry beginning with "-" as one of its own options (another
// index, a requirements file, an editable path), so such an entry never
// reaches the install command. The message names the entry by position: an
// option like that often carries an index URL with a token in it.
void refuse_option_packages(const Ref& packages) {
    // None and an empty list both mean no packages and need no check.
    if (!pykit::truthy(packages.get())) return;
    // PySequence_Fast returns a list or tuple as it is and copies another iterable into a list; a
    // value that cannot be iterated raises TypeError with this text.
    Ref entries = pykit::check(PySequence_Fast(packages.get(), "packages must be a list of strings"));
    Py_ssize_t count = PySequence_Fast_GET_SIZE(entries.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(entries.get(), i);
        // The length test must come before the character read, because an empty string has no
        // character 0. Entries that are not strings are left for shlex.quote, which rejects them
        // with its own error.
        if (PyUnicode_Check(entry) && PyUnicode_GET_LENGTH(entry) > 0 && PyUnicode_READ_CHAR(entry, 0) == '-') {
            // The index counts from 0: in ["numpy", "-r reqs.txt"] the message names packages[1].
            // Raised inside "_create_template", the error reaches the caller of "build" as a
            // FAILED result.
            Ref message = pykit::check(PyUnicode_FromFormat(
                "packages[%zd] starts with '-': pip options are not accepted as package names", i));
            throw pykit::Error(pykit::call(PyExc_ValueError, message));
        }
    }
}

// A package entry may be a URL with a login in it (git+https://<token>@host/…);
// the log line shows such logins masked, the install command keeps them. Each
// entry is masked on its own, after shell quoting: a login is everything from
// the scheme's "//" to the last "@" before the path, query or fragment, so a
// quote inside it (legal in a URL, rewritten by the quoting) is masked too.
Ref mask_url_logins(const Ref& entry) {
    // "rest" is a view that owns no text and shrinks from the front as the loop copies parts into
    // "masked"; "entry" has to stay alive until the function ends.
    std::string_view rest = pykit::text_of(entry.get());
    std::string masked;
    for (size_t scheme; (scheme = rest.find("://")) != std::string_view::npos;) {
        size_t host = scheme + 3;
        // When no path, query or fragment follows, the authority runs to the end of the text, and
        // the npos length passed to substr takes everything left.
        size_t authority_end = rest.find_first_of("/?#", host);
        std::string_view authority = rest.substr(host, authority_end == std::string_view::npos ? authority_end
                                                                                                 : authority_end - host);
        masked.append(rest.substr(0, host));
        // The last "@" is used, so in "a@b@host" all of "a@b" is masked. Without an "@" nothing is
        // replaced and the host is copied later as ordinary text.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            masked.append("***");
            host += at;
        }
        // Each pass removes at least the three characters of "://", so the loop ends even when
        // nothing was masked.
        rest.remove_prefix(host);
    }
    masked.append(rest);
    return pykit::str(masked);
}

// The packages as the log line shows them: quoted like the command, logins masked.
Ref shown_packages(const Args& a, const Ref& packages) {
    Ref quote = pykit::attr(a.global("shlex"), "quote");
    Ref entries = pykit::check(PySequence_Fast(packages.get(), "packages must be a list of strings"));
    Py_ssize_t count = PySequence_Fast_GET_SIZE(entries.get());
    Ref shown = pykit::check(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Quoting comes before masking, so the log shows the entries in the form the shell command
        // uses.
        Ref quoted = pykit::call(quote, Ref::borrow(PySequence_Fast_GET_ITEM(entries.get(), i)));
        // PyList_SET_ITEM takes over the reference, hence "release()"; keeping ownership here as
        // well would free the string twice. The slots start out empty, and the list goes to "join"
        // only after all of them are filled.
        PyList_SET_ITEM(shown.get(), i, mask_url_logins(quoted).release());
    }
    return pykit::call_method(pykit::str(" "), "join", shown);
}

// `Template().<entry>`: every definition starts from a new `Template`.
Ref entry_point(const Args& a, const char* entry) { return pykit::attr(pykit::call(a.global("Template")), entry); }

// Builds the definition in a fixed order: check the packages, pick one source, add the install
// command, set the start command. Nothing is submitted here; "build" does that with the returned
// definition.
Ref create_template(Args a) {
    Ref self = a.self();
    Ref spec = a["spec"];
    // Runs before a source is chosen, so a refused package list stops the work before a "Template"
    // is created or credentials are read.
    refuse_option_packages(pykit::attr(spec, "packages"));

    // The first source present wins. The deprecated fields are read only when
    // no image is given, so an image spec raises no deprecation warning.
    Ref definition;
    // Remembers that the source was an image, because the start command rule further down treats
    // images differently from the other two sources.
    bool from_image = false;
    Ref image = pykit::attr(spec, "image");
    if (pykit::truthy(image.get())) {
        log(a, "info", pykit::check(PyUnicode_FromFormat("Creating E2B template from image registry: %S", image.get())));
        definition = pykit::call_method(self, "_from_registry", image, pykit::attr(spec, "registry_auth"));
        from_image = true;
    } else if (Ref dockerfile = pykit::attr(spec, "dockerfile"); pykit::truthy(dockerfile.get())) {
        log(a, "info", pykit::check(PyUnicode_FromFormat("Creating E2B template from Dockerfile: %S", dockerfile.get())));
        definition = pykit::call(entry_point(a, "from_dockerfile"), dockerfile);
    } else if (Ref base = pykit::attr(spec, "base_template"); pykit::truthy(base.get())) {
        log(a, "info", pykit::check(PyUnicode_FromFormat("Creating E2B template from base: %S", base.get())));
        definition = pykit::call(entry_point(a, "from_template"), base);
    } else {
        // With no source there is nothing to build on. "build" turns this ValueError into a FAILED
        // result whose detail starts with "template creation failed".
        pykit::raise(PyExc_ValueError, "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')");
    }

    // One install command for all packages: one build step.
    if (Ref packages = pykit::attr(spec, "packages"); pykit::truthy(packages.get())) {
        // Each package is quoted for the shell: ["numpy", "pandas>=2"] becomes pip install -q
        // numpy 'pandas>=2'. Unquoted, the ">" would redirect the output to a file and drop the
        // version bound.
        Ref quoted = pykit::call(a.global("map"), pykit::attr(a.global("shlex"), "quote"), packages);
        Ref packages_str = pykit::call_method(pykit::str(" "), "join", quoted);
        // The text for the log is made separately from the command text, since the command has to
        // keep the logins that the log hides.
        Ref shown = shown_packages(a, packages);
        log(a, "info", pykit::check(PyUnicode_FromFormat("Baking packages into template: %S", shown.get())));
        Ref command = pykit::check(PyUnicode_FromFormat("pip install -q %S", packages_str.get()));
        // The definition returned by "run_cmd" replaces the earlier one, so the steps below add to
        // a recipe that already holds the install.
        definition = pykit::call_method(definition, "run_cmd", command);
    }

    // E2B does not run an image's entrypoint, so an image template gets the
    // code-interpreter start command unless `spec` names its own.
    Ref start_cmd = pykit::attr(spec, "start_cmd");
    // An image without "start_cmd" gets the default command, and a given "start_cmd" is used for
    // any source. A Dockerfile or base template without one skips this block, and then its
    // "ready_cmd" is not read either.
    if (pykit::truthy(start_cmd.get()) || from_image) {
        Ref start = pykit::truthy(start_cmd.get()) ? start_cmd : a.global("_DEFAULT_CI_START_CMD");
        Ref ready = pykit::attr(spec, "ready_cmd");
        // The port check stands in whenever "ready_cmd" is missing, also beside a custom
        // "start_cmd". A custom command that does not listen on the default port therefore needs a
        // "ready_cmd" of its own.
        if (!pykit::truthy(ready.get())) ready = pykit::call(a.global("wait_for_port"), a.global("_DEFAULT_CI_PORT"));
        log(a, "info", pykit::check(PyUnicode_FromFormat("Setting E2B start command: %S", start.get())));
        definition = pykit::call_method(definition, "set_start_cmd", start, ready);
    }
    return definition;
}

// The template service reads a text value as the path of a key file, so the
// credentials go over as the parsed mapping. The decode error is not chained
// to what is raised: it keeps the whole document, the key itself, in `doc`.
Ref service_account_mapping(const Args& a, const Ref& auth) {
    Ref text = pykit::call_method(auth, "resolved_service_account_json");
    Ref parsed;
    Ref problem;
    // Only the text of the error is kept, and the new error is raised after the catch block has
    // ended. Raising it inside would tie it to the decode error that holds the document. JSON
    // decode errors are ValueErrors; other errors pass through.
    try {
        parsed = pykit::call(pykit::attr(a.global("json"), "loads"), text);
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        problem = pykit::check(PyObject_Str(e.value()));
    }
    // Valid JSON can still have the wrong shape: the text [1] parses to a list and gives "got
    // list". "problem" is tested first because "parsed" is empty after a failed parse.
    if (!problem && !PyDict_Check(parsed.get()))
        problem = pykit::check(PyUnicode_FromFormat("got %s", Py_TYPE(parsed.get())->tp_name));
    if (problem) {
        Ref message = pykit::check(PyUnicode_FromFormat(
            "GCP service account credentials are not a JSON object (nor the path of a file holding one): %S",
            problem.get()));
        throw pykit::Error(pykit::call(PyExc_ValueError, message));
    }
    return parsed;
}

// Without credentials the image goes to "from_image" with no login. Otherwise the type of "auth"
// selects the entry point, tested in the order basic, AWS, GCP, and a type matching none of them
// is an error.
Ref from_registry(Args a) {
    Ref image = a["image"];
    Ref auth = a["auth"];
    if (auth.is_none()) return pykit::call(entry_point(a, "from_image"), image);
    // A failing isinstance check raises through "pykit::check", so the comparison with 1 only has
    // to separate yes from no.
    auto instance_of = [&](const char* model) {
        return pykit::check(PyObject_IsInstance(auth.get(), a.global(model).get())) == 1;
    };
    // The secrets are revealed only here, at the client boundary; E2B turns
    // cloud credentials into a registry login on its side.
    if (instance_of("BasicAuth")) {
        // The entry point is looked up before the password is revealed, so a failure to create the
        // "Template" leaves the secret unread. The AWS and GCP branches keep the same order.
        Ref from_image = entry_point(a, "from_image");
        Ref username = pykit::attr(auth, "username");
        Ref password = pykit::call_method(auth, "reveal_password");
        return pykit::call(from_image, image, kw("username", username), kw("password", password));
    }
    if (instance_of("AwsAuth")) {
        Ref from_aws = entry_point(a, "from_aws_registry");
        Ref key_id = pykit::attr(auth, "access_key_id");
        Ref secret = pykit::call_method(auth, "reveal_secret_key");
        Ref region = pykit::attr(auth, "region");
        return pykit::call(from_aws, image, kw("access_key_id", key_id), kw("secret_access_key", secret),
                           kw("region", region));
    }
    if (instance_of("GcpAuth")) {
        Ref from_gcp = entry_point(a, "from_gcp_registry");
        Ref service_account = service_account_mapping(a, auth);
        return pykit::call(from_gcp, image, kw("service_account_json", service_account));
    }
    // `__name__`, not `tp_name`: a built-in type's `tp_name` carries its module.
    Ref type_name = pykit::attr(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(auth.get()))), "__name__");
    // Names just the type of "auth" and not its value, which keeps credentials out of an error
    // text that "build" later logs.
    Ref message = pykit::check(PyUnicode_FromFormat("Unsupported registry auth: %S", type_name.get()));
    throw pykit::Error(pykit::call(PyExc_ValueError, message));
}

// ---- build -------------------------------------------------------------------------------

// A failed step of `build`: logged, and reported as the FAILED result.
Ref build_failed(const Args& a, const pykit::Error& e, const char* step, const char* detail_prefix) {
    // Must be called from a catch block, because the bare "throw" re-raises the exception in
    // flight. "Exception" subclasses become a result; the rest still stop the caller.
    if (!e.matches(PyExc_Exception)) throw;
    pykit::Handling handling(e.value());
    Ref template_id = pykit::attr(a["spec"], "template_id");
    log(a, "warning",
        pykit::check(PyUnicode_FromFormat("E2B template %s failed for %R: %S", step, template_id.get(), e.value())));
    // "step" words the log line and "detail_prefix" the result. A quota error while submitting,
    // for instance, gives the detail "build failed: " followed by the error text.
    Ref detail = pykit::check(PyUnicode_FromFormat("%s: %S", detail_prefix, e.value()));
    return pykit::call_method(a.self(), "_failed", detail);
}

// `Template.build(definition, alias=…, on_build_logs=…, **self._api_opts())`.
void submit_build(const Args& a, const Ref& definition, const Ref& template_id) {
    Ref operation = pykit::attr(a.global("Template"), "build");
    Ref keywords = pykit::dict();
    // The template id is the alias, the same name that "is_usable" asks about later, so a finished
    // build is found by the next "ensure".
    pykit::check(PyDict_SetItemString(keywords.get(), "alias", template_id.get()));
    Ref build_logs = pykit::call(a.global("default_build_logger"));
    pykit::check(PyDict_SetItemString(keywords.get(), "on_build_logs", build_logs.get()));
    Ref options = keywords_of(pykit::call_method(a.self(), "_api_opts"));
    PyObject* key;
    PyObject* value;
    // PyDict_Next lends its key and value without passing on ownership and needs "pos" to start at
    // 0. "options" must not change during the loop; the entries are added to "keywords" instead.
    for (Py_ssize_t pos = 0; PyDict_Next(options.get(), &pos, &key, &value);) {
        // Repeats the rule of a Python call that a keyword may be given once. The options from
        // "_api_opts" below do not clash, but an override returning "alias" would raise TypeError
        // here and not silently redirect the build.
        if (pykit::check(PyDict_Contains(keywords.get(), key)))
            throw pykit::Error(pykit::call(
                PyExc_TypeError, pykit::check(PyUnicode_FromFormat("got multiple values for keyword argument %R", key))));
        pykit::check(PyDict_SetItem(keywords.get(), key, value));
    }
    Ref args = pykit::tuple({definition});
    // The return value is dropped: a call that comes back without raising counts as a successful
    // build.
    pykit::call_star(operation.get(), args.get(), keywords.get());
}

Ref build(Args a) {
    Ref self = a.self();
    Ref spec = a["spec"];
    Ref attributes = pykit::dict();
    // The span attribute is set before the try blocks, so an error here is not turned into a
    // result by "build". Reached through "ensure", it still ends as a FAILED result there.
    pykit::set_item(attributes.get(), pykit::attr(a.global("SpanAttr"), "TEMPLATE_ID").get(),
                    pykit::attr(spec, "template_id").get());
    pykit::call_star(a.global("set_current_span_attributes").get(), nullptr, attributes.get());

    Ref definition;
    // Composing and submitting have separate try blocks so that the detail tells a bad spec from a
    // failed build on the service.
    try {
        definition = pykit::call_method(self, "_create_template", spec);
    } catch (const pykit::Error& e) {
        return build_failed(a, e, "creation", "template creation failed");
    }
    try {
        submit_build(a, definition, pykit::attr(spec, "template_id"));
    } catch (const pykit::Error& e) {
        return build_failed(a, e, "build", "build failed");
    }

    Ref template_id = pykit::attr(spec, "template_id");
    log(a, "info", pykit::check(PyUnicode_FromFormat("E2B template built: %S", template_id.get())));
    Ref success = pykit::attr(a.global("TemplateBuildStatus"), "SUCCESS");
    // The reference is made from the alias and not from an id of this build, so it stays the same
    // after a rebuild.
    Ref ref = pykit::call_method(self, "_make_ref", template_id);
    return pykit::call(a.global("TemplateBuildResult"), kw("status", success), kw("template_ref", ref));
}

Ref traced_build(pykit::Module& m) {
    Ref body = pykit::make_function(
        m.globals(),
        pykit::FunctionSpec{"build", "(self, spec: TemplateSpec) -> TemplateBuildResult", build, nullptr,
                            "Build the template ``spec`` describes under the alias ``spec.template_id``.\n\n"
                            "Blocks until E2B has finished the build (minutes for a cold image). Ordinary\n"
                            "failures, while composing the recipe or on the E2B side, come back as a\n"
                            "FAILED result whose detail says which.",
                            "E2BTemplateBuilder.build"});
    Ref static_attrs = pykit::dict();
    // The backend is the same for every call and is fixed here, when the class is built; the
    // template id differs per call and is added inside "build". A dict is used because the
    // attribute name is a runtime value, not a literal keyword.
    pykit::set_item(static_attrs.get(), pykit::attr(m.get("SpanAttr"), "BACKEND").get(), pykit::str("e2b").get());
    Ref name = pykit::tuple({pykit::attr(m.get("SpanName"), "TEMPLATE_BUILD")});
    Ref decorator = pykit::call_star(m.get("traced").get(), name.get(), static_attrs.get());
    // The wrapped function is what the class stores as "build", so a call from the inherited
    // "ensure" goes through the tracing decorator as well.
    return pykit::call(decorator, body);
}

// ---- the shared default ------------------------------------------------------------------

Ref ensure_default(Args a) {
    Ref config = a.global("E2BConfig");
    // The spec names only the alias and the image, so other fields keep the defaults of
    // "TemplateSpec".
    Ref spec = pykit::call(a.global("TemplateSpec"), kw("template_id", pykit::attr(config, "DEFAULT_TEMPLATE_ALIAS")),
                           kw("image", a.global("DEFAULT_SANDBOX_IMAGE")));
    Ref result = pykit::call_method(a.self(), "ensure", spec);
    Ref status = pykit::attr(result, "status");
    Ref statuses = a.global("TemplateBuildStatus");
    Ref usable = pykit::tuple({pykit::attr(statuses, "SUCCESS"), pykit::attr(statuses, "SKIPPED")});
    Ref ref = pykit::attr(result, "template_ref");
    // SUCCESS means just built and SKIPPED already there; both count as usable, provided a
    // reference came along. Any other status, or a missing reference, falls through to the warning
    // and None.
    if (pykit::check(PySequence_Contains(usable.get(), status.get())) && pykit::truthy(ref.get()))
        return pykit::attr(ref, "value");

    Ref alias = pykit::attr(a.global("E2BConfig"), "DEFAULT_TEMPLATE_ALIAS");
    Ref status_value = pykit::attr(status, "value");
    Ref detail = pykit::attr(result, "detail");
    log(a, "warning",
        pykit::check(PyUnicode_FromFormat("Could not ensure default E2B template %R (%S: %S); falling back to E2B's "
                                          "default template",
                                          alias.get(), status_value.get(), detail.get())));
    return pykit::none();
}

Ref api_opts(Args a) {
    Ref self = a.self();
    Ref options = pykit::dict();
    // Only None leaves an option to the E2B package's default; "" is a value.
    Ref api_key = pykit::attr(self, "_api_key");
    // With api_key "" and domain None the result is {"api_key": ""}: the empty string is passed
    // on, the None is left out. A truth test here would drop both.
    if (!api_key.is_none()) pykit::check(PyDict_SetItemString(options.get(), "api_key", api_key.get()));
    Ref domain = pykit::attr(self, "_domain");
    if (!domain.is_none()) pykit::check(PyDict_SetItemString(options.get(), "domain", domain.get()));
    return options;
}

// Passes no stage, unlike the failure path of "ensure" in the base class, so the stage stays at
// the default of "TemplateBuildResult".
Ref failed(Args a) {
    Ref status = pykit::attr(a.global("TemplateBuildStatus"), "FAILED");
    return pykit::call(a.global("TemplateBuildResult"), kw("status", status), kw("template_ref", pykit::none()),
                       kw("detail", a["detail"]));
}

}  // namespace

const char* const template_e2b_doc =
    "E2B template builder: template aliases built from a registry image.\n"
    "\n"
    "On E2B a template is an alias under which the template service keeps builds; an\n"
    "alias is usable once it exists and carries a tag. ``E2BTemplateBuilder`` builds\n"
    "such aliases from a container image (with optional registry credentials) or, as\n"
    "deprecated fallbacks, from a Dockerfile or a base template, with packages\n"
    "installed on top, and ensures the shared default alias that ``E2BSandbox.create``\n"
    "can start from. Its methods block on the network: run them in a worker thread\n"
    "from async code.";

void body_template_e2b(pykit::Module& m) {
    m.import("json");
    m.import("shlex");
    m.from_import("typing", "Any");
    // The "e2b" imports come before the class is defined, and an error in either goes to
    // "raise_install_hint" with the pip command for the user.
    try {
        m.from_import("e2b", {"Template", "default_build_logger", "wait_for_port"});
        m.from_import("e2b.template.main", "TemplateBuilder");
    } catch (const pykit::Error& e) {
        raise_install_hint(e,                                        "The 'e2b' package is required for E2BTemplateBuilder. Install it with: "
                                        "pip install 'halvo-sandbox[e2b]'");
    }
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_SANDBOX_IMAGE", "E2BConfig"});
    m.from_import("halvo_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.from_import("halvo_sandbox.template.base", "BaseTemplateBuilder");
    m.from_import("halvo_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                    "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));
    // "_create_template" looks up this command and the port below by name. They belong together:
    // without a "ready_cmd", readiness means that the port is open, so a change to one may call
    // for a change to the other.
    m.set("_DEFAULT_CI_START_CMD", pykit::str("sudo /root/.jupyter/start-up.sh"));
    m.set("_DEFAULT_CI_PORT", pykit::integer(49999));

    // Adds the provider-specific parts; "ensure", "_resolve_ref", "_make_ref" and "_skipped" are
    // inherited. "ensure" thus runs "is_usable", then the traced "build", which calls
    // "_create_template" and reports errors through "_failed".
    m.cls("E2BTemplateBuilder", {m.get("BaseTemplateBuilder")})
        .doc("Builds and ensures E2B template aliases.\n\n"
             "An alias counts as usable when it exists and carries at least one tag (a\n"
             "finished build). The builder keeps no state beyond its two options: every\n"
             "call asks the E2B template service afresh.\n\n"
             "Args:\n"
             "    api_key: The E2B API key; None lets the E2B package read its environment.\n"
             "    domain: An E2B domain override; None keeps the E2B package's default.")
        .method("__init__", "(self, *, api_key: str | None = None, domain: str | None = None) -> None", init)
        .property("provider", "(self) -> SandboxProvider", provider,
                  "The E2B provider, stamped into every reference this builder makes.")
        .property("supports_build", "(self) -> bool", supports_build, "True: E2B builds reusable template aliases.")
        .method("is_usable", "(self, template_id: str) -> bool", is_usable,
                "Whether the alias exists and has at least one tag.\n\n"
                "A failed check is logged and answers False.")
        .method("_alias_exists", "(self, template_id: str) -> bool", alias_exists,
                "Whether the alias exists; a failed check is logged and answers False.")
        .attr("build", traced_build(m))
        .method("ensure_default", "(self) -> str | None", ensure_default,
                "Ensure the shared default alias, built from the default sandbox image.\n\n"
                "Returns the alias when it is usable (building it on first use), or None after\n"
                "a logged warning, which leaves the choice of template to E2B.")
        .method("_create_template", "(self, spec: TemplateSpec) -> TemplateBuilder", create_template,
                "Compose the recipe: one base source, the package install, the start command.")
        .method("_from_registry", "(self, image: str, auth: RegistryAuth | None) -> TemplateBuilder", from_registry,
                "Start a definition from a registry image, logging in with ``auth`` when given.")
        .method("_api_opts", "(self) -> dict[str, Any]", api_opts,
                "The E2B keyword options that are set (``api_key``, ``domain``), in a new dict.")
        .method("_failed", "(self, detail: str) -> TemplateBuildResult", failed,
                "A FAILED result without a reference, carrying ``detail``.")
        .build();
}

}  // namespace halvo_sandbox
