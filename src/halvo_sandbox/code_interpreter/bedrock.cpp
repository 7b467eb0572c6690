// halvo_sandbox.code_interpreter.bedrock: the AWS Bedrock AgentCore backend of
// the code-interpreter sandbox interface. The session starts lazily on the
// first execution; nothing is retried.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"

#include <string>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

const char* const install_hint = "The aioboto3 package is required. Install it with: pip install 'halvo-sandbox[bedrock]'";

// ---------------------------------------------------------------- helpers

Ref status_value(const Args& a, const char* member) {
    // Gives the plain value of the status for a span attribute. Results take the enum member
    // itself, as in failed_run, so the two are not interchangeable.
    return pykit::attr(pykit::attr(a.global("ExecutionStatus"), member), "value");
}

Ref field(const Args& a, const char* name) { return pykit::attr(a.global("Field"), name); }

// A missing key gives Python's None and not an empty Ref, so callers test with truthy or is_none.
// Use pykit::item instead where a missing key has to be an error.
Ref get(const Ref& mapping, const Ref& key) { return pykit::call_method(mapping, "get", key); }
// The fallback stands in for an absent key. A key that is present with the value None still gives
// None.
Ref get(const Ref& mapping, const Ref& key, const Ref& fallback) {
    return pykit::call_method(mapping, "get", key, fallback);
}

// Compares by value, because texts that come from the service or from lower() are different
// objects from the constants even when they are equal. A comparison that raises becomes an
// exception here and does not count as unequal.
bool equal(PyObject* left, PyObject* right) { return pykit::check(PyObject_RichCompareBool(left, right, Py_EQ)) == 1; }

void log(const Args& a, const char* level, const Ref& message) {
    pykit::call_method(a.global("logger"), level, message);
}

// A log call carrying `extra={"error_code": Stage.<stage>}`.
void log_with_code(const Args& a, const char* level, const Ref& message, const char* stage, bool exc_info = false) {
    // The logging module copies the entries of extra onto the log record, so a handler or
    // formatter can read the stage as record.error_code.
    Ref extra = pykit::dict();
    pykit::check(PyDict_SetItemString(extra.get(), "error_code", pykit::attr(a.global("Stage"), stage).get()));
    Ref method = pykit::attr(a.global("logger"), level);
    // exc_info=True makes logging record the exception that Python is currently handling. A C++
    // catch block alone does not set that, so a caller passing true must hold a pykit::Handling
    // for the exception, as _start_session does.
    if (exc_info)
        pykit::call(method, message, kw("exc_info", true), kw("extra", extra));
    else
        pykit::call(method, message, kw("extra", extra));
}

Ref message_of(const char* member, const Args& a, const Ref& value) {
    return pykit::format(pykit::attr(a.global("ErrorMessage"), member).get(), value);
}

// `client.invoke_code_interpreter(...)` on the open session, not yet awaited.
Ref invoke(const Args& a, const Ref& self, const char* operation, const Ref& arguments) {
    // The client and the session id are read at the moment of the call, so this must come after
    // _ensure_started or an equivalent check; before a start both attributes are None. The caller
    // decides whether to await the result directly or under a time-out.
    Ref client = pykit::attr(self, "_client");
    return pykit::call(pykit::attr(client, "invoke_code_interpreter"),
                       kw("codeInterpreterIdentifier", pykit::attr(a.global("ClientConfig"), "CODE_INTERPRETER_ID")),
                       kw("sessionId", pykit::attr(self, "_session_id")),
                       kw("name", pykit::attr(a.global("Operation"), operation)), kw("arguments", arguments));
}

// The pending `__anext__` of an async iterator; an empty Ref ends the loop when
// its StopAsyncIteration arrives (see `stream_ended`).
Ref next_event(const Ref& events) { return pykit::call_method(events, "__anext__"); }
// StopAsyncIteration is a subclass of Exception. Each reading loop therefore has to test for it in
// an inner catch; if it reached the outer handler, the normal end of a stream would be taken for a
// failure.
bool stream_ended(const pykit::Error& e) { return e.matches(PyExc_StopAsyncIteration); }

// An object that is not asynchronously iterable raises TypeError here, so the callers make this
// call inside their try block.
Ref events_of(const Ref& stream) { return pykit::check(PyObject_GetAIter(stream.get())); }

// ---------------------------------------------------------------- construction

Ref init(Args a) {
    Ref self = a.self();
    Ref base_init = pykit::super_attr(a.defining_class(), self, "__init__");
    // Runs before the validation and sets language and additional_packages, which the
    // install-budget warning further down reads back from the instance.
    pykit::call(base_init, kw("language", a["language"]), kw("additional_packages", a["additional_packages"]));

    Ref language = a["language"];
    Ref lowered = pykit::call_method(language, "lower");
    // Just the comparison uses the lowered text: "Python" passes, and the attribute set by the
    // base constructor keeps the caller's spelling. The error message quotes that spelling too.
    if (!equal(lowered.get(), pykit::attr(a.global("Language"), "PYTHON").get()))
        throw pykit::Error(pykit::call(PyExc_ValueError, message_of("UNSUPPORTED_LANGUAGE", a, language)));

    pykit::set_attr(self.get(), "region", a["region"]);
    // Two parameter names, old and new, are reduced to one number here. From now on
    // session_timeout is the single source for the lifetime sent to the service and for the
    // install-budget check.
    Ref lifetime =
        pykit::call(a.global("resolve_sandbox_timeout"), a["sandbox_timeout"], kw("legacy_timeout", a["session_timeout"]));
    pykit::set_attr(self.get(), "session_timeout", lifetime);
    // Must follow the assignment of session_timeout and the base constructor, since the method
    // reads both attributes from self.
    pykit::call_method(self, "_warn_if_session_outlived_by_install");

    bool has_access_key = !a["aws_access_key_id"].is_none();
    bool has_secret_key = !a["aws_secret_access_key"].is_none();
    bool has_token = !a["aws_session_token"].is_none();
    // The pair must be complete or absent. A key id alone fails the first test, a token alone
    // fails the second, a pair with or without a token passes, and three None values pass and
    // leave the search to the AWS SDK. The tests look for None, not for truth.
    if (has_access_key != has_secret_key || (has_token && !has_access_key))
        pykit::raise(PyExc_ValueError,
                     "aws_access_key_id and aws_secret_access_key must be supplied together; aws_session_token is "
                     "valid only with that pair");

    // A new dict: the caller's keywords are never modified.
    Ref session_kwargs = pykit::dict();
    Ref extra = a["aioboto3_session_kwargs"];
    if (pykit::truthy(extra.get())) pykit::check(PyDict_Merge(session_kwargs.get(), extra.get(), 1));
    // Written after the merge, so the region argument wins over a region_name in the extra
    // keywords: extra {"region_name": "eu-west-1"} with region "us-east-1" gives us-east-1.
    // Swapping the two steps would let the session and the region attribute disagree.
    pykit::check(PyDict_SetItemString(session_kwargs.get(), "region_name", a.borrow("region")));
    for (const char* credential : {"aws_access_key_id", "aws_secret_access_key", "aws_session_token"}) {
        Ref value = a[credential];
        // A given credential overrides the same key from the extra keywords, while None leaves
        // that entry alone. Storing None as well would wipe out a credential that the caller
        // passed through aioboto3_session_kwargs.
        if (!value.is_none()) pykit::check(PyDict_SetItemString(session_kwargs.get(), credential, value.get()));
    }
    Ref session_class = pykit::attr(a.global("aioboto3"), "Session");
    Ref no_args = pykit::tuple({});
    pykit::set_attr(self.get(), "aioboto3_session", pykit::call_star(session_class.get(), no_args.get(), session_kwargs.get()));

    // These four values are the not-started state, and terminate restores exactly them. A start
    // fills them in the order context, client, session id, flag, so at a failure the ones already
    // set tell terminate how much there is to undo.
    pykit::set_attr(self.get(), "_client", pykit::none());
    pykit::set_attr(self.get(), "_client_context", pykit::none());
    pykit::set_attr(self.get(), "_session_id", pykit::none());
    pykit::set_attr(self.get(), "_is_started", pykit::boolean(false));
    log(a, "info",
        pykit::check(PyUnicode_FromFormat("BedrockAgentCoreSandbox initialized in region %S (lazy start)", a.borrow("region"))));
    return pykit::none();
}

