// halvo_sandbox.code_interpreter.opensandbox: the OpenSandbox backend of the
// code-interpreter sandbox interface. Code runs in the sandbox's Jupyter
// kernel through the code-interpreter client; commands and files go through
// the sandbox's command daemon.
#include "halvo_sandbox/backend_support.hpp"
#include "halvo_sandbox/modules.hpp"
#include "halvo_sandbox/providers/opensandbox/messages.hpp"

#include <string>
#include <string_view>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;
using opensandbox::joined_message_texts;

// Text of the ImportError that the module body raises when the client packages cannot be imported.
// The quotes around the extra keep a shell from treating the square brackets as a glob pattern.
const char* const install_hint =
    "opensandbox and opensandbox-code-interpreter packages are required. Install them with: pip install "
    "'halvo-sandbox[opensandbox]'";

// ---------------------------------------------------------------- helpers

Ref message_template(const Args& a, const char* member) { return pykit::attr(a.global("ErrorMessage"), member); }

// Builds the exception without raising it: callers wrap it in `pykit::Error` and throw it
// themselves. `execute_code`, `execute_command` and `download_file` do so before their own try
// blocks, so a missing sandbox reaches the caller as an exception and is not folded into an error
// result.
Ref not_initialized(const Args& a) {
    return pykit::call(a.global("SandboxNotInitializedError"), message_template(a, "SANDBOX_NOT_INITIALIZED"));
}

// The client's time settings are passed as timedelta objects, while this module's own arguments
// are plain seconds: a `session_timeout` of 600 becomes `timedelta(seconds=600)`, ten minutes.
Ref seconds(const Args& a, const Ref& value) { return pykit::call(a.global("timedelta"), kw("seconds", value)); }

// `exc` with `cause` as its explicit cause, as `raise exc from cause` leaves it.
Ref chained(const Ref& exc, const Ref& cause) {
    // The only return is in the handler, so this relies on `raise_from` throwing. Raising and
    // catching at once gives an exception object that already carries its cause and can be kept in
    // a variable and thrown later.
    try {
        pykit::raise_from(exc, cause);
    } catch (const pykit::Error& e) {
        return e.object();
    }
}

// Results of code and of commands are both built here, failed ones included, so they have the same
// fields. `status_member` is the name of an `ExecutionStatus` attribute such as "SUCCESS" and must
// exist there, since it is looked up by name.
Ref result_of(const Args& a, const char* status_member, const Ref& code, const Ref& stdout_text,
              const Ref& stderr_text, const Ref& error, const Ref& duration) {
    Ref status = pykit::attr(a.global("ExecutionStatus"), status_member);
    return pykit::call(pykit::attr(a.global("ExecutionResult"), "create"), kw("status", status), kw("code", code),
                       kw("stdout", stdout_text), kw("stderr", stderr_text), kw("error", error),
                       kw("duration_ms", duration));
}

// The result for a run that yielded no output object: a time-out or a client error. Both streams
// are empty strings, not None, and the duration is measured at this call, so work awaited
// beforehand counts too, such as the kernel interrupt in `execute_code`.
Ref bare_result(const Args& a, const char* status_member, const Ref& code, const Ref& error, const Ref& start_time) {
    Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
    return result_of(a, status_member, code, pykit::str(""), pykit::str(""), error, duration);
}

// Takes the resolved limit rather than the caller's argument, so the message names the number that
// was in force even when the caller passed None.
Ref timeout_message(const Args& a, const Ref& effective_timeout) {
    return pykit::format(message_template(a, "EXECUTION_TIMEOUT").get(), effective_timeout);
}

Ref asyncio_attr(const Args& a, const char* name) { return pykit::attr(a.global("asyncio"), name); }

// Both tests are needed: asyncio's CancelledError derives from BaseException, so the Exception
// test alone would let a cancelled creation skip its rollback. KeyboardInterrupt and SystemExit
// match neither test.
bool is_cancellation_or_exception(const Args& a, const pykit::Error& e) {
    return e.matches(asyncio_attr(a, "CancelledError").get()) || e.matches(PyExc_Exception);
}

// ---------------------------------------------------------------- module functions

// The coroutine handler the client awaits per stream message; its closure is
// the caller's plain callback.
Coro stream_handler(Args a) {
    // A message whose text is None or empty still reaches the callback, as an empty string. Only
    // line feeds at the end are cut: "a \n\n" arrives as "a " and "a\nb\n" as "a\nb". The callback
    // is called directly in the handler, so a slow one holds up the event loop.
    Ref text = pykit::attr(a["message"], "text");
    if (!pykit::truthy(text.get())) text = pykit::str("");
    Ref stripped = pykit::call_method(text, "rstrip", "\n");
    pykit::call(a.closure(), stripped);
    co_return pykit::none();
}

// Closure: the `_handler` prototype.
Ref to_async_handler(Args a) {
    // The `_handler` prototype is this function's own closure. Binding the callback to it gives
    // the function whose closure `stream_handler` reads. None is returned as it is, so that the
    // client gets no handler for a stream nobody listens to.
    Ref callback = a["callback"];
    if (callback.is_none()) return pykit::none();
    return pykit::with_closure(a.closure().get(), callback);
}

