// halvo_sandbox.code_interpreter.base: the abstract code-interpreter sandbox
// and the package-install flow that every backend runs after start.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

// The parent runs first and receives just the leftover keywords; language and additional_packages
// are consumed here. The language is stored without a check, so a backend that supports fewer
// languages has to test it itself.
Ref init(Args a) {
    Ref self = a.self();
    Ref next_init = pykit::super_attr(a.defining_class(), self, "__init__");
    Ref no_args = pykit::check(PyTuple_New(0));
    pykit::call_star(next_init.get(), no_args.get(), a.borrow("kwargs"));
    pykit::set_attr(self.get(), "language", a["language"]);
    // Never a shared default: each instance owns its list.
    Ref packages = a["additional_packages"];
    // None and an empty list both turn into a new empty list, so later code can test the attribute
    // for truth and iterate over it without a None check. A non-empty value is stored as passed.
    pykit::set_attr(self.get(), "additional_packages",
                    pykit::truthy(packages.get()) ? packages : pykit::check(PyList_New(0)));
    return pykit::none();
}

// Picks the first non-empty text. With no error and no standard error, a status value of "timeout"
// and an exit code of None give "timeout (exit code None)", because %S applies str() to both
// objects. The result is therefore usable in a message even when the run left no text.
Ref detail(Args a) {
    Ref result = a["result"];
    Ref error = pykit::attr(result, "error");
    if (pykit::truthy(error.get())) return error;
    Ref stderr_text = pykit::attr(result, "stderr");
    if (pykit::truthy(stderr_text.get())) return stderr_text;
    Ref status_value = pykit::attr(pykit::attr(result, "status"), "value");
    Ref exit_code = pykit::attr(result, "exit_code");
    return pykit::check(PyUnicode_FromFormat("%S (exit code %S)", status_value.get(), exit_code.get()));
}

// The package list as it may appear in a message: credentials in index or
// VCS URLs are masked.
Ref shown_packages(const Args& a, const Ref& packages) {
    return pykit::call(a.global("_redact_package_list"), packages);
}

// Puts a language check in front of _install_additional_packages. An unsupported language ends in
// a warning here, whereas a direct call to the install method goes straight to get_install_code.
// The check comes before the package list is looked at, so the warning is logged even when no
// packages were asked for.
Coro setup_python_channels(Args a) {
    Ref self = a.self();
    Ref language = pykit::attr(self, "language");
    Ref supported = pykit::call(a.global("supports_automatic_install"), language);
    if (!pykit::truthy(supported.get())) {
        Ref message = pykit::call_method(self, "_non_python_skip_message");
        pykit::call_method(a.global("logger"), "warning", message);
        co_return pykit::none();
    }
    Ref installing = pykit::call_method(self, "_install_additional_packages");
    // Creating the coroutine object runs nothing; the await does the work. An error raised by the
    // install passes through to the caller unchanged.
    Ref ignored = co_await pykit::await(installing);
    co_return pykit::none();
}

Ref non_python_skip_message(Args a) {
    Ref self = a.self();
    Ref messages = a.global("PackageInstallErrorMessage");
    Ref packages = pykit::attr(self, "additional_packages");
    Ref note = pykit::str("");
    // The note about dropped packages is built just when some were requested, and it shows the
    // masked list rather than the raw one.
    if (pykit::truthy(packages.get()))
        note = pykit::format(pykit::attr(messages, "PACKAGES_DROPPED").get(), shown_packages(a, packages));
    Ref language = pykit::attr(self, "language");
    // The arguments are language, note, language, so the NON_PYTHON_SKIPPED template has to take
    // the language twice, around the note.
    return pykit::format(pykit::attr(messages, "NON_PYTHON_SKIPPED").get(), language, note, language);
}