// A short lifetime with packages is allowed, but the install may then outlast
// the session; say so once, at construction.
Ref warn_if_session_outlived_by_install(Args a) {
    Ref self = a.self();
    Ref packages = pykit::attr(self, "additional_packages");
    // Without packages nothing is installed at start, so a short lifetime needs no warning.
    if (!pykit::truthy(packages.get())) return pykit::none();
    Ref lifetime = pykit::attr(self, "session_timeout");
    Ref budget = a.global("DEFAULT_INSTALL_TIMEOUT");
    // A lifetime equal to the budget is enough. If the budget were 300 seconds, 300 would stay
    // silent and 299 would warn.
    if (pykit::check(PyObject_RichCompareBool(lifetime.get(), budget.get(), Py_GE)) == 1) return pykit::none();
    log(a, "warning",
        pykit::check(PyUnicode_FromFormat("sandbox_timeout=%Ss is below the %Ss install budget, so installing %S may "
                                          "outlive the session. Pass sandbox_timeout=%S or higher when using "
                                          "additional_packages.",
                                          lifetime.get(), budget.get(), packages.get(),
                                          a.global("DEFAULT_SANDBOX_TIMEOUT").get())));
    return pykit::none();
}

// Stays a coroutine so that callers can await it as on other backends. It changes neither
// session_timeout nor an open session.
Coro set_timeout(Args a) {
    log(a, "warning",
        pykit::check(PyUnicode_FromFormat("set_timeout(%S) has no effect on BedrockAgentCoreSandbox. Pass "
                                          "session_timeout to __init__ instead.",
                                          a.borrow("seconds"))));
    co_return pykit::none();
}

// None before the first start and again after terminate, so code that reports the id must read it
// after _ensure_started and before the reset.
Ref sandbox_id(Args a) { return pykit::attr(a.self(), "_session_id"); }

// ---------------------------------------------------------------- session lifecycle

Coro ensure_started(Args a) {
    Ref self = a.self();
    // Goes by the flag and not by _client, because the client exists before the session does.
    // During the package install the flag is already true, so the nested execute_code returns from
    // here at once and does not start a second session.
    if (pykit::truthy(pykit::attr(self, "_is_started").get())) co_return pykit::none();
    // Looked up on self, so the call runs the traced member and not the bare function, and a
    // subclass can replace it.
    Ref starting = pykit::call_method(self, "_start_session");
    Ref ignored = co_await pykit::await(starting);
    co_return pykit::none();
}

// `terminate()` under the base class's shielded rollback; its own failures
// never replace the error that made it necessary.
Ref rollback(const Ref& self) {
    // A plain function that merely builds two coroutine objects; nothing is torn down until the
    // caller awaits the result. No time-out is passed, so terminate and the wait around it both
    // use DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS.
    Ref teardown = pykit::call_method(self, "terminate");
    return pykit::call_method(self, "_shielded_rollback", teardown);
}