// Kill first: `close()` shuts the transport the kill travels on.
Coro teardown_sandbox(Args a) {
    // Used for rollback in `_create_once`. An Exception from either step is swallowed, because the
    // error that made the rollback necessary is the one the caller should see. The kill's failure
    // is logged, since a sandbox may then still be running on the server.
    Ref sandbox = a["sandbox"];
    try {
        Ref terminating =
            pykit::call(a.global("terminate_with_retry"), pykit::attr(sandbox, "kill"),
                        kw("timeout", a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS")),
                        kw("error_message", message_template(a, "SANDBOX_TERMINATE_FAILED")));
        Ref ignored = co_await pykit::await(terminating);
    } catch (const pykit::Error& e) {
        // Cancellation is not an Exception and passes through here. `_create_once` therefore does
        // not await this coroutine directly but hands it to `_shielded_rollback`.
        if (!e.matches(PyExc_Exception)) throw;
        Ref message = pykit::check(PyUnicode_FromFormat("Failed to kill a half-built OpenSandbox: %S", e.value()));
        pykit::call_method(a.global("logger"), "warning", message);
    }
    // Runs after a failed kill as well, so the client's local resources are released either way.
    // An Exception from closing is dropped without a log entry.
    try {
        Ref closing = pykit::call_method(sandbox, "close");
        Ref ignored = co_await pykit::await(closing);
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return pykit::none();
}

// ---------------------------------------------------------------- construction and start-up

Ref init(Args a) {
    // Leaves the object without a sandbox. Until `_create_once` fills in both handles,
    // `execute_code` raises the not-initialized error, and `terminate` returns at once.
    Ref self = a.self();
    // The lookup starts from the class that defines this method, not from the type of `self`. With
    // the latter, an instance of a subclass would find this same `__init__` again and recurse
    // without end.
    Ref base_init = pykit::super_attr(a.defining_class(), self, "__init__");
    pykit::call(base_init, kw("language", a["language"]), kw("additional_packages", a["additional_packages"]));
    pykit::set_attr(self.get(), "_sandbox", pykit::none());
    pykit::set_attr(self.get(), "_interpreter", pykit::none());
    return pykit::none();
}

// The probe gives up silently: an image without Jupyter only costs its time.
Coro probe_jupyter(Args a) {
    // Asks from inside the sandbox, through its command daemon, whether Jupyter answers on the
    // local port. This is why the daemon must have been checked first. Neither an answer nor its
    // absence is reported: the caller goes on to attach the interpreter in both cases.
    Ref sandbox = a["sandbox"];
    // The event loop's clock is monotonic, so a change of the system time during the wait can
    // neither shorten nor extend it.
    Ref loop = pykit::call(asyncio_attr(a, "get_running_loop"));
    Ref started = pykit::call_method(loop, "time");
    Ref deadline = pykit::check(PyNumber_Add(started.get(), a.borrow("timeout")));
    // `curl -f` turns an HTTP error status into a failing exit, which selects FAIL. The final echo
    // makes the command itself succeed in both cases, so the answer has to be read from its output
    // and not from its exit code.
    Ref command = pykit::check(PyUnicode_FromFormat("curl -sf http://127.0.0.1:%S/api && echo OK || echo FAIL",
                                                    a.global("_JUPYTER_PORT").get()));
    Ref ok = pykit::str("OK");
    while (true) {
        Ref now = pykit::call_method(loop, "time");
        // With the 15 second limit and the 2 second interval set in the module body, and commands
        // that return at once, attempts start at about 0, 2, 4 and so on up to 14 seconds. The
        // check at 16 ends the loop after eight attempts. A limit of zero makes no attempt.
        if (pykit::check(PyObject_RichCompareBool(now.get(), deadline.get(), Py_LT)) != 1) break;
        // Reset on each round. A command that raises leaves it false and so counts as "not ready
        // yet": early connection errors are retried until the deadline instead of failing the
        // creation.
        bool ready = false;
        try {
            Ref running = pykit::call_method(pykit::attr(sandbox, "commands"), "run", command);
            Ref outcome = co_await pykit::await(running);
            Ref messages = pykit::attr(pykit::attr(outcome, "logs"), "stdout");
            // The output may arrive as several messages, and the list may be None or empty. The
            // texts are collected and joined by a space, so "OK" is found in whichever message
            // carries it; "FAIL" does not contain it.
            Ref texts = pykit::check(PyList_New(0));
            if (pykit::truthy(messages.get())) {
                Ref iterator = pykit::check(PyObject_GetIter(messages.get()));
                while (Ref message = pykit::next_item(iterator))
                    pykit::check(PyList_Append(texts.get(), pykit::attr(message, "text").get()));
            }
            Ref joined = pykit::call_method(pykit::str(" "), "join", texts);
            ready = pykit::check(PySequence_Contains(joined.get(), ok.get())) == 1;
        } catch (const pykit::Error& e) {
            // Lets cancellation out of the loop. Swallowing it here would keep polling after the
            // caller gave up.
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (ready) co_return pykit::none();
        Ref sleeping = pykit::call(asyncio_attr(a, "sleep"), a.global("_JUPYTER_POLL_INTERVAL"));
        Ref ignored = co_await pykit::await(sleeping);
    }
    co_return pykit::none();
}

// Has a side effect its caller depends on: `env` is taken out of the `kwargs` dict that was passed
// in. What remains there can later be merged over the start keywords without replacing the
// environment built here.
Ref startup_kwargs(Args a) {
    Ref kwargs = a["kwargs"];
    // The None default makes a missing `env` the same as an empty one: both skip the merge below
    // and leave just the two Jupyter variables.
    Ref caller_env = pykit::call_method(kwargs, "pop", "env", pykit::none());
    Ref env = pykit::dict();
    pykit::check(PyDict_SetItemString(env.get(), "JUPYTER_HOST", a.global("_JUPYTER_HOST").get()));
    pykit::check(PyDict_SetItemString(env.get(), "JUPYTER_TOKEN", a.global("_JUPYTER_TOKEN").get()));
    if (pykit::truthy(caller_env.get())) {
        // As `{**env}` would: anything without `keys` is refused as a non-mapping.
        if (!PyDict_Check(caller_env.get()) && !pykit::has_attr(caller_env.get(), "keys"))
            throw pykit::Error(pykit::call(
                PyExc_TypeError, pykit::check(PyUnicode_FromFormat("'%s' object is not a mapping",
                                                                   Py_TYPE(caller_env.get())->tp_name))));
        // The last argument lets the caller's values win over existing keys. A caller who passes
        // `{"JUPYTER_TOKEN": "x", "A": "1"}` gets this module's JUPYTER_HOST together with their
        // own token and A.
        pykit::check(PyDict_Merge(env.get(), caller_env.get(), 1));
    }
    Ref entrypoint = a["entrypoint"];
    // An empty list counts as "not given", just like None, and also selects the default
    // entrypoint.
    if (!pykit::truthy(entrypoint.get())) entrypoint = pykit::attr(a.global("Config"), "DEFAULT_CI_ENTRYPOINT");
    Ref startup = pykit::dict();
    pykit::check(PyDict_SetItemString(startup.get(), "entrypoint", entrypoint.get()));
    pykit::check(PyDict_SetItemString(startup.get(), "env", env.get()));
    return startup;
}

// `create_once` hands this method on as the `classifier` of the start error it raises. The test is
// an isinstance check, so subclasses of the five kinds count too. An exception that merely has one
// of them as its cause does not.
Ref is_transient_create_error(Args a) {
    Ref kinds = pykit::tuple({a.global("SandboxReadyTimeoutException"), a.global("SandboxUnhealthyException"),
                              a.global("PoolEmptyException"), a.global("PoolAcquireFailedException"),
                              a.global("PoolStateStoreUnavailableException")});
    // `PyObject_IsInstance` gives 1, 0 or -1. The -1 means that a Python error is set, which
    // `check` has to turn into an exception before the comparison with 1, or the error would be
    // read as "not transient".
    return pykit::boolean(pykit::check(PyObject_IsInstance(a.borrow("exc"), kinds.get())) == 1);
}

// Outer part of a creation: it settles the values that must stay the same across attempts, the
// snapshot id and the lifetime, and then lets `retrying_create` run the attempts. Resolving the
// name once means that a newer snapshot appearing between two attempts does not change what is
// started.
Coro create(Args a) {
    Ref cls = a[0];
    Ref kwargs = a["kwargs"];
    // Looked up on `cls`, as the other creation steps are, so that a subclass can replace a step
    // without copying the whole method.
    Ref resolving = pykit::call(pykit::attr(cls, "_effective_snapshot_id"), a["snapshot_id"], a["snapshot_name"],
                                kw("domain", a["domain"]), kw("protocol", a["protocol"]), kw("api_key", a["api_key"]),
                                kw("use_server_proxy", a["use_server_proxy"]), kw("ready_timeout", a["ready_timeout"]));
    Ref snapshot_id = co_await pykit::await(resolving);
    Ref snapshot_name = a["snapshot_name"];
    // The name is preferred because it stays readable in a trace where the id changes with every
    // new snapshot. When the start is from an image, both are None and the attribute gets None.
    span_attrs(a, {{"TEMPLATE_ID", pykit::truthy(snapshot_name.get()) ? snapshot_name : snapshot_id}});
    // Pops a legacy `timeout` from the very dict handed on to the client.
    Ref session_timeout = pykit::call(a.global("resolve_sandbox_timeout"), a["sandbox_timeout"], kw("kwargs", kwargs));

    // These nine names and the two entries added below are the keyword-only parameters of
    // `_create_once`. A parameter added there needs an entry here as well. `snapshot_name` and the
    // retry settings stay out, because they are used up before an attempt starts.
    Ref named = pykit::dict();
    for (const char* name : {"image", "language", "entrypoint", "domain", "protocol", "api_key", "use_server_proxy",
                             "ready_timeout", "additional_packages"})
        pykit::check(PyDict_SetItemString(named.get(), name, a.borrow(name)));
    pykit::check(PyDict_SetItemString(named.get(), "snapshot_id", snapshot_id.get()));
    pykit::check(PyDict_SetItemString(named.get(), "session_timeout", session_timeout.get()));
    // The caller's extras travel in a dict of their own, apart from the named values, and end up
    // as the `**kwargs` of the attempt.
    Ref creating = retrying_create(a, cls, named, kwargs);
    Ref instance = co_await pykit::await(creating);
    // Can be recorded only now, since the id does not exist before the server has created the
    // sandbox.
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(instance, "sandbox_id")}});
    co_return instance;
}

