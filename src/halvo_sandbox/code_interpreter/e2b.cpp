// halvo_sandbox.code_interpreter.e2b: the E2B backend of the code-interpreter
// sandbox interface.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"

#include <string>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

// Message of the ImportError that body_code_interpreter_e2b raises when an httpx or e2b import
// fails. It names the pip extra that brings in both packages.
const char* const install_hint =
    "e2b-code-interpreter and httpx packages are required. Install them with: pip install 'halvo-sandbox[e2b]'";

// ---------------------------------------------------------------- helpers

void warn(const Args& a, const Ref& message) { pykit::call_method(a.global("logger"), "warning", message); }

// PyObject_IsInstance answers 1, 0 or -1 with a Python error set, so the result passes through
// check before it is compared with 1. `cls` may also be a tuple of classes, as in
// is_transient_create_error and download_file.
bool is_instance(PyObject* o, const Ref& cls) { return pykit::check(PyObject_IsInstance(o, cls.get())) == 1; }

// Compares by Python's rules, not by type: an int status code of 200 equals httpx's `codes.OK`
// enum member, so download_via_url can compare the two directly. An exit code of None counts as
// different from 0.
bool not_equal(PyObject* left, PyObject* right) {
    return pykit::check(PyObject_RichCompareBool(left, right, Py_NE)) == 1;
}

// Builds the exception without raising it; the caller throws it. Callers do so ahead of their try
// blocks, so using an unwired object raises instead of being turned into a failed ExecutionResult
// or a None.
Ref not_initialized(const Args& a) { return pykit::call(a.global("SandboxNotInitializedError")); }

// The entries of `logs.<stream>` as one text. The client's entries are output
// chunks that keep their own line breaks, so they are concatenated as they are.
Ref joined_output(const Ref& logs, const char* stream) {
    // Missing output is normal, not an error: a falsy `logs` object, like an empty or None stream
    // below, gives "" so that the result's text fields are always strings.
    if (!pykit::truthy(logs.get())) return pykit::str("");
    Ref entries = pykit::attr(logs, stream);
    if (!pykit::truthy(entries.get())) return pykit::str("");
    Ref empty = pykit::str("");
    // Joining on the empty string turns ["a\n", "b"] into "a\nb". The join accepts only str
    // entries; another type raises a TypeError, which execute_code reports as an ERROR result.
    return pykit::check(PyUnicode_Join(empty.get(), entries.get()));
}

// Builds the result for a run that ended in an exception: the text of `exc` becomes the error and
// no output is passed. `status_member` is the attribute name on ExecutionStatus, "TIMEOUT" or
// "ERROR". It leaves the span alone, so callers set the span status themselves before calling it.
Ref failure_result(const Args& a, const char* status_member, const Ref& code, PyObject* exc, const Ref& start_time) {
    Ref status = pykit::attr(a.global("ExecutionStatus"), status_member);
    Ref error = pykit::check(PyObject_Str(exc));
    Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
    return pykit::call(pykit::attr(a.global("ExecutionResult"), "create"), kw("status", status), kw("code", code),
                       kw("error", error), kw("duration_ms", duration));
}

// ---------------------------------------------------------------- construction

Ref init(Args a) {
    Ref self = a.self();
    // The lookup starts from the class that defines this method rather than from the type of self;
    // otherwise a subclass instance would find this same `__init__` again and recurse.
    Ref base_init = pykit::super_attr(a.defining_class(), self, "__init__");
    pykit::call(base_init, kw("language", a["language"]), kw("additional_packages", a["additional_packages"]));
    // The three handles start as None and are filled together by create_once. Until then the run
    // and download methods raise SandboxNotInitializedError, while terminate and set_timeout do
    // nothing.
    pykit::set_attr(self.get(), "sandbox", pykit::none());
    pykit::set_attr(self.get(), "files", pykit::none());
    pykit::set_attr(self.get(), "commands", pykit::none());
    return pykit::none();
}

// create_once hands this method to SandboxStartError as its classifier. It looks at the type of
// the given exception alone and does not follow its cause, so it has to be given the provider's
// own error and not the SandboxStartError wrapped around it.
Ref is_transient_create_error(Args a) {
    PyObject* exc = a.borrow("exc");
    Ref httpx = a.global("httpx");
    // One tuple lets a single isinstance test cover both libraries. E2B's and httpx's
    // TimeoutException are separate classes that share a name, so both have to be listed.
    Ref kinds = pykit::tuple({a.global("TimeoutException"), a.global("RateLimitException"),
                              pykit::attr(httpx, "TimeoutException"), pykit::attr(httpx, "ConnectError")});
    return pykit::boolean(is_instance(exc, kinds));
}

// Settles the lifetime and the template once, before any attempt, and leaves the attempts to
// retrying_create. A retry therefore repeats neither the template build nor the removal of the
// legacy keyword. What follows the await runs only if an attempt succeeded.
Coro create(Args a) {
    Ref cls = a[0];
    Ref kwargs = a["kwargs"];
    // Pops a legacy `timeout` from the very dict handed on to the provider.
    Ref session_timeout = pykit::call(a.global("resolve_sandbox_timeout"), a["sandbox_timeout"], kw("kwargs", kwargs));
    Ref template_id = a["template"];
    // A template named by the caller wins, and the flag is then ignored. With no name and no flag,
    // template_id stays None and is passed on as None.
    if (pykit::truthy(a.borrow("ensure_default_template")) && template_id.is_none()) {
        Ref builder_class = pykit::from_import("halvo_sandbox.template.e2b", "E2BTemplateBuilder");
        Ref builder = pykit::call(builder_class, kw("api_key", a["api_key"]), kw("domain", a["domain"]));
        // The ensure may build the template (minutes, the first time); to_thread
        // keeps the loop free and carries the context, so its span nests here.
        Ref to_thread = pykit::attr(a.global("asyncio"), "to_thread");
        // The bound method is passed uncalled, so that it runs in the worker thread. Calling it
        // here would block the event loop for the length of the build.
        Ref ensuring = pykit::call(to_thread, pykit::attr(builder, "ensure_default"));
        Ref ensured = co_await pykit::await(ensuring);
        template_id = ensured;
    }
    span_attrs(a, {{"TEMPLATE_ID", template_id}});

    // The keys have to match the keyword-only parameters of `_create_once`. The lifetime travels
    // as `session_timeout` and gets the provider's name `timeout` only there, which keeps it apart
    // from a `timeout` in the caller's extra keywords.
    Ref named = pykit::dict();
    pykit::check(PyDict_SetItemString(named.get(), "api_key", a.borrow("api_key")));
    pykit::check(PyDict_SetItemString(named.get(), "domain", a.borrow("domain")));
    pykit::check(PyDict_SetItemString(named.get(), "template", template_id.get()));
    pykit::check(PyDict_SetItemString(named.get(), "language", a.borrow("language")));
    pykit::check(PyDict_SetItemString(named.get(), "additional_packages", a.borrow("additional_packages")));
    pykit::check(PyDict_SetItemString(named.get(), "session_timeout", session_timeout.get()));
    Ref creating = retrying_create(a, cls, named, kwargs);
    Ref instance = co_await pykit::await(creating);
    // The id exists only once an attempt has succeeded, so the span of a failed create carries the
    // template id but no sandbox id.
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(instance, "sandbox_id")}});
    co_return instance;
}