// Works in two phases, opening client and session and then installing packages. Each phase records
// its failure, rolls back and then raises. They differ in what the caller sees: a failure of the
// first phase is wrapped in SandboxStartError, one of the second passes unchanged.
Coro start_session(Args a) {
    Ref self = a.self();
    Ref cancelled_type = pykit::attr(a.global("asyncio"), "CancelledError");
    // C++ does not allow co_await inside a catch block. The handlers therefore store the exception
    // here, and the rollback is awaited after the block has ended.
    Ref failure;
    bool cancelled = false;
    try {
        Ref config = a.global("ClientConfig");
        // Stored before it is entered, so the teardown exits a half-entered context too.
        Ref context = pykit::call_method(pykit::attr(self, "aioboto3_session"), "client",
                                         pykit::attr(config, "AWS_SERVICE_NAME"));
        pykit::set_attr(self.get(), "_client_context", context);
        // Entered by hand because the client must outlive this function. The matching __aexit__ is
        // in terminate, which finds the context through the attribute stored just above.
        Ref entering = pykit::call_method(context, "__aenter__");
        Ref client = co_await pykit::await(entering);
        pykit::set_attr(self.get(), "_client", client);

        Ref now = pykit::call(pykit::attr(a.global("time"), "time"));
        // Truncates to whole seconds, so a clock reading of 1700000000.9 gives a name that ends in
        // 1700000000. Later calls address the session by the id from the response and not by this
        // name.
        Ref seconds = pykit::check(PyNumber_Long(now.get()));
        Ref name = pykit::check(PyUnicode_FromFormat("%S%S", pykit::attr(config, "SESSION_NAME_PREFIX").get(), seconds.get()));
        Ref lifetime = pykit::attr(self, "session_timeout");
        Ref requesting = pykit::call(pykit::attr(client, "start_code_interpreter_session"),
                                     kw("codeInterpreterIdentifier", pykit::attr(config, "CODE_INTERPRETER_ID")),
                                     kw("name", name), kw("sessionTimeoutSeconds", lifetime));
        Ref response = co_await pykit::await(requesting);
        // Uses item rather than get, so a response without an id is an error in this try block and
        // leads to the rollback. With get, the session would count as started with None as its id.
        Ref session_id = pykit::item(response.get(), field(a, "SESSION_ID").get());
        pykit::set_attr(self.get(), "_session_id", session_id);
        // Has to be set before the install phase: the install goes through execute_code, which
        // asks _ensure_started, and a false flag there would lead straight back into this method.
        pykit::set_attr(self.get(), "_is_started", pykit::boolean(true));
        span_attrs(a, {{"SANDBOX_ID", session_id}});
        log(a, "info",
            pykit::check(PyUnicode_FromFormat("Started Bedrock session %S with %Ss timeout", session_id.get(), lifetime.get())));
    } catch (const pykit::Error& e) {
        // Sorts failures into three kinds. A cancellation is kept as it is and not logged, an
        // ordinary exception is logged and wrapped later, and something else such as
        // KeyboardInterrupt leaves at once.
        if (e.matches(cancelled_type.get())) {
            cancelled = true;
        } else if (e.matches(PyExc_Exception)) {
            // Makes this the exception Python is currently handling for the length of the block,
            // so the log call with exc_info can find its traceback. Without it the record would
            // carry no traceback.
            pykit::Handling handling(e.value());
            log_with_code(a, "error", pykit::check(PyUnicode_FromFormat("Failed to start Bedrock session: %S", e.value())),
                          "SESSION_START", true);
        } else {
            throw;
        }
        // Takes an owning reference, because e ends with the catch block while the failure is
        // needed after the awaited rollback.
        failure = e.object();
    }
    if (failure) {
        // The rollback comes before the raise, so by the time the caller sees the error the
        // attributes are normally back to not started and a later execution can try again. If the
        // rollback reaches its cap first, the teardown finishes in the background.
        Ref rolling_back = rollback(self);
        Ref ignored = co_await pykit::await(rolling_back);
        // A cancellation must reach the caller as itself. Wrapped in SandboxStartError it would
        // look like a failed start, and asyncio would not treat the task as cancelled.
        if (cancelled) throw pykit::Error(failure);
        Ref text = pykit::check(PyObject_Str(failure.get()));
        Ref error = pykit::call(a.global("SandboxStartError"), message_of("SESSION_START_FAILED", a, text),
                                kw("stage", pykit::attr(a.global("Stage"), "SESSION_START")));
        // The original exception becomes the cause of the new one, so code that walks the cause
        // chain can still judge the underlying error.
        pykit::raise_from(error, failure);
    }

    Ref install_failure;
    try {
        // The path from here is the install method, execute_code, then _ensure_started, which
        // returns immediately because the flag is set.
        Ref installing = pykit::call_method(self, "_install_additional_packages");
        Ref ignored = co_await pykit::await(installing);
    } catch (const pykit::Error& e) {
        // Cancellation is caught too, because a session that is half set up must be torn down in
        // that case as well.
        if (!e.matches(cancelled_type.get()) && !e.matches(PyExc_Exception)) throw;
        install_failure = e.object();
    }
    if (install_failure) {
        // The session itself works at this point but lacks its packages, so it is given up rather
        // than kept. The next execution opens a new one and tries the install again.
        Ref rolling_back = rollback(self);
        Ref ignored = co_await pykit::await(rolling_back);
        throw pykit::Error(install_failure);
    }
    co_return pykit::none();
}

Coro terminate(Args a) {
    Ref self = a.self();
    Ref timeout = a["timeout"];
    Ref zero = pykit::integer(0);
    // Checked before the test for an open client, so zero or a negative value raises even when
    // there is nothing to terminate.
    if (pykit::check(PyObject_RichCompareBool(timeout.get(), zero.get(), Py_LE)) == 1)
        pykit::raise(PyExc_ValueError, "`timeout` must be positive");
    // Goes by the context and not by _is_started. A start that failed halfway has a context to
    // close while its flag is still false, and this test lets the rollback reach it. After a
    // completed terminate the context is None, so a second call ends here.
    if (!pykit::truthy(pykit::attr(self, "_client_context").get())) co_return pykit::none();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});

    // Holds a cancellation that arrives during the stop request, so that the client can still be
    // closed and the state reset before it is raised again at the end.
    Ref interruption;
    try {
        Ref client = pykit::attr(self, "_client");
        Ref session_id = pykit::attr(self, "_session_id");
        // Both are needed for a stop request. If entering the context failed, the client is still
        // None; if the session request failed, the id is still None. In both cases the stop is
        // skipped and just the context is closed.
        if (pykit::truthy(client.get()) && pykit::truthy(session_id.get())) {
            Ref stopping = pykit::call(
                pykit::attr(client, "stop_code_interpreter_session"),
                kw("codeInterpreterIdentifier", pykit::attr(a.global("ClientConfig"), "CODE_INTERPRETER_ID")),
                kw("sessionId", session_id));
            Ref waiting = pykit::call(pykit::attr(a.global("asyncio"), "wait_for"), stopping, kw("timeout", timeout));
            Ref ignored = co_await pykit::await(waiting);
            log(a, "info", pykit::check(PyUnicode_FromFormat("Stopped Bedrock session %S", session_id.get())));
        }
    } catch (const pykit::Error& e) {
        // A failed stop is left to the session's server-side lifetime.
        if (e.matches(PyExc_Exception)) {
            Ref text = pykit::check(PyObject_Str(e.value()));
            log_with_code(a, "warning", message_of("SESSION_STOP_FAILED", a, text), "TERMINATE");
        } else {
            interruption = e.object();
        }
    }

    // Read again after the await: another terminate on the same object may have finished meanwhile
    // and set the attribute to None.
    Ref context = pykit::attr(self, "_client_context");
    if (pykit::truthy(context.get())) {
        try {
            // Three None values tell the context manager that the block ended normally, even
            // during a rollback. The original error is handled by the caller and is of no concern
            // to the client.
            Ref exiting = pykit::call_method(context, "__aexit__", pykit::none(), pykit::none(), pykit::none());
            Ref ignored = co_await pykit::await(exiting);
        } catch (const pykit::Error& e) {
            // An ordinary error while closing is logged and the reset below still takes place, so
            // the object does not stay tied to a client that failed to close.
            if (!e.matches(PyExc_Exception)) throw;
            log(a, "warning", pykit::check(PyUnicode_FromFormat("Error closing client context: %S", e.value())));
        }
    }
    // Back to the values set by the constructor. This is what lets the next execution open a fresh
    // session on the same object.
    pykit::set_attr(self.get(), "_is_started", pykit::boolean(false));
    pykit::set_attr(self.get(), "_client", pykit::none());
    pykit::set_attr(self.get(), "_client_context", pykit::none());
    pykit::set_attr(self.get(), "_session_id", pykit::none());
    // Raised last, after the reset, so a cancelled caller still learns of the cancellation and
    // finds the object in its not-started state.
    if (interruption) throw pykit::Error(interruption);
    co_return pykit::none();
}