// The keywords of `Sandbox.create`: fixed ones first, the caller's extras last.
Ref creation_keywords(const Args& a, const Ref& cls, const Ref& connection_config) {
    // Order matters here. `_startup_kwargs` must run before `kwargs` is merged, because it removes
    // `env` from that dict. Merged first, the caller's raw `env` would replace the combined one,
    // and the sandbox would start without the Jupyter address and token.
    Ref kwargs = a["kwargs"];
    Ref startup = pykit::call(pykit::attr(cls, "_startup_kwargs"), a["entrypoint"], kwargs);
    Ref keywords = pykit::dict();
    pykit::check(PyDict_SetItemString(keywords.get(), "connection_config", connection_config.get()));
    pykit::check(PyDict_SetItemString(keywords.get(), "ready_timeout", seconds(a, a["ready_timeout"]).get()));
    pykit::check(PyDict_SetItemString(keywords.get(), "timeout", seconds(a, a["session_timeout"]).get()));
    // The client's own readiness check is switched off; `_create_once` makes its own checks after
    // the start, and so can tell which stage failed.
    pykit::check(PyDict_SetItemString(keywords.get(), "skip_health_check", Py_True));
    pykit::check(PyDict_Update(keywords.get(), startup.get()));
    // Merged last, so an extra with the same name as a fixed keyword replaces it: a caller's
    // `skip_health_check=False` wins over the value above.
    pykit::check(PyDict_Update(keywords.get(), kwargs.get()));
    return keywords;
}

// A start failure of `stage`: the SDK error's text in the start template.
Ref start_failure(const Args& a, const char* stage, const Ref& message, const Ref& transient, const Ref& cause) {
    // `stage` must be the name of a member of `Stage`, since it is resolved by attribute lookup.
    // The classifier is stored with the error together with the client's exception as its cause,
    // so a later decision about retrying can look at the underlying kind.
    Ref error = pykit::call(a.global("SandboxStartError"), message, kw("stage", pykit::attr(a.global("Stage"), stage)),
                            kw("classifier", transient));
    return chained(error, cause);
}

// A single attempt, in fixed order: create the sandbox, read its info, check the command daemon,
// wait for Jupyter, attach the interpreter, build the object and install packages. Whatever fails
// after the first step, the sandbox is torn down below before the error leaves, so a retry starts
// from nothing.
Coro create_once(Args a) {
    Ref cls = a[0];
    // Empty as long as no sandbox exists. The rollback depends on it: a failure during CREATE
    // leaves it empty and there is nothing to kill.
    Ref sandbox;
    // Fetched before the try block because the handler needs it to build the start error.
    Ref transient = pykit::attr(cls, "_is_transient_create_error");
    Ref actual_image;
    // The start stage being run, for the error that a failure of it becomes.
    const char* stage = nullptr;
    // Carries the error out of the handler. C++ does not allow `co_await` inside a catch block, so
    // the rollback has to run after it.
    Ref failure;
    try {
        Ref connection_config =
            pykit::call(a.global("ConnectionConfig"), kw("domain", a["domain"]), kw("protocol", a["protocol"]),
                        kw("api_key", a["api_key"]), kw("request_timeout", seconds(a, a["ready_timeout"])),
                        kw("use_server_proxy", a["use_server_proxy"]));
        Ref keywords = creation_keywords(a, cls, connection_config);
        Ref create_sandbox = pykit::attr(a.global("Sandbox"), "create");
        Ref snapshot_id = a["snapshot_id"];
        Ref positional;
        // The two start sources exclude each other. An image goes in as the positional argument; a
        // snapshot goes in by keyword with no positional at all, which is why `image` is unused
        // then.
        if (snapshot_id.is_none()) {
            positional = pykit::tuple({a["image"]});
        } else {
            // Written after the caller's extras were merged, so the resolved id is the one that
            // counts.
            pykit::check(PyDict_SetItemString(keywords.get(), "snapshot_id", snapshot_id.get()));
        }
        // Set just before the step and cleared after it. The handler wraps an Exception in a start
        // error only while a stage is set. Errors from the code between the stages keep their own
        // type.
        stage = "CREATE";
        Ref creating = pykit::call_star(create_sandbox.get(), positional ? positional.get() : nullptr, keywords.get());
        Ref created = co_await pykit::await(creating);
        // From here on a failure triggers the rollback. The assignment comes before the next
        // await, so no cancellation can fall between owning the sandbox and remembering it.
        sandbox = created;

        stage = "GET_INFO";
        Ref reading_info = pykit::call_method(sandbox, "get_info");
        Ref info = co_await pykit::await(reading_info);
        stage = nullptr;
        // The name is needed only for the message about an unreachable daemon. The server's answer
        // is preferred, then the snapshot id, then the requested image, so the message also says
        // something useful for a snapshot start.
        Ref info_image = pykit::attr(info, "image");
        if (pykit::truthy(info_image.get()))
            actual_image = pykit::attr(info_image, "image");
        else
            actual_image = pykit::truthy(snapshot_id.get()) ? snapshot_id : a["image"];

        // One command serves two purposes: running it at all shows that the daemon answers, and it
        // creates the directory that later uploads fall back to. With `-p`, a directory that is
        // already there, as in a snapshot, is no error.
        stage = "EXECD_PROBE";
        Ref mkdir = pykit::check(
            PyUnicode_FromFormat("mkdir -p %S", pykit::attr(a.global("Config"), "UPLOAD_DIR").get()));
        Ref probing_execd = pykit::call_method(pykit::attr(sandbox, "commands"), "run", mkdir);
        Ref ignored_run = co_await pykit::await(probing_execd);
        stage = nullptr;

        // No stage is set here, since the probe reports nothing and swallows ordinary errors from
        // its commands. Attaching the interpreter before Jupyter is up is what the wait is meant
        // to avoid.
        Ref probing_jupyter =
            pykit::call(pykit::attr(cls, "_probe_jupyter"), sandbox, kw("timeout", a.global("_JUPYTER_PROBE_TIMEOUT")));
        Ref ignored_probe = co_await pykit::await(probing_jupyter);

        stage = "INTERPRETER_INIT";
        Ref attaching = pykit::call(pykit::attr(a.global("_OSCiInterpreter"), "create"), kw("sandbox", sandbox));
        Ref interpreter = co_await pykit::await(attaching);
        stage = nullptr;

        // The object is made only when both handles are at hand, and they are set before
        // `_setup_python_channels` runs. A run of code or a command started during the setup would
        // otherwise raise the not-initialized error.
        Ref instance =
            pykit::call(cls, kw("language", a["language"]), kw("additional_packages", a["additional_packages"]));
        pykit::set_attr(instance.get(), "_sandbox", sandbox);
        pykit::set_attr(instance.get(), "_interpreter", interpreter);
        // Still inside the try block but without a stage: a failed package installation keeps its
        // own exception type, and the sandbox is torn down all the same.
        Ref setting_up = pykit::call_method(instance, "_setup_python_channels");
        Ref ignored_setup = co_await pykit::await(setting_up);
        co_return instance;
    } catch (const pykit::Error& e) {
        // Both ordinary errors and cancellation are caught, so both reach the rollback.
        if (!is_cancellation_or_exception(a, e)) throw;
        failure = e.object();
        // A cancellation during a stage keeps its original object. Wrapped in a start error, it
        // would look like a failed start and asyncio would not see the task as cancelled.
        if (stage != nullptr && e.matches(PyExc_Exception)) {
            // The daemon check has a template of its own, filled with the image, because the
            // likely subject of that failure is what runs in the image. The other stages put the
            // client's error text into the general start message.
            Ref message =
                std::string_view(stage) == "EXECD_PROBE"
                    ? pykit::format(message_template(a, "EXECD_NOT_REACHABLE").get(), actual_image)
                    : pykit::format(message_template(a, "SANDBOX_START_FAILED").get(), e.object());
            failure = start_failure(a, stage, message, transient, e.object());
        }
    }
    if (sandbox) {
        // Shielded and bounded: a second cancellation cannot leak the sandbox,
        // and the attempt's own error is the one that propagates.
        Ref teardown = pykit::call(a.global("_teardown_sandbox"), sandbox);
        // The coroutine object is created first and then handed over whole, so that kill and close
        // are protected as one unit and not one at a time.
        Ref rolling_back = pykit::call(pykit::attr(cls, "_shielded_rollback"), teardown);
        Ref ignored = co_await pykit::await(rolling_back);
    }
    // Reached only by way of the handler, since success returns from inside the try block.
    // `failure` is therefore always filled here.
    throw pykit::Error(failure);
}