// Runs the install as ordinary code in the sandbox: get_install_code turns language and packages
// into source, the backend's execute_code runs it, and _raise_if_failed turns a bad result into an
// exception.
Coro install_additional_packages(Args a) {
    Ref self = a.self();
    Ref packages = pykit::attr(self, "additional_packages");
    // With no packages the method returns before any code is built, so a plain sandbox pays for no
    // extra execution.
    if (!pykit::truthy(packages.get())) co_return pykit::none();
    Ref code = pykit::call(a.global("get_install_code"), pykit::attr(self, "language"), packages);
    // This calls back into the backend. A backend whose execute_code starts the sandbox on demand
    // must already count as started at this point, or the start would call itself again through
    // this line.
    Ref installing = pykit::call_method(self, "execute_code", code, kw("timeout", a.global("DEFAULT_INSTALL_TIMEOUT")));
    Ref result = co_await pykit::await(installing);
    // By its contract execute_code reports a failed run or a time-out in the result and does not
    // raise. Without this check a failed install would pass for a ready sandbox.
    pykit::call_method(self, "_raise_if_failed", result);
    co_return pykit::none();
}

Ref raise_if_failed(Args a) {
    Ref self = a.self();
    Ref result = a["result"];
    Ref success = pykit::attr(a.global("ExecutionStatus"), "SUCCESS");
    // Compares by identity, which works because enum members are singletons. A status other than
    // the SUCCESS member, a time-out included, leads to the exception below, and so does a plain
    // string that merely has the same text.
    if (pykit::attr(result, "status").is(success.get())) return pykit::none();
    Ref template_text = pykit::attr(a.global("PackageInstallErrorMessage"), "INSTALL_FAILED");
    // The masked list is for the message alone; the install itself uses the raw list, since masked
    // URLs could not be used to fetch anything.
    Ref packages = shown_packages(a, pykit::attr(self, "additional_packages"));
    Ref message = pykit::format(template_text.get(), packages, pykit::call_method(self, "_detail", result));
    Ref stage = pykit::attr(a.global("Stage"), "PACKAGE_INSTALL");
    // The Python exception object travels inside a C++ exception, and its stage attribute argument
    // marks the failure as one of package installation and not of user code.
    throw pykit::Error(pykit::call(a.global("SandboxExecutionError"), message, kw("stage", stage)));
}

Coro not_implemented(Args) {
    PyErr_SetNone(PyExc_NotImplementedError);
    pykit::rethrow_current();
    // Control does not get here, because rethrow_current throws. The statement has to stay all the
    // same: a co_ keyword in the body is what makes this function a coroutine.
    co_return pykit::none();
}

// A property getter, not a coroutine, so the error appears on reading the attribute. No return
// follows because rethrow_current leaves by throwing.
Ref sandbox_id(Args) {
    PyErr_SetNone(PyExc_NotImplementedError);
    pykit::rethrow_current();
}

// Not marked abstract, unlike the members before it in the class, so a backend that keeps no
// transport state can inherit this and callers can invoke it on whichever backend they hold.
Ref reset_transport(Args) { return pykit::none(); }

}  // namespace

const char* const code_interpreter_base_doc =
    "Abstract code-interpreter sandbox: code and command execution, lease renewal and\n"
    "the package installation that every backend runs once its sandbox is up.";