// ---------------------------------------------------------------- code and commands

Ref failed_run(const Args& a, const char* status, const Ref& code, const Ref& error, const Ref& duration) {
    // Leaves standard output and standard error to the defaults of create, because a run that
    // ended in an exception has no parsed output. The status argument is the name of the enum
    // member, such as "TIMEOUT".
    return pykit::call(pykit::attr(a.global("ExecutionResult"), "create"),
                       kw("status", pykit::attr(a.global("ExecutionStatus"), status)), kw("code", code),
                       kw("error", error), kw("duration_ms", duration));
}

Coro execute_code(Args a) {
    Ref self = a.self();
    // Outside the try block on purpose of the contract below: a session that cannot start raises
    // SandboxStartError, whereas failures after this point are turned into a result.
    Ref ensuring = pykit::call_method(self, "_ensure_started");
    Ref started = co_await pykit::await(ensuring);
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    // wait_for takes 0 as already expired, while this interface takes zero or less as no limit, so
    // the raw argument must not go to it directly.
    Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"]);
    // The duration leaves out the lazy start above.
    Ref start_time = pykit::call(pykit::attr(a.global("time"), "time"));
    Ref code = a["code"];

    Ref failure;
    try {
        Ref files = a["files"];
        // The upload happens after the clock has started, so it counts towards duration_ms, but it
        // is not under the wait_for below. A failed upload request is logged by _upload_files, and
        // the code runs regardless.
        if (pykit::truthy(files.get())) {
            Ref uploading = pykit::call_method(self, "_upload_files", files, a["upload_dir"]);
            Ref ignored = co_await pykit::await(uploading);
        }
        Ref arguments = pykit::dict();
        pykit::set_item(arguments.get(), field(a, "LANGUAGE").get(), pykit::attr(self, "language").get());
        pykit::set_item(arguments.get(), field(a, "CODE").get(), code.get());
        Ref invoking = invoke(a, self, "EXECUTE_CODE", arguments);
        // The time-out covers the wait for the response object. Reading the event stream in
        // _parse_execution_response comes afterwards and is not under this cap.
        Ref waiting = pykit::call(pykit::attr(a.global("asyncio"), "wait_for"), invoking, kw("timeout", effective_timeout));
        Ref response = co_await pykit::await(waiting);
        Ref parsing = pykit::call_method(self, "_parse_execution_response", response);
        Ref parsed = co_await pykit::await(parsing);
        // The positions 0, 1 and 2 are standard output, standard error and error text, in the
        // order in which _parse_execution_response builds its tuple.
        Ref stdout_text = pykit::item(parsed.get(), pykit::integer(0).get());
        Ref stderr_text = pykit::item(parsed.get(), pykit::integer(1).get());
        Ref error = pykit::item(parsed.get(), pykit::integer(2).get());
        Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
        // The error text decides, not standard error. A run that printed warnings to standard
        // error but was not flagged by the service has an empty error text and counts as SUCCESS.
        Ref status = pykit::attr(a.global("ExecutionStatus"), pykit::truthy(error.get()) ? "ERROR" : "SUCCESS");
        span_attrs(a, {{"STATUS", pykit::attr(status, "value")}});
        Ref record = pykit::call(pykit::attr(a.global("ExecutionResult"), "create"), kw("status", status),
                                 kw("code", code), kw("stdout", stdout_text), kw("stderr", stderr_text),
                                 kw("error", error), kw("duration_ms", duration));
        co_return record;
    } catch (const pykit::Error& e) {
        // A cancellation is not an Exception, so it propagates and does not become a result.
        // Turning it into an ERROR result would let a cancelled task carry on.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    Ref timeout_type = pykit::attr(a.global("asyncio"), "TimeoutError");
    // Separates a time-out from other failures once the catch block is over. A time-out error
    // raised by the upload or the parse steps counts here as well, not just one from wait_for.
    if (pykit::check(PyObject_IsInstance(failure.get(), timeout_type.get())) == 1) {
        span_attrs(a, {{"STATUS", status_value(a, "TIMEOUT")}});
        Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
        log(a, "warning",
            pykit::check(PyUnicode_FromFormat("Code execution exceeded timeout of %Ss", effective_timeout.get())));
        co_return failed_run(a, "TIMEOUT", code, message_of("EXECUTION_TIMEOUT", a, effective_timeout), duration);
    }
    span_attrs(a, {{"STATUS", status_value(a, "ERROR")}});
    Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
    Ref text = pykit::check(PyObject_Str(failure.get()));
    // %U requires a str object, which PyObject_Str guarantees; for an arbitrary object %S would be
    // needed.
    log(a, "error", pykit::check(PyUnicode_FromFormat("Code execution failed: %U", text.get())));
    co_return failed_run(a, "ERROR", code, text, duration);
}

// The last line of a traceback-like text that names an error or exception.
Ref error_line(const Ref& stderr_text) {
    // Searches from the bottom, because a Python traceback ends with the exception. For "Traceback
    // ...\n  File ...\nValueError: bad\n", strip removes the final line break and the first line
    // examined is "ValueError: bad". The match is a case-sensitive substring test, so
    // "KeyboardInterrupt" is not recognised.
    Ref split = pykit::call_method(pykit::call_method(stderr_text, "strip"), "split", "\n");
    // Gives a list or tuple that the macros below may index directly. It has to stay alive through
    // the loop, since the macros return borrowed items.
    Ref lines = pykit::check(PySequence_Fast(split.get(), "the split standard error is not a sequence"));
    Ref error_word = pykit::str("Error");
    Ref exception_word = pykit::str("Exception");
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(lines.get()) - 1; i >= 0; --i) {
        Ref line = Ref::borrow(PySequence_Fast_GET_ITEM(lines.get(), i));
        if (pykit::check(PySequence_Contains(line.get(), error_word.get())) == 1 ||
            pykit::check(PySequence_Contains(line.get(), exception_word.get())) == 1)
            return pykit::call_method(line, "strip");
    }
    return pykit::str("");
}