// Three outcomes without an error: neither argument gives None, which means a start from the
// image; an id alone is returned unchanged without asking the server; a name alone is looked up.
// Giving both raises ValueError before any request is made.
Coro effective_snapshot_id(Args a) {
    Ref snapshot_id = a["snapshot_id"];
    Ref snapshot_name = a["snapshot_name"];
    if (snapshot_name.is_none()) co_return snapshot_id;
    if (!snapshot_id.is_none()) pykit::raise(PyExc_ValueError, "Provide at most one of snapshot_id or snapshot_name");
    // The lookup is blocking code and so gets the synchronous connection config. It runs through
    // `asyncio.to_thread` because calling it here directly would stop the event loop for the
    // length of the requests.
    Ref connection_config =
        pykit::call(a.global("ConnectionConfigSync"), kw("domain", a["domain"]), kw("protocol", a["protocol"]),
                    kw("api_key", a["api_key"]), kw("request_timeout", seconds(a, a["ready_timeout"])),
                    kw("use_server_proxy", a["use_server_proxy"]));
    Ref looking_up = pykit::call(asyncio_attr(a, "to_thread"), a.global("newest_ready_snapshot_id"), snapshot_name,
                                 kw("connection_config", connection_config));
    Ref found = co_await pykit::await(looking_up);
    // A name that matches nothing is an error and not a reason to fall back to the image: the
    // caller would otherwise get a sandbox without the content they asked for.
    if (!found.is_none()) co_return found;
    Ref message = pykit::check(PyUnicode_FromFormat("No Ready OpenSandbox snapshot named %R", snapshot_name.get()));
    throw pykit::Error(
        pykit::call(a.global("SandboxStartError"), message, kw("stage", pykit::attr(a.global("Stage"), "SNAPSHOT_RESOLVE"))));
}

// ---------------------------------------------------------------- code and commands

// Closure: a one-element list, the execution id of this call.
Coro capture_init(Args a) {
    // Called by the client when an execution begins. The list is the channel back to
    // `execute_code`, which after a time-out has no result object to read the id from.
    Ref id = pykit::optional_attr(a.borrow("message"), "id");
    // `PyList_SetItem` takes over the reference it is given, hence `release()`. Without it the
    // reference would be dropped twice. A message without an `id` stores None, which
    // `_interrupt_kernel` treats as nothing to interrupt.
    pykit::check(PyList_SetItem(a.closure().get(), 0, (id ? id : pykit::none()).release()));
    co_return pykit::none();
}

// Running code needs both handles. Commands and downloads need just the sandbox and test it on
// their own.
bool holds_sandbox_and_interpreter(const Ref& self) {
    return pykit::truthy(pykit::attr(self, "_sandbox").get()) && pykit::truthy(pykit::attr(self, "_interpreter").get());
}