// Works in two phases with different failure rules. If the provider call fails there is nothing to
// clean up, and the error is wrapped in SandboxStartError. If wiring or package set-up fails, a
// live sandbox exists, so it is killed first and the original error then leaves unwrapped.
Coro create_once(Args a) {
    Ref cls = a[0];
    // Declared outside the try because the second phase wires this handle into the instance and
    // the rollback needs it to kill the sandbox.
    Ref provider;
    try {
        Ref named = pykit::dict();
        pykit::check(PyDict_SetItemString(named.get(), "api_key", a.borrow("api_key")));
        pykit::check(PyDict_SetItemString(named.get(), "domain", a.borrow("domain")));
        pykit::check(PyDict_SetItemString(named.get(), "template", a.borrow("template")));
        pykit::check(PyDict_SetItemString(named.get(), "timeout", a.borrow("session_timeout")));
        Ref create_sandbox = pykit::attr(a.global("AsyncSandbox"), "create");
        Ref keywords = merged_keywords(named, a.borrow("kwargs"), create_sandbox);
        // The null argument tuple means that the provider's create gets keywords only, which are
        // the four set above combined with the caller's extra ones.
        Ref creating = pykit::call_star(create_sandbox.get(), nullptr, keywords.get());
        Ref created = co_await pykit::await(creating);
        provider = created;
    } catch (const pykit::Error& e) {
        // A cancellation passes unchanged; nothing exists yet to roll back.
        if (!e.matches(PyExc_Exception)) throw;
        Ref message = pykit::check(PyUnicode_FromFormat("Failed to start E2B sandbox: %S", e.value()));
        // The classifier is looked up on `cls`, so a subclass that overrides
        // `_is_transient_create_error` has its own version used. The error is raised from the
        // provider's exception, which stays available as the cause.
        Ref error = pykit::call(a.global("SandboxStartError"), message,
                                kw("stage", pykit::attr(a.global("Stage"), "CREATE")),
                                kw("classifier", pykit::attr(cls, "_is_transient_create_error")));
        pykit::raise_from(error, e.object());
    }

    // Both outlive the try block. C++ does not allow co_await inside a catch handler, so the
    // handler only stores the exception and the rollback is awaited afterwards.
    Ref instance;
    Ref failure;
    try {
        // Called through `cls`, so a subclass's create returns an instance of that subclass.
        instance = pykit::call(cls, kw("language", a["language"]), kw("additional_packages", a["additional_packages"]));
        // Wired before the install, which runs through execute_code.
        pykit::set_attr(instance.get(), "sandbox", provider);
        // The package set-up below goes through execute_code, which refuses to run while
        // `sandbox`, `files` or `commands` is falsy. All three must therefore be set before it
        // starts.
        pykit::set_attr(instance.get(), "files", pykit::attr(provider, "files"));
        pykit::set_attr(instance.get(), "commands", pykit::attr(provider, "commands"));
        Ref setting_up = pykit::call_method(instance, "_setup_python_channels");
        Ref ignored = co_await pykit::await(setting_up);
    } catch (const pykit::Error& e) {
        // asyncio's CancelledError derives from BaseException and not from Exception, so it needs
        // its own test. Without it, a cancellation during the package install would skip the
        // rollback and leave the sandbox running.
        Ref cancelled = pykit::attr(a.global("asyncio"), "CancelledError");
        if (!e.matches(cancelled.get()) && !e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (failure) {
        // The sandbox is live and leased: kill it before the error leaves, under
        // a shield so that a second cancellation cannot leak it.
        Ref teardown = pykit::call(pykit::attr(cls, "_rollback"), provider);
        // `_rollback` has only produced a coroutine so far; the kill happens while this shielded
        // wrapper is awaited. Since `_rollback` logs an ordinary kill failure instead of raising
        // it, such a failure does not replace the stored error.
        Ref rolling_back = pykit::call(pykit::attr(cls, "_shielded_rollback"), teardown);
        Ref ignored = co_await pykit::await(rolling_back);
        // Rethrows the stored exception itself, so a cancellation is still a cancellation for the
        // caller and a failed install keeps its own type.
        throw pykit::Error(failure);
    }
    co_return instance;
}

// A static method that takes the provider handle instead of an instance, because the set-up may
// have failed before an instance was made.
Coro rollback(Args a) {
    try {
        Ref killing = pykit::call_method(a["sandbox"], "kill");
        Ref ignored = co_await pykit::await(killing);
    } catch (const pykit::Error& e) {
        // The create error is the one worth surfacing; E2B reaps the sandbox
        // when its lifetime ends.
        if (!e.matches(PyExc_Exception)) throw;
        warn(a, pykit::check(PyUnicode_FromFormat("Failed to kill E2B sandbox after a failed create: %S", e.value())));
    }
    co_return pykit::none();
}

// ---------------------------------------------------------------- code and commands

// Hands the provider's output message to the caller's callback (the closure)
// as one line without its trailing newlines.
Ref stream_adapter(Args a) {
    Ref line = pykit::attr(a["message"], "line");
    // An empty or None line still reaches the callback, as "", so the callback can rely on getting
    // a string.
    Ref text = pykit::truthy(line.get()) ? line : pykit::str("");
    // Removes every trailing newline but no other whitespace: "a\n\n" becomes "a", while "a  \n"
    // keeps its two spaces.
    Ref stripped = pykit::call_method(text, "rstrip", "\n");
    // The closure is the user's on_stdout or on_stderr function, bound by execute_code. Its return
    // value goes back to the provider's client unchanged.
    return pykit::call(a.closure(), stripped);
}

// Raises only for an unwired sandbox and for exceptions outside Exception, such as a cancellation.
// Once the try block is entered, an ordinary failure, whether in the upload, the provider call or
// the reading of its answer, comes back as an ExecutionResult with status TIMEOUT or ERROR.
Coro execute_code(Args a) {
    Ref self = a.self();
    Ref sandbox = pykit::attr(self, "sandbox");
    if (!pykit::truthy(sandbox.get())) throw pykit::Error(not_initialized(a));
    if (!pykit::truthy(pykit::attr(self, "files").get())) throw pykit::Error(not_initialized(a));
    if (!pykit::truthy(pykit::attr(self, "commands").get())) throw pykit::Error(not_initialized(a));
    // Taken before the upload, so duration_ms covers the file transfer as well as the run itself.
    Ref start_time = pykit::call(pykit::attr(a.global("time"), "time"));
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});

    Ref code = a["code"];
    Ref failure;
    try {
        Ref files = a["files"];
        // A None or empty list skips the upload. A file that cannot be written is logged inside
        // `_upload_files` and does not stop the run, so the code may start without it.
        if (pykit::truthy(files.get())) {
            Ref uploading = pykit::call_method(self, "_upload_files", files, a["upload_dir"]);
            Ref ignored = co_await pykit::await(uploading);
        }
        // None here stands for no limit and is turned into the provider's 0 below; a number is
        // passed on as it is.
        Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"]);
        Ref run_kwargs = pykit::dict();
        pykit::check(PyDict_SetItemString(run_kwargs.get(), "language", pykit::attr(self, "language").get()));
        // E2B reads a time-out of the integer 0 as none.
        Ref provider_timeout = effective_timeout.is_none() ? pykit::integer(0) : effective_timeout;
        pykit::check(PyDict_SetItemString(run_kwargs.get(), "timeout", provider_timeout.get()));
        // The key is left out when env is None, so the provider applies its own default. An empty
        // dict is not None and is still passed.
        if (!a["env"].is_none()) pykit::check(PyDict_SetItemString(run_kwargs.get(), "envs", a.borrow("env")));
        // The closure of execute_code is the prototype `adapter` function built in the module
        // body. Each with_closure call below binds one callback to it, so stdout and stderr get
        // separate functions and concurrent runs do not share a callback.
        Ref adapter = a.closure();
        if (!a["on_stdout"].is_none())
            pykit::check(PyDict_SetItemString(run_kwargs.get(), "on_stdout",
                                              pykit::with_closure(adapter.get(), a["on_stdout"]).get()));
        if (!a["on_stderr"].is_none())
            pykit::check(PyDict_SetItemString(run_kwargs.get(), "on_stderr",
                                              pykit::with_closure(adapter.get(), a["on_stderr"]).get()));
        Ref run_args = pykit::tuple({code});
        Ref running = pykit::call_star(pykit::attr(sandbox, "run_code").get(), run_args.get(), run_kwargs.get());
        Ref execution = co_await pykit::await(running);
        // Read as soon as the run ends, so that joining the output and formatting the error are
        // not counted in the duration.
        Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);

        Ref error = pykit::attr(execution, "error");
        // The client reports an exception in the user's code through `execution.error` and not by
        // raising. Such a run therefore takes this normal path and keeps the output it printed
        // before failing.
        Ref status = pykit::attr(a.global("ExecutionStatus"), pykit::truthy(error.get()) ? "ERROR" : "SUCCESS");
        span_attrs(a, {{"STATUS", pykit::attr(status, "value")}});
        Ref logs = pykit::attr(execution, "logs");
        Ref stdout_text = joined_output(logs, "stdout");
        Ref stderr_text = joined_output(logs, "stderr");
        // Called for successful runs too; a falsy error gives "", which keeps the error field a
        // string.
        Ref error_text = pykit::call_method(self, "_format_execution_error", error);
        Ref record = pykit::call(pykit::attr(a.global("ExecutionResult"), "create"), kw("status", status),
                                 kw("code", code), kw("stdout", stdout_text), kw("stderr", stderr_text),
                                 kw("error", error_text), kw("duration_ms", duration));
        co_return record;
    } catch (const pykit::Error& e) {
        // A cancellation is not an Exception and goes on to the awaiting task. Turning it into a
        // result would hide the cancel from asyncio.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    // Only the E2B time-out counts as one; a built-in TimeoutError is an error.
    const char* status = is_instance(failure.get(), a.global("TimeoutException")) ? "TIMEOUT" : "ERROR";
    span_status(a, status);
    co_return failure_result(a, status, code, failure.get(), start_time);
}

