// halvo_sandbox.template.base: the template builder interface and its ensure flow.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// Returns an empty Ref, which tests false and differs from Python's None, when "_resolve_ref"
// finds nothing usable. Otherwise it returns the SKIPPED result. Both steps are Python method
// calls on "self", so a subclass override of "_resolve_ref" or "_skipped" takes effect here.
Ref skipped_if_usable(const Ref& self, const Ref& spec, const char* detail) {
    Ref template_id = pykit::attr(spec, "template_id");
    Ref ref = pykit::call_method(self, "_resolve_ref", template_id);
    if (ref.is_none()) return {};
    return pykit::call_method(self, "_skipped", ref, detail);
}

// Runs the ensure flow and lets errors escape to "ensure". Without "force_rebuild" the order is
// check, build, then a second check if the build reports FAILED. With it both checks are left out,
// so an existing template neither prevents the build nor hides its failure.
Ref ensure_or_raise(const Args& a) {
    Ref self = a.self();
    Ref spec = a["spec"];
    if (!pykit::truthy(pykit::attr(spec, "force_rebuild").get())) {
        Ref skipped = skipped_if_usable(self, spec, "already usable");
        if (skipped) return skipped;
    }
    // An exception from "build" leaves this function at once and so bypasses the second check
    // below; that check is reached only when "build" returns a FAILED result.
    Ref result = pykit::call_method(self, "build", spec);
    Ref status = pykit::attr(result, "status");
    // The status is compared by identity, so "build" has to return the "TemplateBuildStatus"
    // member itself. A value that is merely equal to FAILED would be returned without the second
    // look.
    Ref failed = pykit::attr(a.global("TemplateBuildStatus"), "FAILED");
    // A concurrent builder may have won the race: its template serves as well.
    if (status.is(failed.get()) && !pykit::truthy(pykit::attr(spec, "force_rebuild").get())) {
        Ref skipped = skipped_if_usable(self, spec, "usable after failed build (concurrent build?)");
        if (skipped) return skipped;
    }
    return result;
}

// Turns a caught failure into a log warning plus a FAILED result with no reference. "ensure" calls
// it from its catch block, after it has let exceptions outside "Exception" pass.
Ref failed_result(const Args& a, const pykit::Error& error) {
    // Marked as handled, so the log record carries the traceback and anything
    // raised from here on chains to the failure as its context.
    pykit::Handling handling(error.value());
    Ref stage;
    // A "CodeInterpreterError" brings its own stage; another exception, say a ValueError out of
    // "build", is filed under TEMPLATE_BUILD. The same stage object goes into the log record as
    // "error_code" and into the result, so the two agree.
    if (pykit::check(PyObject_IsInstance(error.value(), a.global("CodeInterpreterError").get())))
        stage = pykit::attr(error.object(), "stage");
    else
        stage = pykit::attr(a.global("Stage"), "TEMPLATE_BUILD");
    Ref template_id = pykit::attr(a["spec"], "template_id");
    // "%R" prints the repr of the template id and "%S" the str of the error, so id "demo" and
    // error "timed out" give "ensure failed for template 'demo': timed out".
    Ref message = pykit::check(PyUnicode_FromFormat("ensure failed for template %R: %S", template_id.get(), error.value()));
    Ref extra = pykit::dict();
    pykit::check(PyDict_SetItemString(extra.get(), "error_code", stage.get()));
    pykit::call_method(a.global("logger"), "warning", message, kw("exc_info", true), kw("extra", extra));
    Ref failed = pykit::attr(a.global("TemplateBuildStatus"), "FAILED");
    // The result carries the bare error text; the template id is added in the log message only.
    Ref detail = pykit::check(PyObject_Str(error.value()));
    return pykit::call(a.global("TemplateBuildResult"), kw("status", failed), kw("template_ref", pykit::none()),
                       kw("detail", detail), kw("stage", stage));
}

Ref ensure(Args a) {
    try {
        return ensure_or_raise(a);
    } catch (const pykit::Error& e) {
        // Only ordinary failures become results: cancellation, a keyboard
        // interrupt or an exit request must still stop the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return failed_result(a, e);
    }
}

// Hands back the id itself, not a copy or a looked-up name. A None answer is what makes
// "skipped_if_usable" return empty and so lets "ensure" go on to build.
Ref resolve_ref(Args a) {
    Ref template_id = a["template_id"];
    Ref usable = pykit::call_method(a.self(), "is_usable", template_id);
    return pykit::truthy(usable.get()) ? template_id : pykit::none();
}