// Checks made before the try block raise; from there on, an ordinary error becomes a result with
// status ERROR or TIMEOUT. Callers must look at the status and not rely on an exception.
Coro execute_code(Args a) {
    Ref self = a.self();
    if (!holds_sandbox_and_interpreter(self)) throw pykit::Error(not_initialized(a));
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"]);
    // Taken before the uploads, so the reported duration includes them. The time limit does not:
    // it is applied only to the run itself.
    Ref start_time = pykit::call(pykit::attr(a.global("time"), "time"));
    // A new list for every call, so that two runs on the same object do not overwrite each other's
    // id. It starts as None for the case that the limit is reached before the client reports one.
    Ref execution_id = pykit::list({pykit::none()});
    Ref capture = pykit::with_closure(a.closure().get(), execution_id);

    Ref code = a["code"];
    Ref failure;
    bool timed_out = false;
    try {
        Ref files = a["files"];
        if (pykit::truthy(files.get())) {
            // Awaited to the end before the run starts, since the code may open these files at
            // once. A file that fails is logged and skipped there, and the code runs anyway.
            Ref uploading = pykit::call_method(self, "_upload_files", files, a["upload_dir"]);
            Ref ignored = co_await pykit::await(uploading);
        }
        Ref wait_for = asyncio_attr(a, "wait_for");
        Ref run = pykit::attr(pykit::attr(pykit::attr(self, "_interpreter"), "codes"), "run");
        Ref language = pykit::attr(self, "language");
        Ref to_async = a.global("_to_async_handler");
        Ref on_stdout = pykit::call(to_async, a["on_stdout"]);
        Ref on_stderr = pykit::call(to_async, a["on_stderr"]);
        Ref handlers = pykit::call(a.global("ExecutionHandlers"), kw("on_init", capture), kw("on_stdout", on_stdout),
                                   kw("on_stderr", on_stderr));
        Ref running = pykit::call(run, code, kw("language", language), kw("handlers", handlers));
        // `wait_for` cancels the local awaitable when the limit is reached and raises
        // TimeoutError; a limit of None waits without end. The server knows nothing of that
        // cancellation, which is why the handling below sends an interrupt.
        Ref waiting = pykit::call(wait_for, running, kw("timeout", effective_timeout));
        Ref execution = co_await pykit::await(waiting);
        Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);

        Ref stdout_text = pykit::attr(execution, "text");
        Ref stderr_text = joined_message_texts(pykit::attr(pykit::attr(execution, "logs"), "stderr"));
        Ref error = pykit::attr(execution, "error");
        bool failed = pykit::truthy(error.get());
        // An error in the user's code is not an exception on this side. It comes back in the
        // execution object and is shown as name and value, for example "NameError: name 'x' is not
        // defined".
        Ref error_text = failed ? pykit::check(PyUnicode_FromFormat("%S: %S", pykit::attr(error, "name").get(),
                                                                    pykit::attr(error, "value").get()))
                                : pykit::str("");
        // The same word is used for the span and as the name of the `ExecutionStatus` member, so
        // the trace and the result cannot disagree.
        const char* status = failed ? "ERROR" : "SUCCESS";
        span_status(a, status);
        Ref record = result_of(a, status, code, stdout_text, stderr_text, error_text, duration);
        co_return record;
    } catch (const pykit::Error& e) {
        // Cancellation by the caller is passed on and not turned into a result, so that the
        // cancelled task really ends.
        if (!e.matches(PyExc_Exception)) throw;
        // Only recorded here, because the interrupt must be awaited and that is not possible
        // inside a handler. TimeoutError is also an Exception, so it passes the test above. One
        // raised by the client itself is treated like a reached limit.
        timed_out = e.matches(PyExc_TimeoutError);
        failure = e.object();
    }
    if (timed_out) {
        span_status(a, "TIMEOUT");
        // Frees the kernel on the server; the local wait_for only dropped the run.
        Ref interrupting = pykit::call_method(self, "_interrupt_kernel", Ref::borrow(PyList_GET_ITEM(execution_id.get(), 0)));
        Ref ignored = co_await pykit::await(interrupting);
        co_return bare_result(a, "TIMEOUT", code, timeout_message(a, effective_timeout), start_time);
    }
    span_status(a, "ERROR");
    co_return bare_result(a, "ERROR", code, pykit::check(PyObject_Str(failure.get())), start_time);
}

// Runs while a time-out is being reported, so a failure is logged and does not replace the TIMEOUT
// result. It returns early without an id, which would leave the server nothing to aim at, or
// without an interpreter to ask.
Coro interrupt_kernel(Args a) {
    Ref self = a.self();
    Ref execution_id = a["execution_id"];
    Ref interpreter = pykit::attr(self, "_interpreter");
    if (!pykit::truthy(execution_id.get()) || !pykit::truthy(interpreter.get())) co_return pykit::none();
    try {
        Ref interrupting = pykit::call_method(pykit::attr(interpreter, "codes"), "interrupt", execution_id);
        Ref ignored = co_await pykit::await(interrupting);
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        Ref message = pykit::check(
            PyUnicode_FromFormat("Failed to interrupt kernel execution %S: %S", execution_id.get(), e.value()));
        pykit::call_method(a.global("logger"), "warning", message);
    }
    co_return pykit::none();
}

// A failure is contained within the loop body, so one bad file does not stop the ones after it.
// Files are written one after another, in the given order.
Coro upload_files(Args a) {
    Ref self = a.self();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("files")));
    while (Ref file_attachment = pykit::next_item(iterator)) {
        // Best effort, file by file; a skipped file is logged so that code
        // failing on its missing input can be traced back to the upload.
        Ref failure;
        try {
            // Building the path is inside the try block on purpose: a name that
            // `build_upload_path` rejects with an exception skips that file just like a failed
            // write. The configured directory is passed along with the caller's `upload_dir`.
            Ref path = pykit::call(a.global("build_upload_path"), pykit::attr(file_attachment, "filename"),
                                   a["upload_dir"], pykit::attr(a.global("Config"), "UPLOAD_DIR"));
            Ref writing = pykit::call_method(pykit::attr(pykit::attr(self, "_sandbox"), "files"), "write_file", path,
                                             pykit::attr(file_attachment, "data"));
            Ref ignored = co_await pykit::await(writing);
        } catch (const pykit::Error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.object();
        }
        // `failure` is declared inside the loop and so starts empty for each file. It is filled
        // only by the handler.
        if (failure) {
            // The failure may have been the missing `filename` itself. Reading it with a plain
            // `attr` would raise again, this time outside the try block, and end the whole upload;
            // here the log shows None instead.
            Ref filename = pykit::optional_attr(file_attachment.get(), "filename");
            Ref shown = filename ? filename : pykit::none();
            Ref message = pykit::check(PyUnicode_FromFormat("Skipped uploading file %R: %S", shown.get(), failure.get()));
            pykit::call_method(a.global("logger"), "warning", message);
        }
    }
    co_return pykit::none();
}

// The error text of a failed command: its stderr, else the client's error,
// else its exit code.
Ref command_error_text(const Ref& stderr_text, const Ref& error, const Ref& exit_code) {
    // Stripping decides as well as cleans: a stderr of just blanks or line feeds counts as empty
    // and gives way to the next source. With stderr "\n", no client error and exit code 2, the
    // text is "command exited with code 2".
    Ref stripped = pykit::call_method(stderr_text, "strip");
    if (pykit::truthy(stripped.get())) return stripped;
    if (pykit::truthy(error.get()))
        return pykit::check(
            PyUnicode_FromFormat("%S: %S", pykit::attr(error, "name").get(), pykit::attr(error, "value").get()));
    return pykit::check(PyUnicode_FromFormat("command exited with code %S", exit_code.get()));
}