// `name`, `value` or `traceback` of an execution error, "" when missing or falsy.
Ref error_part(PyObject* error, const char* name) {
    Ref value = pykit::optional_attr(error, name);
    // Tests for an empty Ref, meaning that the attribute does not exist, before touching the
    // value. A falsy value gives "" as well, so None never appears as the text "None".
    if (!value || !pykit::truthy(value.get())) return pykit::str("");
    // The value may be of any type, while the %U formats in format_execution_error need real str
    // objects, hence the conversion.
    return pykit::check(PyObject_Str(value.get()));
}

// Puts the traceback first and the "name: value" line last, the order in which Python prints an
// exception. It copes with a missing name, value or traceback and falls back to str(error) when
// none of them has text.
Ref format_execution_error(Args a) {
    PyObject* error = a.borrow("error");
    if (!pykit::truthy(error)) return pykit::str("");
    Ref name = error_part(error, "name");
    Ref value = error_part(error, "value");
    Ref head = pykit::check(PyUnicode_FromFormat("%U: %U", name.get(), value.get()));
    // Removes the separator left over when one half is empty. "ValueError" and "bad" stay
    // "ValueError: bad"; "ValueError" alone gives "ValueError: " and then "ValueError"; "bad"
    // alone gives ": bad" and then "bad"; with both empty only "" remains, which the tests below
    // treat as no head.
    head = pykit::call_method(pykit::call_method(head, "strip", ": "), "strip");
    Ref traceback = error_part(error, "traceback");
    if (pykit::truthy(traceback.get())) {
        // Without a head the traceback is returned alone; joining the two would only add an empty
        // line.
        if (!pykit::truthy(head.get())) return pykit::call_method(traceback, "strip");
        Ref text = pykit::check(PyUnicode_FromFormat("%U\n%U", traceback.get(), head.get()));
        return pykit::call_method(text, "strip");
    }
    if (pykit::truthy(head.get())) return head;
    return pykit::check(PyObject_Str(error));
}

