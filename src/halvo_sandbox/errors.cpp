// halvo_sandbox.errors: failure stages and the error hierarchy.
#include "halvo_sandbox/modules.hpp"

#include <unordered_set>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Ref;

// Builds the `Stage` enum and the exception classes that carry a stage, and decides whether a
// failure is worth retrying. The root error's constructor stores the stage and an optional
// classifier on the instance; the `transient` property reads the classifier later and applies it
// along the cause chain. Without a classifier it falls back to the module's `_default_classifier`,
// which hands the question to `BaseSandbox`. The subclasses inherit all of this, and only the
// not-initialized error has its own constructor, which fixes the stage before it delegates to the
// root.
Ref error_init(Args a) {
    Ref self = a.self();
    // The lookup starts from the class that defines this method, not from the type of `self`;
    // otherwise an instance of a subclass would find this same constructor again and recurse.
    Ref base_init = pykit::super_attr(a.defining_class(), self, "__init__");
    pykit::call(base_init, a["message"]);
    pykit::set_attr(self.get(), "stage", a["stage"]);
    pykit::set_attr(self.get(), "_classifier", a["classifier"]);
    return pykit::none();
}

// This error's classifier judges every link, starting with the error itself; a classifier stored
// on a cause is not consulted. For an error raised from X, the error is tested first, then X, and
// the first true verdict ends the walk.
Ref error_transient(Args a) {
    Ref self = a.self();
    Ref classifier = pykit::attr(self, "_classifier");
    // The fallback is looked up by name on each read, so rebinding `_default_classifier` in the
    // module takes effect for existing errors too.
    if (!pykit::truthy(classifier.get())) classifier = a.global("_default_classifier");
    // Walk the explicit causes; a chain that loops back on itself (only a
    // hand-made __cause__ can do that) ends at the first repeat.
    std::unordered_set<PyObject*> seen;
    // Only `__cause__` is followed. An exception that was merely being handled when this one was
    // raised sits in `__context__` and does not count.
    for (Ref current = self; !current.is_none(); current = pykit::attr(current, "__cause__")) {
        // Links are compared by identity. In a loop A, B, A each of the two is judged once, and
        // the second visit to A ends the walk with false.
        if (!seen.insert(current.get()).second) break;
        Ref verdict = pykit::call(classifier, current);
        if (pykit::truthy(verdict.get())) return pykit::boolean(true);
    }
    return pykit::boolean(false);
}

Ref default_classifier(Args a) {
    // Resolved at call time, so loading this module does not require `halvo_sandbox.base`.
    Ref base_sandbox = pykit::from_import("halvo_sandbox.base", "BaseSandbox");
    return pykit::call_method(base_sandbox, "_is_transient_create_error", a[0]);
}

Ref not_initialized_init(Args a) {
    Ref self = a.self();
    Ref kwargs = a["kwargs"];
    Ref stage_key = pykit::str("stage");
    // `PyDict_Pop` returns 0 for a missing key and 1 for a removed one, so only a negative result
    // is a failure. A stage given by the caller is discarded: `stage=Stage.CREATE` still yields
    // `NOT_INITIALIZED`.
    if (PyDict_Pop(kwargs.get(), stage_key.get(), nullptr) < 0) pykit::rethrow_current();
    Ref stage = pykit::attr(a.global("Stage"), "NOT_INITIALIZED");
    pykit::check(PyDict_SetItem(kwargs.get(), stage_key.get(), stage.get()));
    Ref base_init = pykit::super_attr(a.defining_class(), self, "__init__");
    Ref args = pykit::tuple({a["message"]});
    // The remaining keywords, such as `classifier`, travel on to the root constructor, whose
    // signature decides which names are accepted.
    pykit::call_star(base_init.get(), args.get(), kwargs.get());
    return pykit::none();
}

}  // namespace

const char* const errors_doc =
    "Lifecycle errors of the library: every error names the stage at which it happened\n"
    "and answers whether it is transient (worth retrying).";

void body_errors(pykit::Module& m) {
    m.from_import("collections.abc", "Callable");
    m.from_import("enum", "StrEnum");
    m.from_import("typing", "Any");

    // Each row is a member name and its string value. `not_initialized_init` looks up
    // `NOT_INITIALIZED` by name, so that row cannot be renamed alone.
    const char* const stages[][2] = {
        {"SNAPSHOT_RESOLVE", "snapshot_resolve"}, {"CREATE", "create"},
        {"GET_INFO", "get_info"},                 {"EXECD_PROBE", "execd_probe"},
        {"JUPYTER_PROBE", "jupyter_probe"},       {"INTERPRETER_INIT", "interpreter_init"},
        {"SESSION_START", "session_start"},       {"PROCESS_START", "process_start"},
        {"TEMPLATE_BUILD", "template_build"},     {"PACKAGE_INSTALL", "package_install"},
        {"EXECUTION", "execution"},               {"TERMINATE", "terminate"},
        {"DOWNLOAD", "download"},                 {"NOT_INITIALIZED", "not_initialized"},
    };
    pykit::ClassBuilder stage = m.cls("Stage", {m.get("StrEnum")});
    stage.doc("Lifecycle stage at which a failure happened; also the `error_code` of log records.");
    for (const auto& s : stages) stage.attr(s[0], pykit::str(s[1]));
    stage.build();

    // The expression is evaluated in the module's namespace and needs the `Callable` imported
    // above.
    m.set("TransientClassifier", m.eval("Callable[[BaseException], bool]"));

    // With `RuntimeError` as the base, an `except RuntimeError` also catches every error of this
    // hierarchy. The built class is kept because the subclasses below take it as their base.
    Ref base_error =
        m.cls("CodeInterpreterError", {pykit::Ref::borrow(PyExc_RuntimeError)})
            .doc("Root of the library's lifecycle errors.\n\n"
                 "Carries the `stage` at which the failure happened and judges, through its\n"
                 "classifier, whether it or any exception down its cause chain is transient.")
            .method("__init__",
                    "(self, message: str, *, stage: Stage, classifier: TransientClassifier | None = None) -> None",
                    error_init)
            .property("transient", error_transient,
                      "Whether this error or any exception down its `__cause__` chain is transient.")
            .build();

    m.cls("TemplateBuildError", {base_error}).doc("A template build or ensure failed.").build();
    m.cls("SandboxStartError", {base_error}).doc("A sandbox or session failed to start.").build();
    m.cls("SandboxExecutionError", {base_error})
        .doc("Code or command execution, or package installation, failed after start.")
        .build();
    m.cls("SandboxTerminateError", {base_error}).doc("Teardown failed after every retry.").build();
    m.cls("SandboxNotInitializedError", {base_error})
        .doc("An operation was attempted before the sandbox was initialized or started.")
        .method("__init__", "(self, message: str = 'Sandbox is not initialized', **kwargs: Any) -> None",
                not_initialized_init)
        .build();

    m.def("_default_classifier", "(exc: BaseException) -> bool", default_classifier,
          "The root sandbox class's transient-create predicate, applied to one exception.");
}

}  // namespace halvo_sandbox