// Same shape as `execute_code`, but it needs only the sandbox handle, passes no stream handlers
// and sends no interrupt after a time-out. The checks before the try block raise; later ordinary
// errors are returned as a result.
Coro execute_command(Args a) {
    Ref self = a.self();
    Ref sandbox = pykit::attr(self, "_sandbox");
    if (!pykit::truthy(sandbox.get())) throw pykit::Error(not_initialized(a));
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    Ref effective_timeout = pykit::call(a.global("resolve_timeout"), a["timeout"]);
    Ref start_time = pykit::call(pykit::attr(a.global("time"), "time"));

    Ref cmd = a["cmd"];
    Ref failure;
    bool timed_out = false;
    try {
        Ref options = pykit::dict();
        Ref env = a["env"];
        // With `env` None the `opts` keyword is left out altogether and the client uses its own
        // default. An empty dict is not None and does pass options.
        if (!env.is_none())
            pykit::check(PyDict_SetItemString(options.get(), "opts",
                                              pykit::call(a.global("RunCommandOpts"), kw("envs", env)).get()));
        Ref run_args = pykit::tuple({cmd});
        Ref running =
            pykit::call_star(pykit::attr(pykit::attr(sandbox, "commands"), "run").get(), run_args.get(), options.get());
        Ref waiting = pykit::call(asyncio_attr(a, "wait_for"), running, kw("timeout", effective_timeout));
        Ref outcome = co_await pykit::await(waiting);
        Ref duration = pykit::call(a.global("calculate_duration_ms"), start_time);
        Ref logs = pykit::attr(outcome, "logs");
        Ref stdout_text = joined_message_texts(pykit::attr(logs, "stdout"));
        Ref stderr_text = joined_message_texts(pykit::attr(logs, "stderr"));
        Ref error = pykit::attr(outcome, "error");
        Ref exit_code = pykit::attr(outcome, "exit_code");
        Ref zero = pykit::integer(0);
        // Either sign is enough for failure: an error object or an exit code other than 0. A
        // missing exit code alone is not one, so None with no error gives SUCCESS. The None test
        // comes first because None compares as unequal to 0 and would otherwise count as a
        // failure.
        bool failed = pykit::truthy(error.get()) ||
                      (!exit_code.is_none() &&
                       pykit::check(PyObject_RichCompareBool(exit_code.get(), zero.get(), Py_NE)) == 1);
        Ref error_text = failed ? command_error_text(stderr_text, error, exit_code) : pykit::str("");
        const char* status = failed ? "ERROR" : "SUCCESS";
        span_status(a, status);
        Ref record = result_of(a, status, cmd, stdout_text, stderr_text, error_text, duration);
        co_return record;
    } catch (const pykit::Error& e) {
        // As in `execute_code`, cancellation goes on to the caller, and only ordinary errors
        // become results.
        if (!e.matches(PyExc_Exception)) throw;
        timed_out = e.matches(PyExc_TimeoutError);
        failure = e.object();
    }
    if (timed_out) {
        span_status(a, "TIMEOUT");
        co_return bare_result(a, "TIMEOUT", cmd, timeout_message(a, effective_timeout), start_time);
    }
    span_status(a, "ERROR");
    co_return bare_result(a, "ERROR", cmd, pykit::check(PyObject_Str(failure.get())), start_time);
}

// ---------------------------------------------------------------- lease, identity, teardown, files

Coro set_timeout(Args a) {
    // A null format spec means an empty one, so the number looks as it would in an f-string. The
    // result is a str object, which the `%U` below requires.
    Ref shown = pykit::check(PyObject_Format(a.borrow("seconds"), nullptr));
    Ref message = pykit::check(PyUnicode_FromFormat("set_timeout(%U) is a no-op for OpenSandbox", shown.get()));
    pykit::call_method(a.global("logger"), "debug", message);
    co_return pykit::none();
}

// Serves as a property and must also work without a sandbox, because spans read it. `id` is tried
// first and `sandbox_id` is used when that is missing or empty; None is returned when there is
// neither.
Ref sandbox_id(Args a) {
    Ref sandbox = pykit::attr(a.self(), "_sandbox");
    if (sandbox.is_none()) return pykit::none();
    Ref id = pykit::optional_attr(sandbox.get(), "id");
    if (id && pykit::truthy(id.get())) return id;
    Ref fallback = pykit::optional_attr(sandbox.get(), "sandbox_id");
    return fallback ? fallback : pykit::none();
}

Coro terminate(Args a) {
    Ref self = a.self();
    Ref sandbox = pykit::attr(self, "_sandbox");
    // Makes a repeated call harmless: after a successful one the handle is None, and nothing is
    // sent to the server. The id for the span is read after this test but before the handles are
    // cleared.
    if (!pykit::truthy(sandbox.get())) co_return pykit::none();
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}});
    Ref terminating = pykit::call(a.global("terminate_with_retry"), pykit::attr(sandbox, "kill"),
                                  kw("timeout", a["timeout"]),
                                  kw("error_message", message_template(a, "SANDBOX_TERMINATE_FAILED")));
    // Outside a try block, unlike in `_teardown_sandbox`: an error from the kill leaves this
    // method at once, before the handles are cleared.
    Ref ignored_kill = co_await pykit::await(terminating);
    try {
        Ref closing = pykit::call_method(sandbox, "close");
        Ref ignored_close = co_await pykit::await(closing);
    } catch (const pykit::Error& e) {
        // The sandbox is already gone at this point, so an ordinary error from closing the client
        // is dropped and the handles are still cleared.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Cleared only after a completed kill: after a failed one the sandbox may
    // still run, and the caller can try again.
    pykit::set_attr(self.get(), "_sandbox", pykit::none());
    pykit::set_attr(self.get(), "_interpreter", pykit::none());
    co_return pykit::none();
}

// Gives None for a failed transfer and raises only for a missing sandbox, a problem in resolving
// the limit or cancellation. An empty file comes back as empty bytes, so callers should compare
// with None and not test for truth.
Coro download_file(Args a) {
    Ref self = a.self();
    Ref sandbox = pykit::attr(self, "_sandbox");
    if (!pykit::truthy(sandbox.get())) throw pykit::Error(not_initialized(a));
    Ref file_path = a["file_path"];
    span_attrs(a, {{"SANDBOX_ID", pykit::attr(self, "sandbox_id")}, {"FILE_PATH", file_path}});
    // Passes its own default as third argument, so a `timeout` of None means the download default
    // here and not the one used for code and commands.
    Ref effective_timeout =
        pykit::call(a.global("resolve_timeout"), a["timeout"], a.global("DEFAULT_DOWNLOAD_TIMEOUT"));
    bool timed_out = false;
    try {
        Ref reading = pykit::call_method(pykit::attr(sandbox, "files"), "read_bytes", file_path);
        Ref waiting = pykit::call(asyncio_attr(a, "wait_for"), reading, kw("timeout", effective_timeout));
        Ref content = co_await pykit::await(waiting);
        span_status(a, "SUCCESS");
        co_return content;
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        timed_out = e.matches(PyExc_TimeoutError);
    }
    if (timed_out) {
        span_status(a, "TIMEOUT");
        // Only the time-out is logged, with the path and the limit in the text. The stage goes
        // along separately in `extra`, so that it can be filtered on without parsing the message.
        Ref message = pykit::format(a.global("DOWNLOAD_TIMEOUT_MESSAGE").get(), file_path, effective_timeout);
        Ref extra = pykit::dict();
        pykit::check(PyDict_SetItemString(extra.get(), "error_code", pykit::attr(a.global("Stage"), "DOWNLOAD").get()));
        pykit::call_method(a.global("logger"), "warning", message, kw("extra", extra));
    } else {
        span_status(a, "ERROR");
    }
    co_return pykit::none();
}

// ---------------------------------------------------------------- class assembly

Ref function(pykit::Module& m, const char* name, const char* signature, pykit::SyncBody sync, Coro (*coro)(Args),
             const char* doc, const std::string& qualname_prefix = "OpenSandbox.") {
    // Gives the function the dotted name Python would show for it: "OpenSandbox." plus "create"
    // for a method, an empty prefix for a module function, and a prefix with `<locals>` for an
    // inner one. Callers pass either `sync` or `coro` and a null for the other.
    std::string qualname = qualname_prefix + name;
    return pykit::make_function(m.globals(), pykit::FunctionSpec{name, signature, sync, coro, doc, qualname.c_str()});
}