// Reduces the event stream to three texts. It reports its own failures as the error text and does
// not raise them, so execute_code has a single place to look when it chooses the status.
Coro parse_execution_response(Args a) {
    Ref stdout_text = pykit::str("");
    Ref stderr_text = pykit::str("");
    Ref error_msg = pykit::str("");
    Ref failure;
    try {
        // A response without a stream raises here, and the handler below turns that into an error
        // text. A run with no readable outcome is thus not mistaken for a successful one.
        Ref stream = pykit::item(a.borrow("response"), field(a, "STREAM").get());
        Ref events = events_of(stream);
        Ref empty = pykit::str("");
        while (true) {
            Ref stepping = next_event(events);
            // An empty Ref marks the end of the stream. It differs from an event whose value is
            // Python's None, which is a filled Ref.
            Ref event;
            try {
                Ref received = co_await pykit::await(stepping);
                event = received;
            } catch (const pykit::Error& e) {
                if (!stream_ended(e)) throw;
            }
            if (!event) break;
            Ref result = get(event, field(a, "RESULT"));
            // Events without a result or without structured content are skipped and leave earlier
            // output in place. If the first event prints "a", the second has no result and the
            // third prints "b", the final output is "b".
            if (!pykit::truthy(result.get())) continue;
            Ref content = get(result, field(a, "STRUCTURED_CONTENT"));
            if (!pykit::truthy(content.get())) continue;
            // The last event with output wins; nothing is concatenated.
            stdout_text = get(content, field(a, "STDOUT"), empty);
            stderr_text = get(content, field(a, "STDERR"), empty);
            if (!pykit::truthy(get(result, field(a, "IS_ERROR")).get())) continue;
            if (pykit::truthy(stderr_text.get())) {
                Ref line = error_line(stderr_text);
                // Once set, the error text stays, even when a later event is not flagged and
                // replaces the two output texts. A later flagged event with a recognisable line
                // replaces it.
                if (pykit::truthy(line.get())) error_msg = line;
            }
            // A run the service flags as failed is never reported as a success,
            // even when it left no standard error to quote.
            if (!pykit::truthy(error_msg.get())) error_msg = pykit::attr(a.global("ErrorMessage"), "EXECUTION_FAILED");
        }
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The output texts gathered before the failure are kept and returned together with the
        // error, so a stream that breaks off halfway still delivers what had arrived.
        failure = e.object();
    }
    if (failure) {
        error_msg = pykit::check(PyObject_Str(failure.get()));
        log(a, "error", pykit::check(PyUnicode_FromFormat("Error parsing execution response: %U", error_msg.get())));
    }
    co_return pykit::tuple({stdout_text, stderr_text, error_msg});
}

// The command runs as a subprocess of a small Python program: the service has
// no shell operation. Names, values and the command are embedded through repr,
// so they reach the environment and the shell exactly as given.
Ref command_program(const Ref& cmd, const Ref& env) {
    // Stays as it is when there are no variables, and the program then begins directly with the
    // subprocess import.
    Ref env_setup = pykit::str("");
    if (pykit::truthy(env.get())) {
        Ref items = pykit::call_method(env, "items");
        Ref iterator = pykit::check(PyObject_GetIter(items.get()));
        Ref lines = pykit::list({});
        while (Ref entry = pykit::next_item(iterator)) {
            Ref name = pykit::item(entry.get(), pykit::integer(0).get());
            Ref value = pykit::item(entry.get(), pykit::integer(1).get());
            // %R writes a Python literal: the name A with the value it's becomes os.environ['A'] =
            // "it's". A line break inside a value is escaped by repr, so the assignment stays on
            // one source line.
            Ref line = pykit::check(PyUnicode_FromFormat("os.environ[%R] = %R", name.get(), value.get()));
            pykit::check(PyList_Append(lines.get(), line.get()));
        }
        Ref separator = pykit::str("\n");
        Ref env_lines = pykit::check(PyUnicode_Join(separator.get(), lines.get()));
        env_setup = pykit::check(PyUnicode_FromFormat("import os\n%U\n", env_lines.get()));
    }
    // The environment lines come first because the subprocess inherits os.environ at the moment it
    // starts. For the command ls -l the call reads subprocess.run('ls -l', shell=True, ...). The
    // captured output is printed with end='' so that no extra line break is added, and sys.exit
    // comes last because nothing after it would run.
    return pykit::check(PyUnicode_FromFormat(
        "%Uimport subprocess\n"
        "_r = subprocess.run(%R, shell=True, capture_output=True, text=True)\n"
        "print(_r.stdout, end='')\n"
        "import sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n",
        env_setup.get(), cmd.get()));
}

Coro execute_command(Args a) {
    Ref self = a.self();
    Ref program = command_program(a["cmd"], a["env"]);
    // Goes through execute_code, so a command gets the same lazy start, time-out handling and
    // error reporting as code does. A command that times out therefore comes back as a result and
    // not as an exception.
    Ref running = pykit::call_method(self, "execute_code", program, kw("timeout", a["timeout"]));
    Ref result = co_await pykit::await(running);
    // Read after the await, because before it the session may not have been started and the id
    // would be None. The status is set here too, since execute_code reports its own from within
    // its own traced call.
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")},
                   {"STATUS", pykit::attr(pykit::attr(result, "status"), "value")}});
    co_return result;
}

// ---------------------------------------------------------------- files

Coro upload_files(Args a) {
    Ref self = a.self();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    Ref content = pykit::list({});
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("files")));
    while (Ref file_attachment = pykit::next_item(iterator)) {
        Ref filename = pykit::attr(file_attachment, "filename");
        Ref path = pykit::call(a.global("build_upload_path"), filename, a["upload_dir"], pykit::none());
        Ref data = pykit::attr(file_attachment, "data");
        // One new dict per file, in the order given. Reusing a single dict would make the list
        // hold the same last file several times.
        Ref entry = pykit::dict();
        pykit::set_item(entry.get(), field(a, "PATH").get(), path.get());
        pykit::set_item(entry.get(), field(a, "BLOB").get(), data.get());
        pykit::check(PyList_Append(content.get(), entry.get()));
    }
    Ref arguments = pykit::dict();
    pykit::set_item(arguments.get(), field(a, "CONTENT").get(), content.get());

    Ref failure;
    try {
        Ref invoking = invoke(a, self, "WRITE_FILES", arguments);
        Ref response = co_await pykit::await(invoking);
        // Here a response without a stream is acceptable: it just means there is nothing to check.
        // _parse_execution_response treats the same case as an error.
        Ref stream = get(response, field(a, "STREAM"));
        if (!stream.is_none()) {
            Ref events = events_of(stream);
            // The service reports problems inside the stream, so the stream is read to its end
            // even though a good upload has nothing to return. A flagged result is logged and the
            // loop goes on to the next event.
            while (true) {
                Ref stepping = next_event(events);
                Ref event;
                try {
                    Ref received = co_await pykit::await(stepping);
                    event = received;
                } catch (const pykit::Error& e) {
                    if (!stream_ended(e)) throw;
                }
                if (!event) break;
                // The empty dict lets the flag lookup on the next line work for events that carry
                // no result.
                Ref result = get(event, field(a, "RESULT"), pykit::dict());
                if (pykit::truthy(get(result, field(a, "IS_ERROR")).get()))
                    log(a, "warning", pykit::check(PyUnicode_FromFormat("File upload error: %S", result.get())));
            }
        }
    } catch (const pykit::Error& e) {
        // Cancellation passes through; an ordinary failure of the request is logged below, and the
        // caller goes on without the files.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (failure) log(a, "warning", pykit::check(PyUnicode_FromFormat("Failed to upload files: %S", failure.get())));
    co_return pykit::none();
}