// The record of a finished command: from the client's result, or from the
// exception by which it reports a non-zero exit (it carries the same fields).
Ref command_record(const Args& a, const Ref& cmd, const Ref& outcome, const Ref& start_time) {
    Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
    Ref zero = pykit::integer(0);
    // The exit code alone decides the status. Text on stderr with exit code 0 is still a success,
    // as many tools write progress there.
    bool failed = not_equal(pykit::attr(outcome, "exit_code").get(), zero.get());
    Ref status = pykit::attr(a.global("ExecutionStatus"), failed ? "ERROR" : "SUCCESS");
    span_attrs(a, {{"STATUS", pykit::attr(status, "value")}});
    Ref stdout_text = pykit::attr(outcome, "stdout");
    // A None stream becomes "", so the result carries strings even when the client reports no
    // output.
    if (!pykit::truthy(stdout_text.get())) stdout_text = pykit::str("");
    Ref stderr_text = pykit::attr(outcome, "stderr");
    if (!pykit::truthy(stderr_text.get())) stderr_text = pykit::str("");
    // On failure the stderr text appears twice, as stderr and as the error. A command that exits
    // with 1 and prints nothing there gives status ERROR with an empty error text.
    Ref error = failed ? stderr_text : pykit::str("");
    return pykit::call(pykit::attr(a.global("ExecutionResult"), "create"), kw("status", status), kw("code", cmd),
                       kw("stdout", stdout_text), kw("stderr", stderr_text), kw("error", error),
                       kw("duration_ms", duration));
}

// Recognises the non-zero-exit exception by its fields and not by its class. The three names are
// the ones command_record reads from an outcome, so a new field read there belongs in this test
// too.
bool carries_exit_status(PyObject* exc) {
    return pykit::has_attr(exc, "exit_code") && pykit::has_attr(exc, "stdout") && pykit::has_attr(exc, "stderr");
}