Ref as_classmethod(const Ref& fn) { return pykit::call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fn); }

void define_module_functions(pykit::Module& m) {
    // Created once as a prototype and stored as the closure of `_to_async_handler`, which binds a
    // callback to it on each call.
    Ref handler = function(m, "_handler", "(message: Any) -> None", nullptr, stream_handler, nullptr,
                           "_to_async_handler.<locals>.");
    m.set("_to_async_handler",
          pykit::with_closure(function(m, "_to_async_handler", "(callback: Callable[[str], None] | None) -> Any",
                                       to_async_handler, nullptr,
                                       "Adapt a plain text callback to the coroutine handler the client awaits\n"
                                       "per stream message (None stays None). The callback gets each message's\n"
                                       "text without its trailing line feeds.",
                                       "")
                                  .get(),
                              handler));
    m.set("_teardown_sandbox",
          function(m, "_teardown_sandbox", "(sandbox: Sandbox) -> None", nullptr, teardown_sandbox,
                   "Kill a half-built sandbox with retries, then close its client; one coroutine,\n"
                   "so that creation can shield both together. Never raises an Exception.",
                   ""));
}

}  // namespace

const char* const code_interpreter_opensandbox_doc =
    "OpenSandbox Code Interpreter Sandbox implementation.\n\n"
    "`OpenSandbox.create` starts a sandbox on an OpenSandbox server from an image, a\n"
    "snapshot id or the newest ready snapshot of a name, checks its command daemon,\n"
    "waits for its Jupyter server and attaches the code-interpreter client. Code runs\n"
    "in the sandbox's Jupyter kernel; commands and files go through the command\n"
    "daemon. Needs the opensandbox extra: pip install 'halvo-sandbox[opensandbox]'.";