// Reads "provider" from the instance, so the property a subclass defines decides the tag and this
// method needs no override per provider.
Ref make_ref(Args a) {
    Ref provider = pykit::attr(a.self(), "provider");
    return pykit::call(a.global("TemplateRef"), kw("provider", provider), kw("value", a["value"]));
}

// The value is wrapped through "_make_ref", so a skipped template carries the same kind of
// reference as a freshly built one.
Ref skipped(Args a) {
    Ref status = pykit::attr(a.global("TemplateBuildStatus"), "SKIPPED");
    Ref ref = pykit::call_method(a.self(), "_make_ref", a["value"]);
    return pykit::call(a.global("TemplateBuildResult"), kw("status", status), kw("template_ref", ref),
                       kw("detail", a["detail"]));
}

// `property(abstractmethod(getter))`, keeping the getter's return annotation.
Ref abstract_property(pykit::Module& m, const char* name, const char* signature, const char* qualname,
                      const char* doc) {
    Ref getter = pykit::make_function(m.globals(), pykit::FunctionSpec{name, signature, pykit::not_implemented, nullptr, doc,
                                                                       qualname});
    // The getter has to be marked before it is wrapped: "property" reports itself abstract when
    // its getter is, and ABC relies on that to refuse an incomplete subclass.
    Ref abstract_getter = pykit::call(m.get("abstractmethod"), getter);
    return pykit::call(reinterpret_cast<PyObject*>(&PyProperty_Type), abstract_getter);
}

}  // namespace

const char* const template_base_doc =
    "Provider-agnostic template builder interface.\n"
    "\n"
    "A builder turns a ``TemplateSpec`` into a reusable provider template and reports\n"
    "the outcome as a ``TemplateBuildResult``. Builders are synchronous; async callers\n"
    "run them in an executor.";

void body_template_base(pykit::Module& m) {
    // These imports come first because the class definition below needs "ABC" as its base and
    // "abstract_property" fetches "abstractmethod" from this module.
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.errors", {"CodeInterpreterError", "Stage"});
    m.from_import("halvo_sandbox.template.models",
                  {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    // Four members are abstract: "provider", "supports_build", "is_usable" and "build". A subclass
    // that leaves one out cannot be instantiated. "ensure" and the three underscore helpers are
    // concrete and work through those four.
    m.cls("BaseTemplateBuilder", {m.get("ABC")})
        .doc("Builds and ensures reusable sandbox templates at one provider.\n\n"
             "Subclasses give the provider, whether it can build, how a template handle is\n"
             "judged usable and how a build runs; ``ensure`` combines them into an\n"
             "idempotent step that reports ordinary failures as a FAILED result, so a\n"
             "runtime can fall back to a default sandbox rather than crash.")
        .attr("provider", abstract_property(m, "provider", "(self) -> SandboxProvider", "BaseTemplateBuilder.provider",
                                            "The backend this builder targets, stamped into every reference it makes."))
        .attr("supports_build",
              abstract_property(m, "supports_build", "(self) -> bool", "BaseTemplateBuilder.supports_build",
                                "Whether ``build`` produces a reusable reference (False where the provider has no "
                                "template mechanism)."))
        .method("is_usable", "(self, template_id: str) -> bool", pykit::not_implemented,
                "Whether a template that can back a sandbox creation resolves for ``template_id``.")
        .abstract()
        .method("build", "(self, spec: TemplateSpec) -> TemplateBuildResult", pykit::not_implemented,
                "Produce or refresh the template ``spec`` describes.\n\n"
                "A provider that cannot build returns an UNSUPPORTED result with no reference\n"
                "rather than raising.")
        .abstract()
        .method("ensure", "(self, spec: TemplateSpec) -> TemplateBuildResult", ensure,
                "Make sure the template exists, building it only when needed.\n\n"
                "Reuses a usable template unless ``spec.force_rebuild`` is set, builds\n"
                "otherwise, and accepts a template that a concurrent build finished after\n"
                "this build failed. Never raises an ``Exception``: a failure on the way is\n"
                "logged and returned as a FAILED result carrying its stage.")
        .method("_resolve_ref", "(self, template_id: str) -> str | None", resolve_ref,
                "The provider-native reference for ``template_id`` when usable, else None.\n\n"
                "The default is the handle itself (an E2B alias equals its handle). Overrides\n"
                "return a name, never the id of one build, so the reference stays stable\n"
                "across rebuilds.")
        .method("_make_ref", "(self, value: str) -> TemplateRef", make_ref,
                "Wrap a provider-native reference into a ``TemplateRef`` tagged with ``provider``.")
        .method("_skipped", "(self, value: str, detail: str) -> TemplateBuildResult", skipped,
                "A SKIPPED result for an already-usable template; ``detail`` says why.")
        .build();
}

}  // namespace halvo_sandbox