Coro download_file(Args a) {
    Ref self = a.self();
    // Unlike execute_code, this does not start a session on demand. The check also comes before
    // the try block, so its error reaches the caller and is not turned into None.
    if (!pykit::truthy(pykit::attr(self, "_is_started").get()))
        throw pykit::Error(pykit::call(a.global("SandboxNotInitializedError"),
                                       pykit::attr(a.global("ErrorMessage"), "SESSION_NOT_STARTED")));
    Ref file_path = a["file_path"];
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}, {"FILE_PATH", file_path}});
    // The second argument makes the download default the fallback in place of the one used for
    // code runs.
    Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"], a.global("DEFAULT_DOWNLOAD_TIMEOUT"));

    Ref failure;
    try {
        Ref reading = pykit::call_method(self, "_read_file", file_path);
        // The whole of _read_file is under the cap, the stream included, unlike in execute_code.
        // When time runs out, wait_for cancels the read and waits for it to finish, which gives
        // _read_file the chance to close its stream first.
        Ref waiting = pykit::call(pykit::attr(a.global("asyncio"), "wait_for"), reading, kw("timeout", effective_timeout));
        Ref content = co_await pykit::await(waiting);
        span_attrs(a, {{"STATUS", status_value(a, "SUCCESS")}});
        co_return content;
    } catch (const pykit::Error& e) {
        // Cancellation by the caller propagates. Other failures are sorted below into time-out and
        // error, and both end in None, so just the log and the span tell them apart.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (pykit::check(PyObject_IsInstance(failure.get(), PyExc_TimeoutError)) == 1) {
        span_attrs(a, {{"STATUS", status_value(a, "TIMEOUT")}});
        Ref message = pykit::format(a.global("DOWNLOAD_TIMEOUT_MESSAGE").get(), file_path, effective_timeout);
        log_with_code(a, "warning", message, "DOWNLOAD");
        co_return pykit::none();
    }
    span_attrs(a, {{"STATUS", status_value(a, "ERROR")}});
    log(a, "warning",
        pykit::check(PyUnicode_FromFormat("Failed to download file %S: %S", file_path.get(), failure.get())));
    co_return pykit::none();
}

// One "readFiles" invocation; its stream is closed whatever the parse did, so
// an abandoned read never leaves the connection half-read.
Coro read_file(Args a) {
    Ref self = a.self();
    Ref paths = pykit::dict();
    // The operation takes a list of paths; one path is sent, so the first payload found in the
    // response belongs to that file.
    pykit::set_item(paths.get(), field(a, "PATHS").get(), pykit::list({a["file_path"]}).get());
    Ref invoking = invoke(a, self, "READ_FILES", paths);
    // Outside the try block, because if the invocation itself fails there is no response and hence
    // no stream to close.
    Ref response = co_await pykit::await(invoking);

    Ref content;
    Ref failure;
    try {
        Ref parsing = pykit::call_method(self, "_parse_file_response", response);
        Ref parsed = co_await pykit::await(parsing);
        content = parsed;
    } catch (const pykit::Error& e) {
        failure = e.object();  // cancellation included: the close still runs
    }
    // Awaited after the catch block, where co_await is allowed, and before the stored failure is
    // raised, so both outcomes of the parse pass through it.
    Ref closing = pykit::call_method(self, "_close_stream", response);
    Ref closed = co_await pykit::await(closing);
    if (failure) throw pykit::Error(failure);
    co_return content;
}