void body_code_interpreter_opensandbox(pykit::Module& m) {
    // Imports put names into the module's globals, and the functions above read them from there
    // with `a.global`. A name dropped here therefore fails only when the function that uses it
    // runs, not when this file is compiled.
    m.import("asyncio");
    m.import("contextlib");
    m.import("secrets");
    m.import("time");
    m.from_import("collections.abc", "Callable");
    m.from_import("datetime", "timedelta");
    m.from_import("typing", {"Any", "Self"});
    // Only the imports of the optional packages are in the try block. An ImportError from this
    // project's own modules, further down, keeps its own message and does not send the reader to
    // pip.
    try {
        // The third argument is the name the class gets in this module. It is the top-level
        // `code_interpreter` package that is meant, not the `halvo_sandbox.code_interpreter`
        // package this module belongs to.
        m.from_import("code_interpreter", "CodeInterpreter", "_OSCiInterpreter");
        m.from_import("opensandbox", "Sandbox");
        m.from_import("opensandbox.config", "ConnectionConfig");
        m.from_import("opensandbox.config.connection_sync", "ConnectionConfigSync");
        m.from_import("opensandbox.exceptions",
                      {"PoolAcquireFailedException", "PoolEmptyException", "PoolStateStoreUnavailableException",
                       "SandboxReadyTimeoutException", "SandboxUnhealthyException"});
        m.from_import("opensandbox.models.execd", {"ExecutionHandlers", "RunCommandOpts"});
    } catch (const pykit::Error& e) {
        // A missing package raises ModuleNotFoundError, which is a subclass and matches. The first
        // error is kept as the cause, so it remains visible which import failed.
        if (!e.matches(PyExc_ImportError)) throw;
        pykit::raise_from(pykit::new_exception(PyExc_ImportError, install_hint), e.object());
    }
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.code_interpreter.base", "CodeInterpreterSandbox");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                              "DOWNLOAD_TIMEOUT_MESSAGE", "Language"});
    // Bound to the short names `Config` and `ErrorMessage`, which the helpers and the signature
    // texts below use.
    m.from_import("halvo_sandbox.constants", "OpenSandboxConfig", "Config");
    m.from_import("halvo_sandbox.constants", "OpenSandboxErrorMessage", "ErrorMessage");
    m.from_import("halvo_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
    m.from_import("halvo_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
    m.from_import("halvo_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
    m.from_import("halvo_sandbox.providers.opensandbox.snapshot", "newest_ready_snapshot_id");
    m.from_import("halvo_sandbox.utils", {"build_upload_path", "calculate_duration_ms", "create_with_retry",
                                          "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));
    // The probe command and the address in the sandbox's environment are both built from this
    // value, so the two cannot drift apart. It has to be set before `_JUPYTER_HOST` below, which
    // reads it.
    m.set("_JUPYTER_PORT", pykit::integer(44771));
    m.set("_JUPYTER_POLL_INTERVAL", pykit::integer(2));
    m.set("_JUPYTER_PROBE_TIMEOUT", pykit::integer(15));
    // The token guards the in-sandbox Jupyter server; a value written into the
    // source would be one shared secret for every deployment, so each process
    // draws its own.
    m.set("_JUPYTER_TOKEN", pykit::call(pykit::attr(m.get("secrets"), "token_hex"), 16));
    m.set("_JUPYTER_HOST", pykit::check(PyUnicode_FromFormat("http://127.0.0.1:%S", m.get("_JUPYTER_PORT").get())));
    // Comes before the class, but the methods look up `_to_async_handler` and `_teardown_sandbox`
    // as globals only when they run.
    define_module_functions(m);

    // Becomes the closure of `create` below, the place from which the creation code can reach it.
    // It takes no arguments, so whatever one attempt needs has to be bound to it beforehand.
    Ref attempt = function(m, "attempt", "()", create_attempt, nullptr, nullptr, "OpenSandbox.create.<locals>.");
    pykit::set_attr(attempt.get(), "__name__", pykit::str("<lambda>"));
    pykit::set_attr(attempt.get(), "__qualname__", pykit::str("OpenSandbox.create.<locals>.<lambda>"));
    Ref create_fn = pykit::with_closure(
        function(m, "create",
                 "(cls, api_key: str | None = None, domain: str = Config.DEFAULT_DOMAIN,"
                 " protocol: str = Config.DEFAULT_PROTOCOL, image: str = Config.DEFAULT_IMAGE,"
                 " use_server_proxy: bool = True, ready_timeout: int = Config.DEFAULT_READY_TIMEOUT,"
                 " language: str = Language.PYTHON, snapshot_id: str | None = None,"
                 " snapshot_name: str | None = None, entrypoint: list[str] | None = None,"
                 " additional_packages: list[str] | None = None, sandbox_timeout: int | None = None,"
                 " create_retries: int = 3, create_backoff: float = 2.0, **kwargs: Any) -> Self",
                 nullptr, create,
                 "Create and start an OpenSandbox code-interpreter sandbox.\n\n"
                 "Args:\n"
                 "    api_key: API key of the OpenSandbox server.\n"
                 "    domain: Server address as host:port.\n"
                 "    protocol: \"http\" or \"https\".\n"
                 "    image: Container image; unused when a snapshot is the start source.\n"
                 "    use_server_proxy: Route sandbox traffic through the server's gateway.\n"
                 "    ready_timeout: Seconds to wait for the start, and the request time-out.\n"
                 "    language: The language whose packages are installed.\n"
                 "    snapshot_id: Start from this snapshot.\n"
                 "    snapshot_name: Start from the newest ready snapshot of this name.\n"
                 "    entrypoint: Start command; None for the code-interpreter default.\n"
                 "    additional_packages: Packages to install once the sandbox is up.\n"
                 "    sandbox_timeout: Lifetime on the server in seconds (default 600); a legacy\n"
                 "        `timeout` keyword is accepted instead.\n"
                 "    create_retries: Most creation attempts; 1 disables retrying.\n"
                 "    create_backoff: Seconds between attempts.\n"
                 "    **kwargs: `env` joins the sandbox environment; the rest go to the client.\n\n"
                 "Raises:\n"
                 "    ValueError: Both snapshot arguments, or an invalid lifetime or retry setting.\n"
                 "    SandboxStartError: The sandbox could not be started or resolved.\n"
                 "    SandboxExecutionError: The package installation failed (the sandbox was\n"
                 "        killed).")
            .get(),
        attempt);
    // Prototype of the handler that stores the execution id. `execute_code` gets it as its closure
    // and binds the list of the current call to it.
    Ref capture = function(m, "_capture_init", "(message: Any) -> None", nullptr, capture_init, nullptr,
                           "OpenSandbox.execute_code.<locals>.");
    Ref execute_code_fn = pykit::with_closure(
        function(m, "execute_code",
                 "(self, code: str, timeout: int | None = None, files: list[SandboxFile] | None = None,"
                 " upload_dir: str | None = None, on_stdout: Callable[[str], None] | None = None,"
                 " on_stderr: Callable[[str], None] | None = None, **kwargs: Any) -> ExecutionResult",
                 nullptr, execute_code,
                 "Run `code` in the sandbox's Jupyter kernel.\n\n"
                 "Args:\n"
                 "    code: The source to run.\n"
                 "    timeout: Seconds; None for the default of 30, zero or less for no limit.\n"
                 "    files: Files uploaded before the code runs (best effort).\n"
                 "    upload_dir: Where `files` go; None for \"/files\".\n"
                 "    on_stdout: Called with each piece of standard output as it streams.\n"
                 "    on_stderr: Called with each piece of standard error as it streams.\n"
                 "    **kwargs: Accepted and ignored.\n\n"
                 "Returns:\n"
                 "    The result; a failure of the code, a time-out (which interrupts the\n"
                 "    kernel) or a client error is reported in it.")
            .get(),
        capture);

    // Methods that need a span are wrapped by `traced` and added as plain attributes; the others
    // go through the builder directly. For `create`, the classmethod wrapper is the outer one, so
    // the traced function receives the class as its first argument, which the body reads as
    // `a[0]`.
    m.cls("OpenSandbox", {m.get("CodeInterpreterSandbox")})
        .doc("Implementation of Sandbox interface for OpenSandbox.")
        .method("__init__",
                "(self, language: str = Language.PYTHON, additional_packages: list[str] | None = None) -> None", init,
                "Initialize an object without a sandbox; `create` sets both handles.")
        .class_coroutine("_probe_jupyter", "(cls, sandbox: Sandbox, timeout: int) -> None", probe_jupyter,
                         "Poll the in-sandbox Jupyter API until it answers or `timeout` seconds pass;\n"
                         "returns silently either way.")
        .staticmethod("_startup_kwargs", "(entrypoint: list[str] | None, kwargs: dict[str, Any]) -> dict[str, Any]",
                      startup_kwargs,
                      "The `entrypoint` and `env` keywords of the sandbox start: the Jupyter address\n"
                      "and token, then the caller's `env`, which is removed from `kwargs`.")
        .classmethod("_is_transient_create_error", "(cls, exc: BaseException) -> bool", is_transient_create_error,
                     "Whether a creation failure is worth another attempt: a ready time-out, an\n"
                     "unhealthy sandbox or a pool shortage. Judges this one exception.")
        .attr("create", as_classmethod(traced(m, "CREATE", "opensandbox", create_fn)))
        .class_coroutine("_create_once",
                         "(cls, *, snapshot_id: str | None, image: str, language: str,"
                         " entrypoint: list[str] | None, domain: str, protocol: str, api_key: str | None,"
                         " use_server_proxy: bool, ready_timeout: int, additional_packages: list[str] | None,"
                         " session_timeout: int, **kwargs: Any) -> Self",
                         create_once,
                         "One creation attempt; a failure or cancellation after the sandbox exists\n"
                         "kills and closes it, shielded, before the error propagates.")
        .static_coroutine("_effective_snapshot_id",
                          "(snapshot_id: str | None, snapshot_name: str | None, *, domain: str, protocol: str,"
                          " api_key: str | None, use_server_proxy: bool, ready_timeout: int) -> str | None",
                          effective_snapshot_id,
                          "The snapshot id to start from: `snapshot_id`, or the newest ready snapshot\n"
                          "of `snapshot_name` (looked up in a worker thread), or None for an image.")
        .attr("execute_code", traced(m, "EXECUTE_CODE", "opensandbox", execute_code_fn))
        .attr("execute_command",
              traced(m, "EXECUTE_COMMAND", "opensandbox",
                     function(m, "execute_command",
                              "(self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None)"
                              " -> ExecutionResult",
                              nullptr, execute_command,
                              "Run `cmd` as a shell command through the sandbox's command daemon.\n\n"
                              "A reported error or a non-zero exit code gives status error; a time-out\n"
                              "gives status timeout (the command is not stopped in the sandbox).")))
        .coroutine("_interrupt_kernel", "(self, execution_id: str | None) -> None", interrupt_kernel,
                   "Ask the server to interrupt a kernel execution; a failure is logged.")
        .coroutine("set_timeout", "(self, seconds: int) -> None", set_timeout,
                   "A no-op: an OpenSandbox lifetime is set once, at creation.")
        .attr("sandbox_id", read_only_property(function(m, "sandbox_id", "(self) -> str | None", sandbox_id, nullptr,
                                                        "The sandbox's id, or None when no sandbox is held.")))
        .attr("terminate",
              traced(m, "TERMINATE", "opensandbox",
                     function(m, "terminate",
                              "(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None", nullptr,
                              terminate,
                              "Kill the sandbox with retries inside `timeout` seconds, then close the\n"
                              "client and drop both handles.\n\n"
                              "Raises:\n"
                              "    ValueError: `timeout` is not positive.\n"
                              "    SandboxTerminateError: The kill did not succeed; the handles are kept so\n"
                              "        that the call can be repeated.")))
        .attr("download_file",
              traced(m, "DOWNLOAD", "opensandbox",
                     function(m, "download_file",
                              "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None",
                              nullptr, download_file,
                              "Download a file from the sandbox as bytes; None when the transfer failed\n"
                              "or ran out of time (zero or less: no limit).")))
        .attr("_upload_files",
              traced(m, "UPLOAD", "opensandbox",
                     function(m, "_upload_files",
                              "(self, files: list[SandboxFile], upload_dir: str | None = None) -> None", nullptr,
                              upload_files,
                              "Write `files` into the sandbox one by one; a file that cannot be written\n"
                              "is logged and skipped.")))
        .build();
}

}  // namespace halvo_sandbox