void body_code_interpreter_base(pykit::Module& m) {
    // The functions above find these names through a.global when they run. Dropping an import such
    // as get_install_code would therefore not fail here but at the first package install.
    m.from_import("abc", "abstractmethod");
    m.from_import("collections.abc", "Callable");
    m.from_import("typing", "Any");
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.base", "BaseSandbox");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_INSTALL_TIMEOUT", "Language", "PackageInstallErrorMessage"});
    m.from_import("halvo_sandbox.errors", {"SandboxExecutionError", "Stage"});
    m.from_import("halvo_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
    m.from_import("halvo_sandbox.utils", {"_redact_package_list", "get_install_code", "supports_automatic_install"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    // Four members are abstract here, and terminate and download_file are still abstract from
    // BaseSandbox. Python refuses to instantiate a backend until it defines all six.
    m.cls("CodeInterpreterSandbox", {m.get("BaseSandbox")})
        .doc("Abstract sandbox that runs code and shell commands.\n\n"
             "Adds to the lifecycle of `BaseSandbox` the sandbox's language and the packages\n"
             "to install into it, code and command execution, lease renewal, the sandbox id\n"
             "and a transport reset hook. Backends call `_setup_python_channels` (or\n"
             "`_install_additional_packages`) once, right after their sandbox has started.")
        .method("__init__",
                "(self, language: str = Language.PYTHON, additional_packages: list[str] | None = None,"
                " **kwargs: Any) -> None",
                init,
                "Initialize the sandbox.\n\n"
                "Args:\n"
                "    language: Programming language of the sandbox; it also selects the\n"
                "        installer for `additional_packages`. Stored as given.\n"
                "    additional_packages: pip requirement specifiers to install once the\n"
                "        sandbox is ready.\n"
                "    **kwargs: Passed on to `BaseSandbox`, which ignores them.")
        .method("_detail", "(self, result: ExecutionResult) -> str", detail,
                "The most informative failure text of `result`: its error, else its standard\n"
                "error, else its status with the exit code.")
        .coroutine("_setup_python_channels", "(self) -> None", setup_python_channels,
                   "Install `additional_packages` when the language has an automatic installer.\n\n"
                   "For any other language, log a warning and install nothing; the sandbox still\n"
                   "runs that language.")
        .method("_non_python_skip_message", "(self) -> str", non_python_skip_message,
                "The warning logged when the language has no automatic installer.")
        .coroutine("_install_additional_packages", "(self) -> None", install_additional_packages,
                   "Install `additional_packages` through `execute_code`.\n\n"
                   "Raises:\n"
                   "    ValueError: The language has no automatic installer.\n"
                   "    SandboxExecutionError: The installation did not succeed.")
        .method("_raise_if_failed", "(self, result: ExecutionResult) -> None", raise_if_failed,
                "Raise `SandboxExecutionError` unless the installation `result` succeeded.")
        .coroutine("execute_code",
                   "(self, code: str, timeout: int | None = None, files: list[SandboxFile] | None = None,"
                   " upload_dir: str | None = None, on_stdout: Callable[[str], None] | None = None,"
                   " on_stderr: Callable[[str], None] | None = None, **kwargs: Any) -> ExecutionResult",
                   not_implemented,
                   "Run `code` in the sandbox's interpreter.\n\n"
                   "Args:\n"
                   "    code: The source to run.\n"
                   "    timeout: Seconds; None for the default of 30, zero or less for no limit.\n"
                   "    files: Files uploaded before the code runs.\n"
                   "    upload_dir: Where `files` go; None for the backend's default.\n"
                   "    on_stdout: Called with each line of standard output (best effort).\n"
                   "    on_stderr: Called with each line of standard error (best effort).\n"
                   "    **kwargs: Backend-specific execution options.\n\n"
                   "Returns:\n"
                   "    The result; failures of the code and time-outs are reported in it.")
        .abstract()
        .coroutine("execute_command",
                   "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"
                   " -> ExecutionResult",
                   not_implemented,
                   "Run `cmd` as a shell command.\n\n"
                   "Args:\n"
                   "    cmd: The command line.\n"
                   "    env: Environment variables of the command.\n"
                   "    timeout: Seconds; None for the default of 30, zero or less for no limit.")
        .abstract()
        .coroutine("set_timeout", "(self, seconds: int) -> None", not_implemented,
                   "Renew or adjust the sandbox's lease to `seconds`; a no-op where the provider\n"
                   "cannot change it.")
        .abstract()
        .property("sandbox_id", sandbox_id,
                  "The provider's id of the sandbox instance, or None before it has started.")
        .abstract()
        .method("reset_transport", "(self) -> None", reset_transport,
                "Reset transport state that a provider client package keeps across sandbox\n"
                "instances, such as a process-wide client bound to an earlier event loop.\n"
                "Nothing to reset here; backends whose client keeps such state override it.")
        .build();
}

}  // namespace halvo_sandbox