// Follows the pattern of execute_code: an unwired object raises, other ordinary failures become a
// result. The difference is that a non-zero exit may arrive as an exception, which is turned back
// into a full record with its output.
Coro execute_command(Args a) {
    Ref self = a.self();
    if (!pykit::truthy(pykit::attr(self, "sandbox").get())) throw pykit::Error(not_initialized(a));
    Ref commands = pykit::attr(self, "commands");
    if (!pykit::truthy(commands.get())) throw pykit::Error(not_initialized(a));
    Ref start_time = pykit::call(pykit::attr(a.global("time"), "time"));
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});

    Ref cmd = a["cmd"];
    Ref failure;
    try {
        Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"]);
        Ref run_kwargs = pykit::dict();
        // As in execute_code, None for no limit has to become the integer 0, which is how E2B
        // expresses it.
        Ref provider_timeout = effective_timeout.is_none() ? pykit::integer(0) : effective_timeout;
        pykit::check(PyDict_SetItemString(run_kwargs.get(), "timeout", provider_timeout.get()));
        if (!a["env"].is_none()) pykit::check(PyDict_SetItemString(run_kwargs.get(), "envs", a.borrow("env")));
        Ref run_args = pykit::tuple({cmd});
        Ref running = pykit::call_star(pykit::attr(commands, "run").get(), run_args.get(), run_kwargs.get());
        Ref outcome = co_await pykit::await(running);
        // Built inside the try, so an outcome without the expected attributes ends as an ERROR
        // result and does not raise to the caller.
        Ref record = command_record(a, cmd, outcome, start_time);
        co_return record;
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    // Tested before the exit-status fields, so a time-out is reported as TIMEOUT even if its
    // exception happens to carry output fields as well.
    if (is_instance(failure.get(), a.global("TimeoutException"))) {
        span_status(a, "TIMEOUT");
        co_return failure_result(a, "TIMEOUT", cmd, failure.get(), start_time);
    }
    if (carries_exit_status(failure.get())) {
        // Keep the command's output; only a malformed exception falls through
        // to the plain error record below.
        Ref record;
        // has_attr showed only that the fields exist; reading and converting them can still raise.
        // An ordinary error here leaves `record` empty and the code goes on to the plain error
        // result, which describes the original failure and not this second one.
        try {
            record = command_record(a, cmd, failure, start_time);
        } catch (const pykit::Error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (record) co_return record;
    }
    span_status(a, "ERROR");
    co_return failure_result(a, "ERROR", cmd, failure.get(), start_time);
}

// Does nothing when no sandbox is wired, for example after terminate, and when the provider object
// offers no usable `set_timeout`. A caller therefore cannot tell from the return whether the lease
// was renewed.
Coro set_timeout(Args a) {
    Ref sandbox = pykit::attr(a.self(), "sandbox");
    if (sandbox.is_none()) co_return pykit::none();
    Ref set_timeout_fn = pykit::optional_attr(sandbox.get(), "set_timeout");
    if (!set_timeout_fn || set_timeout_fn.is_none()) co_return pykit::none();
    try {
        // The provider's set_timeout may be plain or a coroutine function.
        Ref maybe_awaitable = pykit::call(set_timeout_fn, a["seconds"]);
        // Coroutine objects have `__await__`, while the result of a plain function normally does
        // not. In the plain case the work is already done when the call returns, and there is
        // nothing to await.
        if (pykit::has_attr(maybe_awaitable.get(), "__await__")) {
            Ref ignored = co_await pykit::await(maybe_awaitable);
        }
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // In the format, %S inserts the value and the "s" after it is literal, so 60 appears as
        // "60s".
        warn(a, pykit::check(
                    PyUnicode_FromFormat("Failed to set sandbox timeout to %Ss: %S", a.borrow("seconds"), e.value())));
    }
    co_return pykit::none();
}

// ---------------------------------------------------------------- identity and transport

Ref sandbox_id(Args a) {
    // Returns None instead of raising when nothing is wired or the provider object has no id. The
    // other methods rely on this when they read `sandbox_id` for their spans.
    Ref sandbox = pykit::attr(a.self(), "sandbox");
    if (sandbox.is_none()) return pykit::none();
    Ref id = pykit::optional_attr(sandbox.get(), "sandbox_id");
    return id ? id : pykit::none();
}

Ref reset_transport_singleton(Args) {
    try {
        // The client keeps one transport per process, bound to the loop it was
        // made on; dropping it makes the client build a new one on next use.
        Ref transport = pykit::from_import("e2b.api.client_async", "AsyncTransportWithLogger");
        pykit::set_attr(transport.get(), "singleton", pykit::none());
    } catch (const pykit::Error& e) {
        // An ordinary failure is ignored: if the client's module cannot be imported or lacks this
        // class, the reset is simply skipped.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return pykit::none();
}

Ref reset_transport(Args a) {
    // Goes through the instance so that a subclass's override of the static method is used. The
    // effect still reaches the whole process, not just this sandbox.
    pykit::call_method(a.self(), "reset_transport_singleton");
    return pykit::none();
}

Coro terminate(Args a) {
    Ref self = a.self();
    Ref sandbox = pykit::attr(self, "sandbox");
    // With no handle there is nothing to kill, so a second terminate after a successful one
    // returns quietly.
    if (!pykit::truthy(sandbox.get())) co_return pykit::none();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    // `kill` is passed as a bound method and not called here, because a coroutine can be awaited
    // only once and each retry needs a new one.
    Ref terminating = pykit::call(a.global("terminate_with_retry"), pykit::attr(sandbox, "kill"),
                                  kw("timeout", a["timeout"]), kw("error_message", a.global("_TERMINATE_FAILED")));
    Ref ignored = co_await pykit::await(terminating);
    // Cleared only after a kill that succeeded: after a failure the sandbox may
    // still be alive at E2B, and the caller can try again.
    pykit::set_attr(self.get(), "sandbox", pykit::none());
    // Dropped together with `sandbox`, so that later runs and downloads raise
    // SandboxNotInitializedError instead of using interfaces of a killed sandbox.
    pykit::set_attr(self.get(), "files", pykit::none());
    pykit::set_attr(self.get(), "commands", pykit::none());
    co_return pykit::none();
}

// ---------------------------------------------------------------- file transfer

Coro download_file(Args a) {
    Ref self = a.self();
    if (!pykit::truthy(pykit::attr(self, "files").get())) throw pykit::Error(not_initialized(a));
    Ref file_path = a["file_path"];
    Ref effective_timeout =
        pykit::call(a.global("resolve_timeout"), a["timeout"], a.global("DEFAULT_DOWNLOAD_TIMEOUT"));
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}, {"FILE_PATH", file_path}});

    Ref failure;
    try {
        // One budget bounds both attempts together.
        Ref reading = pykit::call_method(self, "_read_file", file_path, effective_timeout);
        // wait_for cancels the read when the limit passes, which also ends whichever attempt is
        // then in progress. A limit of None makes it wait without bound, matching the unlimited
        // branch of read_file.
        Ref wait_for = pykit::attr(a.global("asyncio"), "wait_for");
        Ref waiting = pykit::call(wait_for, reading, kw("timeout", effective_timeout));
        Ref content = co_await pykit::await(waiting);
        span_status(a, "SUCCESS");
        co_return content;
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    // Two unrelated classes can mean a time-out here. The built-in TimeoutError comes from
    // wait_for and from read_file when its budget is spent; httpx's TimeoutException does not
    // derive from it and has to be named separately.
    Ref timeouts = pykit::tuple({Ref::borrow(PyExc_TimeoutError), pykit::attr(a.global("httpx"), "TimeoutException")});
    if (is_instance(failure.get(), timeouts)) {
        span_status(a, "TIMEOUT");
        Ref message = pykit::format(a.global("DOWNLOAD_TIMEOUT_MESSAGE").get(), file_path, effective_timeout);
        Ref extra = pykit::dict();
        // A time-out is logged with a structured error_code beside the text; other download
        // failures carry only their message.
        pykit::check(PyDict_SetItemString(extra.get(), "error_code", pykit::attr(a.global("Stage"), "DOWNLOAD").get()));
        pykit::call_method(a.global("logger"), "warning", message, kw("extra", extra));
    } else {
        span_status(a, "ERROR");
        warn(a, pykit::check(PyUnicode_FromFormat("Failed to download file %S: %S", file_path.get(), failure.get())));
    }
    co_return pykit::none();
}

// Tries the signed URL first and the filesystem second. A None from the first attempt means it
// failed or was unavailable, whereas an exception from the second is left to download_file, which
// logs it.
Coro read_file(Args a) {
    Ref self = a.self();
    Ref file_path = a["file_path"];
    Ref effective_timeout = a["effective_timeout"];
    Ref time_module = a.global("time");
    // The unlimited case is handled apart because no deadline can be computed from None. The two
    // attempts also write "no limit" differently: httpx takes None, E2B takes 0.
    if (effective_timeout.is_none()) {
        Ref trying_url = pykit::call_method(self, "_download_via_url", file_path, effective_timeout);
        Ref content = co_await pykit::await(trying_url);
        // The test is for None and not for truthiness, so an empty file, b"", counts as a
        // successful download and is not fetched a second time.
        if (!content.is_none()) co_return content;
        // E2B reads a request time-out of 0 as none.
        Ref reading = pykit::call_method(self, "_read_via_filesystem", file_path, pykit::integer(0));
        Ref read = co_await pykit::await(reading);
        co_return read;
    }
    // The monotonic clock is used so that a change of the system time during the first attempt
    // cannot stretch or shrink the deadline.
    Ref started = pykit::call(pykit::attr(time_module, "monotonic"));
    Ref deadline = pykit::check(PyNumber_Add(started.get(), effective_timeout.get()));
    // With a timeout of 60 and a share of 0.5 the URL attempt is given 30. If it fails after 5
    // seconds, the filesystem read gets the remaining 55.
    Ref url_budget = pykit::check(PyNumber_Multiply(effective_timeout.get(), a.global("_URL_ATTEMPT_SHARE").get()));
    Ref trying_url = pykit::call_method(self, "_download_via_url", file_path, url_budget);
    Ref content = co_await pykit::await(trying_url);
    if (!content.is_none()) co_return content;
    // The fallback gets what the URL attempt really left, not the other half.
    Ref now = pykit::call(pykit::attr(time_module, "monotonic"));
    Ref remaining = pykit::check(PyNumber_Subtract(deadline.get(), now.get()));
    Ref zero = pykit::integer(0);
    // The URL attempt can outlast its share, because httpx applies a time-out to each connect,
    // read or write and not to the request as a whole. The remainder can therefore be zero or
    // negative.
    if (pykit::check(PyObject_RichCompareBool(remaining.get(), zero.get(), Py_LE)) == 1) {
        // A spent budget is a time-out; passed on as 0 it would mean "no limit".
        pykit::raise(PyExc_TimeoutError, "the download budget was spent before the filesystem read");
    }
    Ref reading = pykit::call_method(self, "_read_via_filesystem", file_path, remaining);
    Ref read = co_await pykit::await(reading);
    co_return read;
}