Coro close_stream(Args a) {
    Ref stream = get(a["response"], field(a, "STREAM"));
    // Three cases end here without work: no stream in the response, a stream without a close
    // attribute, and a close attribute that is None.
    Ref close = stream.is_none() ? Ref() : pykit::optional_attr(stream.get(), "close");
    if (!close || close.is_none()) co_return pykit::none();
    Ref failure;
    try {
        Ref closed = pykit::call(close);
        // A close method may be an ordinary function or a coroutine function. It is called first
        // and its return value is then examined, so both kinds work.
        Ref awaitable = pykit::call(pykit::attr(a.global("inspect"), "isawaitable"), closed);
        if (pykit::truthy(awaitable.get())) {
            Ref ignored = co_await pykit::await(closed);
        }
    } catch (const pykit::Error& e) {
        // An ordinary failure to close is just logged, so it does not replace the content or the
        // parse error that _read_file is holding.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (failure)
        log(a, "warning", pykit::check(PyUnicode_FromFormat("Failed to close response stream: %S", failure.get())));
    co_return pykit::none();
}

Coro parse_file_response(Args a) {
    Ref self = a.self();
    Ref failure;
    try {
        // A response without a stream gives None as the content and no error, in contrast to the
        // parsing of a code run.
        Ref stream = get(a["response_stream"], field(a, "STREAM"));
        if (!stream.is_none()) {
            Ref events = events_of(stream);
            Ref content_key = field(a, "CONTENT");
            while (true) {
                Ref stepping = next_event(events);
                Ref event;
                try {
                    Ref received = co_await pykit::await(stepping);
                    event = received;
                } catch (const pykit::Error& e) {
                    if (!stream_ended(e)) throw;
                }
                if (!event) break;
                Ref result = get(event, field(a, "RESULT"), pykit::dict());
                // Tests for the key, so events without content are passed over and the subscript
                // on the next line cannot meet a missing key.
                if (pykit::check(PySequence_Contains(result.get(), content_key.get())) != 1) continue;
                // The iterator holds its own reference to the list, so the temporary returned by
                // item may end with this statement.
                Ref items = pykit::check(PyObject_GetIter(pykit::item(result.get(), content_key.get()).get()));
                while (Ref content_item = pykit::next_item(items)) {
                    // The first payload ends the walk; the close drops the rest.
                    Ref payload = pykit::call_method(self, "_extract_image_data", content_item);
                    if (pykit::truthy(payload.get())) co_return payload;
                    // The two extractors check for different item types and give None for the
                    // others, so at most one of them applies to an item. If neither yields a
                    // payload, the walk goes on with the next item.
                    payload = pykit::call_method(self, "_extract_resource_data", content_item);
                    if (pykit::truthy(payload.get())) co_return payload;
                }
            }
        }
    } catch (const pykit::Error& e) {
        // Cancellation goes on to _read_file, which still closes the stream before raising it
        // again. An ordinary failure is logged here and read_file receives None.
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (failure)
        log(a, "error", pykit::check(PyUnicode_FromFormat("Error parsing file response: %S", failure.get())));
    co_return pykit::none();
}

bool has_type(const Args& a, const Ref& content_item, const char* kind) {
    // An item without a type gives None, which is unequal to the constant, so it is skipped
    // without an error.
    Ref type = get(content_item, field(a, "TYPE"));
    return equal(type.get(), pykit::attr(a.global("ContentType"), kind).get());
}

Ref extract_image_data(Args a) {
    Ref content_item = a["content_item"];
    if (!has_type(a, content_item, "IMAGE")) return pykit::none();
    // Handed on as received, with no conversion; an image item without data gives None, and the
    // walk continues.
    return get(content_item, field(a, "DATA"));
}

// Strict encoding raises on text that UTF-8 cannot represent, such as a lone surrogate.
// _parse_file_response catches that error, so the download ends in None and not in altered
// content.
Ref utf8(const Ref& text) { return pykit::check(PyUnicode_AsEncodedString(text.get(), "utf-8", "strict")); }

// Text first; the blob is only a fallback, and only bytes or text count as one.
Ref extract_resource_data(Args a) {
    Ref content_item = a["content_item"];
    if (!has_type(a, content_item, "RESOURCE")) return pykit::none();
    Ref resource = get(content_item, field(a, "RESOURCE"), pykit::dict());
    Ref text = get(resource, field(a, "TEXT"));
    // Text becomes bytes to match what a download returns: "hé" gives the three bytes 68 C3 A9. A
    // non-empty value that is not a str is passed on unchanged.
    if (pykit::truthy(text.get())) return PyUnicode_Check(text.get()) ? utf8(text) : text;
    Ref blob = get(resource, field(a, "BLOB"));
    if (!pykit::truthy(blob.get())) return pykit::none();
    // Bytes go out as they are and a str is encoded like text. A blob of another type falls
    // through to None, and the walk in _parse_file_response moves on to the next item.
    if (PyBytes_Check(blob.get())) return blob;
    if (PyUnicode_Check(blob.get())) return utf8(blob);
    return pykit::none();
}

// ---------------------------------------------------------------- class assembly

Ref member(pykit::Module& m, const char* name, const char* signature, Coro (*coro)(Args), const char* doc) {
    // Builds the function outside the class builder so that traced can wrap it before it becomes a
    // class attribute. The qualified name must be given by hand for that reason, and the string
    // has to stay alive during the make_function call because c_str() points into it.
    std::string qualname = std::string("BedrockAgentCoreSandbox.") + name;
    return pykit::make_function(m.globals(), pykit::FunctionSpec{name, signature, nullptr, coro, doc, qualname.c_str()});
}

}  // namespace

const char* const code_interpreter_bedrock_doc =
    "AWS Bedrock AgentCore Code Interpreter sandbox implementation.\n\n"
    "Runs Python code in a managed environment on AWS infrastructure, through the\n"
    "asynchronous AWS SDK aioboto3. Needs the bedrock extra:\n"
    "pip install 'halvo-sandbox[bedrock]'.";

void body_code_interpreter_bedrock(pykit::Module& m) {
    m.import("asyncio");
    m.import("inspect");
    m.import("time");
    m.from_import("collections.abc", "Callable");
    m.from_import("typing", "Any");
    try {
        m.import("aioboto3");
    } catch (const pykit::Error& e) {
        // Just an ImportError, including its subclass ModuleNotFoundError, is replaced by the
        // install hint. Another exception raised while aioboto3 loads passes on unchanged, since
        // installing the package would not help against it.
        if (!e.matches(PyExc_ImportError)) throw;
        pykit::raise_from(pykit::new_exception(PyExc_ImportError, install_hint), e.object());
    }
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.code_interpreter.base", "CodeInterpreterSandbox");
    m.from_import("halvo_sandbox.constants",
                  {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_INSTALL_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                   "DEFAULT_SANDBOX_TIMEOUT", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"});
    // This import and the next four bind long names to short ones. The functions above ask for the
    // short names, such as Field and Operation, through a.global, and the constructor's signature
    // uses ClientConfig, so renaming an alias means changing those too.
    m.from_import("halvo_sandbox.constants", "BedrockAgentCoreSandboxContentType", "ContentType");
    m.from_import("halvo_sandbox.constants", "BedrockAgentCoreSandboxErrorMessage", "ErrorMessage");
    m.from_import("halvo_sandbox.constants", "BedrockAgentCoreSandboxField", "Field");
    m.from_import("halvo_sandbox.constants", "BedrockAgentCoreSandboxOperation", "Operation");
    m.from_import("halvo_sandbox.constants", "BedrockClientConfig", "ClientConfig");
    m.from_import("halvo_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.from_import("halvo_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
    // Needed while the class is being assembled and not just at call time: the traced helper reads
    // traced, SpanName and SpanAttr from the module as the members below are built.
    m.from_import("halvo_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.from_import("halvo_sandbox.utils",
                  {"build_upload_path", "calculate_duration_ms", "resolve_sandbox_timeout", "resolve_timeout"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    // Members wrapped by traced enter through attr, because the decorator has already been applied
    // to them; the rest are added as plain methods or coroutines without a span. Methods reach one
    // another through call_method on self, so the wrapped versions and overrides in a subclass
    // take effect. A span or attribute name that does not exist fails when the module is imported,
    // not at the first call.
    m.cls("BedrockAgentCoreSandbox", {m.get("CodeInterpreterSandbox")})
        .doc("AWS Bedrock AgentCore Code Interpreter sandbox.\n\n"
             "Runs Python code in a managed environment, with full async support through\n"
             "aioboto3. Constructing it makes no call; the session starts on the first code\n"
             "or command execution, and again on the first one after `terminate`.\n\n"
             "Attributes:\n"
             "    region: AWS region of the client (default \"us-east-1\").\n"
             "    aioboto3_session: The aioboto3 session built by the constructor.\n"
             "    session_timeout: Server-side lifetime of every session in seconds.\n"
             "    _client: The entered \"bedrock-agentcore\" client while a session is open.\n"
             "    _client_context: That client's async context manager while a session is open.\n"
             "    _session_id: Identifier of the open session, else None.\n"
             "    _is_started: True from a successful session start until `terminate`.")
        .field("region", "str")
        .field("aioboto3_session", "aioboto3.Session")
        .field("session_timeout", "int")
        .field("_client", "Any")
        .field("_client_context", "Any")
        .field("_session_id", "str | None")
        .field("_is_started", "bool")
        .method("__init__",
                "(self, region: str = ClientConfig.DEFAULT_REGION, aws_access_key_id: str | None = None,"
                " aws_secret_access_key: str | None = None, aws_session_token: str | None = None,"
                " language: str = Language.PYTHON, session_timeout: int | None = None,"
                " sandbox_timeout: int | None = None, aioboto3_session_kwargs: dict[str, Any] | None = None,"
                " additional_packages: list[str] | None = None) -> None",
                init,
                "Validate the configuration and build the aioboto3 session; no call is made.\n\n"
                "Args:\n"
                "    region: AWS region, also the session's `region_name`.\n"
                "    aws_access_key_id: Access key id; None leaves the search to the AWS SDK.\n"
                "    aws_secret_access_key: Secret key; given exactly when the key id is.\n"
                "    aws_session_token: Temporary-session token, only with both keys.\n"
                "    language: Must be Python (any letter case).\n"
                "    session_timeout: Older name of `sandbox_timeout`.\n"
                "    sandbox_timeout: Server-side lifetime of each session in seconds (600).\n"
                "    aioboto3_session_kwargs: Further keywords of the aioboto3 session.\n"
                "    additional_packages: pip packages installed into every new session.\n\n"
                "Raises:\n"
                "    ValueError: Another language, a lifetime that is not positive, or an\n"
                "        incomplete set of credentials.")
        .method("_warn_if_session_outlived_by_install", "(self) -> None", warn_if_session_outlived_by_install,
                "Warn when the session lifetime is shorter than the package-install budget.")
        .coroutine("_ensure_started", "(self) -> None", ensure_started, "Start a session unless one is open.")
        .attr("_start_session",
              traced(m, "CREATE", "bedrock",
                     member(m, "_start_session", "(self) -> None", start_session,
                            "Open a client, start a session and install `additional_packages`.\n\n"
                            "A failure or cancellation tears down what exists, shielded.\n\n"
                            "Raises:\n"
                            "    SandboxStartError: The session could not be started.")))
        .attr("execute_code",
              traced(m, "EXECUTE_CODE", "bedrock",
                     member(m, "execute_code",
                            "(self, code: str, timeout: float | None = None, files: list[SandboxFile] | None = None,"
                            " upload_dir: str | None = None, on_stdout: Callable[[str], None] | None = None,"
                            " on_stderr: Callable[[str], None] | None = None, **kwargs: Any) -> ExecutionResult",
                            execute_code,
                            "Run Python `code` in the session, starting it first when needed.\n\n"
                            "Args:\n"
                            "    code: The source to run.\n"
                            "    timeout: Seconds for the invoke call; None for 30, zero or less for none.\n"
                            "    files: Files uploaded before the run (best effort).\n"
                            "    upload_dir: Directory the file names are joined to; None keeps them.\n"
                            "    on_stdout: Accepted for the interface; output is not streamed.\n"
                            "    on_stderr: Accepted for the interface; output is not streamed.\n"
                            "    **kwargs: Accepted and ignored.\n\n"
                            "Returns:\n"
                            "    The result; a failure of the code, a time-out or a service error is\n"
                            "    reported in it.")))
        .attr("execute_command",
              traced(m, "EXECUTE_COMMAND", "bedrock",
                     member(m, "execute_command",
                            "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"
                            " -> ExecutionResult",
                            execute_command,
                            "Run `cmd` with a shell, as a subprocess of a Python program.\n\n"
                            "The result's `exit_code` follows its status, not the command's code.")))
        .coroutine("set_timeout", "(self, seconds: int) -> None", set_timeout,
                   "No effect: the session lifetime is fixed by the constructor. Logs a warning.")
        .property("sandbox_id", "(self) -> str | None", sandbox_id, "The open session's identifier, else None.")
        .coroutine("_parse_execution_response", "(self, response: dict[str, Any]) -> tuple[str, str, str]",
                   parse_execution_response, "Standard output, standard error and error text of a run.")
        .attr("_upload_files",
              traced(m, "UPLOAD", "bedrock",
                     member(m, "_upload_files",
                            "(self, files: list[SandboxFile], upload_dir: str | None = None) -> None", upload_files,
                            "Write `files` in one request; failures are logged, never raised.")))
        .attr("download_file",
              traced(m, "DOWNLOAD", "bedrock",
                     member(m, "download_file",
                            "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None",
                            download_file,
                            "Read a file of the open session.\n\n"
                            "Returns:\n"
                            "    The content, or None when the read failed, timed out or found nothing.\n\n"
                            "Raises:\n"
                            "    SandboxNotInitializedError: No session is open.")))
        .coroutine("_read_file", "(self, file_path: str) -> bytes | None", read_file,
                   "One read invocation; its stream is always closed afterwards.")
        .static_coroutine("_close_stream", "(response: dict[str, Any]) -> None", close_stream,
                          "Close a response's event stream, best effort.")
        .method("_extract_image_data", "(self, content_item: dict[str, Any]) -> Any", extract_image_data,
                "The data of an image item, else None.")
        .method("_extract_resource_data", "(self, content_item: dict[str, Any]) -> Any", extract_resource_data,
                "The text (as UTF-8) or blob of a resource item, else None.")
        .coroutine("_parse_file_response", "(self, response_stream: dict[str, Any]) -> Any", parse_file_response,
                   "The first payload in a read response, else None.")
        .attr("terminate",
              traced(m, "TERMINATE", "bedrock",
                     member(m, "terminate", "(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None",
                            terminate,
                            "Stop the session and return to the not-started state.\n\n"
                            "A failed stop is logged, not raised: the session then ends at its\n"
                            "server-side lifetime.\n\n"
                            "Raises:\n"
                            "    ValueError: `timeout` is not positive.")))
        .build();
}

}  // namespace halvo_sandbox