Coro read_via_filesystem(Args a) {
    Ref files = pykit::attr(a.self(), "files");
    Ref read_args = pykit::tuple({a["file_path"]});
    Ref read_kwargs = pykit::dict();
    pykit::check(PyDict_SetItemString(read_kwargs.get(), "format", pykit::str("bytes").get()));
    pykit::check(PyDict_SetItemString(read_kwargs.get(), "request_timeout", a.borrow("request_timeout")));
    Ref reading = pykit::call_star(pykit::attr(files, "read").get(), read_args.get(), read_kwargs.get());
    Ref content = co_await pykit::await(reading);
    // Always an immutable bytes object, whatever the client hands back.
    co_return pykit::call(reinterpret_cast<PyObject*>(&PyBytes_Type), content);
}

Coro download_via_url(Args a) {
    Ref sandbox = pykit::attr(a.self(), "sandbox");
    // None tells read_file to go on to the filesystem read. A provider object without
    // `download_url` is treated like a failed attempt, but without a warning.
    if (sandbox.is_none() || !pykit::has_attr(sandbox.get(), "download_url")) co_return pykit::none();
    Ref file_path = a["file_path"];
    Ref httpx = a.global("httpx");
    // Declared outside the try because the status is examined after the client has been closed. It
    // stays empty if the request failed and the client's exit suppressed the error.
    Ref response;
    try {
        Ref url = pykit::call_method(sandbox, "download_url", file_path);
        // `download_url` may return the address directly or an awaitable for it. A str is used as
        // it is and anything else is awaited.
        if (!PyUnicode_Check(url.get())) {
            Ref awaited = co_await pykit::await(url);
            url = awaited;
        }
        // async with httpx.AsyncClient(timeout=...) as client: the client is
        // closed before the response is looked at, on every path.
        Ref manager = pykit::call(pykit::attr(httpx, "AsyncClient"), kw("timeout", a["effective_timeout"]));
        // Fetched before entering, as Python's own `async with` does, so an object that lacks
        // `__aexit__` fails here and is not left open.
        Ref exit_method = pykit::attr(manager, "__aexit__");
        Ref entering = pykit::call_method(manager, "__aenter__");
        Ref client = co_await pykit::await(entering);
        Ref inner_failure;
        // This inner handler has no type filter on purpose: a cancellation also has to reach
        // `__aexit__` so that the connection is closed. The exit is awaited below because co_await
        // is not allowed in a catch handler.
        try {
            Ref getting = pykit::call_method(client, "get", url);
            Ref got = co_await pykit::await(getting);
            response = got;
        } catch (const pykit::Error& e) {
            inner_failure = e.object();
        }
        if (inner_failure) {
            // PyException_GetTraceback returns a new reference, or null when there is no
            // traceback. The Ref takes over that reference, and null is replaced by None for the
            // `__aexit__` call.
            Ref traceback = Ref::steal(PyException_GetTraceback(inner_failure.get()));
            Ref kind = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(inner_failure.get())));
            Ref exiting = pykit::call(exit_method, kind, inner_failure, traceback ? traceback : pykit::none());
            Ref suppressed = co_await pykit::await(exiting);
            // A falsy answer means that the exit did not suppress the error, so it is raised
            // again. The outer handler turns an ordinary one into a warning and None and lets a
            // cancellation through.
            if (!pykit::truthy(suppressed.get())) throw pykit::Error(inner_failure);
        } else {
            Ref exiting = pykit::call(exit_method, pykit::none(), pykit::none(), pykit::none());
            Ref ignored = co_await pykit::await(exiting);
        }
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        warn(a, pykit::check(PyUnicode_FromFormat("URL download failed for %S: %S", file_path.get(), e.value())));
        co_return pykit::none();
    }
    if (!response) co_return pykit::none();  // the client's exit swallowed the request's failure
    Ref status = pykit::attr(response, "status_code");
    Ref ok = pykit::attr(pykit::attr(httpx, "codes"), "OK");
    // Only 200 counts; a 204 or a redirect gives a warning and None. The content can be read after
    // the client was closed because httpx's plain `get` has already loaded the whole body.
    if (!not_equal(status.get(), ok.get())) co_return pykit::attr(response, "content");
    Ref reported = pykit::attr(response, "status_code");
    warn(a, pykit::check(
                PyUnicode_FromFormat("URL download for %S returned status %S", file_path.get(), reported.get())));
    co_return pykit::none();
}

Coro upload_files(Args a) {
    Ref self = a.self();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    // Accepts any iterable. A value that cannot be iterated raises here, outside the per-file
    // handling, and execute_code turns that into an ERROR result.
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("files")));
    while (true) {
        // An empty Ref marks the end of the iteration and is different from a None item, which
        // would be a real object.
        Ref file_attachment = pykit::next_item(iterator);
        if (!file_attachment) break;
        // Read before the try because the warning in the handler needs the name.
        Ref filename = pykit::attr(file_attachment, "filename");
        // Best effort, file by file: a refused name or a failed write is logged
        // and the rest still go.
        try {
            Ref sandbox_path =
                pykit::call(a.global("build_upload_path"), filename, a["upload_dir"], a.global("DEFAULT_UPLOAD_DIR"));
            Ref writing = pykit::call_method(pykit::attr(self, "files"), "write", sandbox_path,
                                             pykit::attr(file_attachment, "data"));
            Ref ignored = co_await pykit::await(writing);
        } catch (const pykit::Error& e) {
            // A cancellation ends the loop at once; files already written stay in the sandbox.
            if (!e.matches(PyExc_Exception)) throw;
            warn(a, pykit::check(PyUnicode_FromFormat("Failed to upload file %S: %S", filename.get(), e.value())));
        }
    }
    co_return pykit::none();
}

// ---------------------------------------------------------------- class assembly

// A native function of the class, named as its `def` would be.
Ref member(pykit::Module& m, const char* name, const char* signature, pykit::SyncBody sync, Coro (*coro)(Args),
           const char* doc, const std::string& qualname_prefix = "E2BSandbox.") {
    // Kept in a named local because FunctionSpec receives only a pointer into the string, which
    // has to stay valid for the whole make_function call.
    std::string qualname = qualname_prefix + name;
    return pykit::make_function(m.globals(), pykit::FunctionSpec{name, signature, sync, coro, doc, qualname.c_str()});
}

// Needed for `create`, which is traced first. The tracing wraps the plain function and the
// classmethod object goes around the result, so the wrapper receives `cls` as an ordinary first
// argument.
Ref as_classmethod(const Ref& function) {
    return pykit::call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function);
}

}  // namespace

const char* const code_interpreter_e2b_doc =
    "E2B backend of the code-interpreter sandbox interface.\n\n"
    "`E2BSandbox.create` starts an E2B sandbox (with retries on transient failures and\n"
    "a shielded rollback of a half-built one), and the instance runs code and shell\n"
    "commands, moves files, renews its lease and terminates. Needs the e2b extra:\n"
    "pip install 'halvo-sandbox[e2b]'.";

// Fills the module's globals and then builds the class. The functions above look up classes,
// helpers and constants by name through `a.global` when they run, so a name dropped from these
// imports breaks the method that uses it at call time and not here.
void body_code_interpreter_e2b(pykit::Module& m) {
    m.import("asyncio");
    m.import("time");
    m.from_import("collections.abc", "Callable");
    m.from_import("typing", {"Any", "Self"});
    // The optional packages are imported in one block so that a missing one gives the install
    // hint. Only ImportError is translated; any other failure while loading them keeps its own
    // type.
    try {
        m.import("httpx");
        m.from_import("e2b.exceptions", {"RateLimitException", "TimeoutException"});
        m.from_import("e2b.sandbox_async.commands.command", "Commands");
        m.from_import("e2b.sandbox_async.filesystem.filesystem", "Filesystem");
        m.from_import("e2b_code_interpreter", "AsyncSandbox");
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        pykit::raise_from(pykit::new_exception(PyExc_ImportError, install_hint), e.object());
    }
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.code_interpreter.base", "CodeInterpreterSandbox");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                              "DEFAULT_UPLOAD_DIR", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"});
    m.from_import("halvo_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.from_import("halvo_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
    m.from_import("halvo_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.from_import("halvo_sandbox.utils", {"build_upload_path", "calculate_duration_ms", "create_with_retry",
                                          "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
    // Depends on the LoggerManager import above. `warn` and download_file find the logger under
    // this global name.
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));
    m.set("_TERMINATE_FAILED", pykit::str("Failed to terminate E2B sandbox: {}"));
    // The fraction of a limited download budget that read_file gives to the URL attempt. At 0.5
    // both attempts start with at least a fair chance; a value of 1 would leave the filesystem
    // read only what an early failure saves.
    m.set("_URL_ATTEMPT_SHARE", pykit::floating(0.5));

    // Closures of members: each member function carries the prototype from
    // which a call makes its closure.
    Ref attempt = member(m, "attempt", "()", create_attempt, nullptr, nullptr, "E2BSandbox.create.<locals>.");
    // The function is created under the name "attempt" and renamed here, so Python shows it as a
    // lambda local to `create`. Its qualified name is set separately because changing `__name__`
    // does not alter it.
    pykit::set_attr(attempt.get(), "__name__", pykit::str("<lambda>"));
    pykit::set_attr(attempt.get(), "__qualname__", pykit::str("E2BSandbox.create.<locals>.<lambda>"));
    // `create` carries `attempt` as its closure. It does not read the closure itself but passes
    // its whole Args on to retrying_create.
    Ref create_fn = pykit::with_closure(
        member(m, "create",
               "(cls, api_key: str, domain: str | None = None, template: str | None = None,"
               " language: str = Language.PYTHON, additional_packages: list[str] | None = None,"
               " sandbox_timeout: int | None = None, create_retries: int = 3, create_backoff: float = 2.0,"
               " ensure_default_template: bool = False, **kwargs: Any) -> Self",
               nullptr, create,
               "Create and start an E2B sandbox.\n\n"
               "Args:\n"
               "    api_key: The E2B API key.\n"
               "    domain: An E2B domain override; None for E2B's hosted service.\n"
               "    template: The E2B template (alias) to start from.\n"
               "    language: The language whose packages are installed.\n"
               "    additional_packages: Packages to install once the sandbox is up.\n"
               "    sandbox_timeout: Lifetime of the sandbox in seconds (default 600); a legacy\n"
               "        `timeout` keyword is accepted instead and never reaches the provider.\n"
               "    create_retries: Most creation attempts; 1 disables retrying.\n"
               "    create_backoff: Seconds between attempts.\n"
               "    ensure_default_template: With no template named, make sure the shared\n"
               "        default template exists (building it on first use) and start from it.\n"
               "    **kwargs: Further keywords for the provider's create call.\n\n"
               "Raises:\n"
               "    SandboxStartError: The provider could not start the sandbox.\n"
               "    SandboxExecutionError: The package installation failed (the sandbox was\n"
               "        killed).")
            .get(),
        attempt);
    // This prototype has no callback bound to it. execute_code makes a bound copy for each stream
    // that has one, and the prototype itself is never given to the provider.
    Ref adapter =
        member(m, "adapter", "(message)", stream_adapter, nullptr, nullptr, "E2BSandbox.execute_code.<locals>.");
    // The attached adapter is what `a.closure()` returns inside execute_code, so replacing this
    // closure changes how both streams are delivered.
    Ref execute_code_fn = pykit::with_closure(
        member(m, "execute_code",
               "(self, code: str, timeout: int | None = None, files: list[SandboxFile] | None = None,"
               " upload_dir: str | None = None, env: dict[str, str] | None = None,"
               " on_stdout: Callable[[str], None] | None = None, on_stderr: Callable[[str], None] | None = None,"
               " **kwargs: Any) -> ExecutionResult",
               nullptr, execute_code,
               "Run `code` in the sandbox's interpreter.\n\n"
               "Args:\n"
               "    code: The source to run.\n"
               "    timeout: Seconds; None for the default of 30, zero or less for no limit.\n"
               "    files: Files uploaded before the code runs (best effort).\n"
               "    upload_dir: Where `files` go; None for \"/files\".\n"
               "    env: Environment variables of the run.\n"
               "    on_stdout: Called with each line of standard output as it streams.\n"
               "    on_stderr: Called with each line of standard error as it streams.\n"
               "    **kwargs: Accepted and ignored.\n\n"
               "Returns:\n"
               "    The result; a failure of the code, a time-out or a provider error is\n"
               "    reported in it.")
            .get(),
        adapter);

    // Functions wrapped by `traced` are already finished objects and are added with attr; the
    // others go through the builder's method and coroutine calls. The internal helpers are
    // registered as class members as well, because the code reaches them through self or cls,
    // which lets a subclass override a single step.
    m.cls("E2BSandbox", {m.get("CodeInterpreterSandbox")})
        .doc("Implementation of the sandbox interface for E2B.\n\n"
             "Made by the asynchronous factory `create`; `sandbox`, `files` and `commands`\n"
             "hold the provider handle and its interfaces until a successful `terminate`.")
        .method("__init__",
                "(self, language: str = Language.PYTHON, additional_packages: list[str] | None = None) -> None", init,
                "Initialize an unwired sandbox object; `create` wires the provider handle.")
        .classmethod("_is_transient_create_error", "(cls, exc: BaseException) -> bool", is_transient_create_error,
                     "Whether a creation failure is worth another attempt: an E2B time-out or rate\n"
                     "limit, or an httpx time-out or connection failure. Judges this one exception.")
        .attr("create", as_classmethod(traced(m, "CREATE", "e2b", create_fn)))
        .class_coroutine("_create_once",
                         "(cls, *, api_key: str, domain: str | None, template: str | None, language: str,"
                         " additional_packages: list[str] | None, session_timeout: int, **kwargs: Any) -> Self",
                         create_once,
                         "One creation attempt: start the provider sandbox, wire it and install the\n"
                         "packages, killing it again when the set-up fails or is cancelled.")
        .static_coroutine("_rollback", "(sandbox: AsyncSandbox) -> None", rollback,
                          "Kill a provider sandbox whose set-up failed; a failed kill is only logged.")
        .attr("execute_code", traced(m, "EXECUTE_CODE", "e2b", execute_code_fn))
        .staticmethod("_format_execution_error", "(error: Any) -> str", format_execution_error,
                      "The execution error as readable text: the traceback, then the error's kind and\n"
                      "message on one line.")
        .attr("execute_command",
              traced(m, "EXECUTE_COMMAND", "e2b",
                     member(m, "execute_command",
                            "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"
                            " -> ExecutionResult",
                            nullptr, execute_command,
                            "Run `cmd` as a shell command in the sandbox.\n\n"
                            "Args:\n"
                            "    cmd: The command line.\n"
                            "    env: Environment variables of the command.\n"
                            "    timeout: Seconds; None for the default of 30, zero or less for no limit.\n\n"
                            "Returns:\n"
                            "    The result; a non-zero exit has status error and the standard error as\n"
                            "    its error text.")))
        .coroutine("set_timeout", "(self, seconds: int) -> None", set_timeout,
                   "Renew the sandbox's lease to `seconds` from now; a provider failure is logged,\n"
                   "never raised.")
        .attr("sandbox_id", read_only_property(member(m, "sandbox_id", "(self) -> str | None", sandbox_id, nullptr,
                                                      "The E2B sandbox id, or None when no sandbox is wired.")))
        .staticmethod("reset_transport_singleton", "() -> None", reset_transport_singleton,
                      "Drop the E2B client's process-wide transport, so that its next use builds one\n"
                      "on the running event loop. For callers that run a fresh loop per invocation.")
        .method("reset_transport", "(self) -> None", reset_transport,
                "Drop the E2B client's process-wide transport (see `reset_transport_singleton`).")
        .attr("terminate",
              traced(m, "TERMINATE", "e2b",
                     member(m, "terminate", "(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None",
                            nullptr, terminate,
                            "Kill the sandbox, with retries inside `timeout` seconds.\n\n"
                            "Raises:\n"
                            "    ValueError: `timeout` is not positive.\n"
                            "    SandboxTerminateError: Every attempt failed; the handle is kept so that\n"
                            "        the call can be repeated.")))
        .attr("download_file",
              traced(m, "DOWNLOAD", "e2b",
                     member(m, "download_file",
                            "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None",
                            nullptr, download_file,
                            "Download a file from the sandbox as bytes.\n\n"
                            "Tries the signed download URL first and reads through the filesystem when\n"
                            "that fails; both share one budget of `timeout` seconds (zero or less:\n"
                            "unbounded).\n\n"
                            "Returns:\n"
                            "    The content, or None when the download failed or ran out of time.")))
        .coroutine("_read_file", "(self, file_path: str, effective_timeout: float | None) -> bytes | None", read_file,
                   "The signed-URL attempt, then the filesystem read, within one budget.")
        .coroutine("_read_via_filesystem", "(self, file_path: str, request_timeout: float) -> bytes",
                   read_via_filesystem, "Read the file through E2B's filesystem interface.")
        .coroutine("_download_via_url",
                   "(self, file_path: str, effective_timeout: float | None = None) -> bytes | None", download_via_url,
                   "Fetch the file through its signed download URL; None when that path is\n"
                   "unavailable, fails or answers other than 200.")
        .attr("_upload_files",
              traced(m, "UPLOAD", "e2b",
                     member(m, "_upload_files",
                            "(self, files: list[SandboxFile], upload_dir: str | None = None) -> None", nullptr,
                            upload_files,
                            "Write `files` into the sandbox one by one; a failed file is logged and\n"
                            "skipped.")))
        .build();
}

}  // namespace halvo_sandbox
