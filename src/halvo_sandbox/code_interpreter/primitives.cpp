// halvo_sandbox.code_interpreter.primitives: the two public workspace
// primitives, carried out through any backend's code channel.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

// Both prefixes end in a colon and a space because the text of the original exception is appended
// directly: "boom" becomes "sandbox file-write primitive failed: boom".
constexpr const char* kWritePrefix = "sandbox file-write primitive failed: ";
constexpr const char* kCommandPrefix = "sandbox command primitive failed: ";

// Matching by exception type also accepts subclasses of CancelledError. Both primitives ask this
// before mapping a failure, because a cancellation needs the sandbox torn down first.
bool is_cancellation(const Args& a, const pykit::Error& failure) {
    Ref cancelled = pykit::attr(a.global("asyncio"), "CancelledError");
    return failure.matches(cancelled.get());
}

// What a primitive's caller sees of a failure in the code channel or the
// reply: a ValueError as is, any other Exception as a ValueError with the
// primitive's prefix, caused by it; cancellations and interpreter exits as is.
[[noreturn]] void raise_mapped(const pykit::Error& failure, const char* prefix) {
    // The ValueError test keeps messages that are already worded for the caller free of a prefix.
    // The second test lets through what derives only from BaseException, such as KeyboardInterrupt
    // or asyncio's CancelledError; wrapping a cancellation in a ValueError would hide it from the
    // event loop.
    if (failure.matches(PyExc_ValueError) || !failure.matches(PyExc_Exception)) throw failure;
    Ref message = pykit::check(PyUnicode_FromFormat("%s%S", prefix, failure.value()));
    Ref wrapped = pykit::check(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    pykit::raise_from(wrapped, failure.object());
}

// A str or bytes value iterates as its characters (or byte values), which
// would run a program named by the first character.
void refuse_single_value(const Ref& value, const char* message) {
    // The checks accept subclasses too. Without them "ls" would be listed as "l" and "s". Lists,
    // tuples and other iterables pass through to PySequence_List in the caller.
    PyObject* v = value.get();
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) pykit::raise(PyExc_ValueError, message);
}

// Hands back the awaitable without waiting on it, so each primitive awaits it inside its own try
// block. The timeout here is a fixed zero; a command's own time limit travels inside the payload
// instead.
Ref execute_primitive(const Ref& sandbox, const Ref& script) {
    return pykit::call_method(sandbox, "execute_code", script, kw("timeout", 0));
}

// Builds the script first, then runs it and parses the reply. Errors from the building steps arise
// outside the try block, so they reach the caller unchanged and without the write prefix.
Coro write_workspace_file(Args a) {
    Ref sandbox = a["sandbox"];
    Ref request = a["request"];
    Ref relative_path = pykit::attr(request, "relative_path");
    Ref payload = pykit::call(a.global("build_file_write_payload"), relative_path, pykit::attr(request, "data"),
                              kw("max_bytes", pykit::attr(request, "max_bytes")),
                              kw("overwrite", pykit::attr(request, "overwrite")),
                              kw("workspace_root", a["workspace_root"]));
    Ref script = pykit::call(a.global("runner_bootstrap"), payload);

    // C++ does not allow co_await inside a catch handler, and the teardown after a cancellation
    // has to be awaited. The handler therefore only stores the exception, and the work on it
    // happens after the block.
    Ref written;
    Ref failure;
    try {
        Ref running = execute_primitive(sandbox, script);
        Ref result = co_await pykit::await(running);
        Ref response = pykit::call(a.global("_primitive_response"), result);
        // Parsing stays inside the try block so that a bad reply is mapped like a failed run. It
        // gets the same relative_path object that went into the payload.
        written = pykit::call(a.global("parse_write_response"), relative_path, response);
    } catch (const pykit::Error& e) {
        failure = e.object();
    }
    if (!failure) co_return written;
    pykit::Error error(failure);
    // Only a cancellation tears the sandbox down here; after other failures this function leaves
    // it running. The teardown is awaited before the cancellation goes on to the caller.
    if (is_cancellation(a, error)) {
        Ref teardown = pykit::call(a.global("_terminate_after_cancellation"), sandbox);
        Ref ignored = co_await pykit::await(teardown);
    }
    raise_mapped(error, kWritePrefix);
}

// Follows the same course as write_workspace_file, but first copies its two sequence arguments.
// Refused arguments and payload errors leave before any code is sent to the sandbox.
Coro run_workspace_command(Args a) {
    Ref sandbox = a["sandbox"];
    Ref argv = a["argv"];
    refuse_single_value(argv, "argv must be a sequence of strings, not a single str or bytes value");
    // The copy is a new list, so a caller that changes its own argv while the command runs affects
    // neither the payload nor the result. It also lets a tuple or a generator be passed, and a
    // generator could be read only once.
    Ref argv_list = pykit::check(PySequence_List(argv.get()));
    Ref env_allowlist = a["env_allowlist"];
    // A bare "PATH" would otherwise allow the four names "P", "A", "T" and "H". The default empty
    // tuple passes and becomes an empty list.
    refuse_single_value(env_allowlist, "env_allowlist must be a sequence of names, not a single str or bytes value");
    Ref allowlist_list = pykit::check(PySequence_List(env_allowlist.get()));
    Ref payload = pykit::call(a.global("build_command_payload"), argv_list, kw("cwd_components", a["cwd_components"]),
                              kw("env", a["env"]), kw("env_allowlist", allowlist_list),
                              kw("max_output_bytes", a["max_output_bytes"]), kw("timeout", a["timeout"]),
                              kw("workspace_root", a["workspace_root"]));
    Ref script = pykit::call(a.global("runner_bootstrap"), payload);

    Ref outcome;
    // Set only by the handler below and so still empty after success; the awaited teardown cannot
    // run inside that handler.
    Ref failure;
    try {
        Ref running = execute_primitive(sandbox, script);
        Ref result = co_await pykit::await(running);
        Ref response = pykit::call(a.global("_primitive_response"), result);
        // Taken from the list given to build_command_payload, not from the caller's argv, so the
        // reported command matches the one sent.
        Ref ran = pykit::check(PyList_AsTuple(argv_list.get()));
        outcome = pykit::call(a.global("parse_command_response"), ran, response);
    } catch (const pykit::Error& e) {
        failure = e.object();
    }
    if (!failure) co_return outcome;
    pykit::Error error(failure);
    // The test has to come before raise_mapped, which does not return.
    if (is_cancellation(a, error)) {
        Ref teardown = pykit::call(a.global("_terminate_after_cancellation"), sandbox);
        Ref ignored = co_await pykit::await(teardown);
    }
    raise_mapped(error, kCommandPrefix);
}

// Turns an execution result into the parsed reply in three steps: check that the run succeeded,
// find the single reply line, decode it. Both primitives call it inside their try blocks, so its
// ValueErrors reach their callers without a prefix.
Ref primitive_response(Args a) {
    Ref result = a["result"];
    Ref status = pykit::attr(result, "status");
    Ref error = pykit::attr(result, "error");
    Ref success = pykit::attr(a.global("ExecutionStatus"), "SUCCESS");
    // Either sign of trouble is enough: a SUCCESS status with a truthy error is still refused. The
    // status is compared by identity, so a value that merely equals SUCCESS does not pass.
    if (!status.is(success.get()) || pykit::truthy(error.get())) {
        Ref message = pykit::truthy(error.get()) ? error : pykit::str("sandbox did not execute the primitive");
        throw pykit::Error(pykit::check(PyObject_CallOneArg(PyExc_ValueError, message.get())));
    }
    Ref stdout_text = pykit::attr(result, "stdout");
    // The zero drops the line endings, so "note\r\n{}\n" gives "note" and "{}". The reply must fit
    // on one line, since each line is judged alone.
    Ref lines = pykit::check(PyUnicode_Splitlines(stdout_text.get(), 0));
    // Only an unindented line that opens an object can be the reply; whatever
    // else the interpreter printed is ignored.
    Ref reply;
    Py_ssize_t replies = 0;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lines.get()); i < n; ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        // The length is tested first because blank output lines give empty strings, which have no
        // first character to read.
        if (PyUnicode_GET_LENGTH(line) > 0 && PyUnicode_READ_CHAR(line, 0) == '{') {
            ++replies;
            reply = Ref::borrow(line);
        }
    }
    // The loop counts on after the first match so that two candidates are refused as well as none,
    // rather than one being picked by position.
    if (replies != 1) pykit::raise(PyExc_ValueError, "expected exactly one JSON primitive response from sandbox output");
    Ref json = a.global("json");
    Ref decode_error = pykit::attr(json, "JSONDecodeError");
    try {
        return pykit::call(pykit::attr(json, "loads"), reply);
    } catch (const pykit::Error& e) {
        // Errors other than a decoding failure, such as a RecursionError from deep nesting, go on
        // unchanged and get the primitive's prefix in raise_mapped. JSONDecodeError is itself a
        // ValueError and would pass there with its raw parser text, hence the replacement below.
        if (!e.matches(decode_error.get())) throw;
        Ref malformed = pykit::new_exception(PyExc_ValueError, "malformed JSON primitive response from sandbox");
        pykit::raise_from(malformed, e.object());
    }
}

// Starts the teardown, waits for it under a shield, and waits once more if that wait is cancelled.
// Ordinary teardown errors are dropped, so the caller can go on to raise the original
// cancellation.
Coro terminate_after_cancellation(Args a) {
    Ref asyncio = a.global("asyncio");
    Ref cancelled = pykit::attr(asyncio, "CancelledError");
    // A task of its own, so the teardown runs on when whoever waits for it is
    // cancelled again.
    Ref task;
    try {
        Ref teardown = pykit::call_method(a["sandbox"], "terminate");
        task = pykit::call(pykit::attr(asyncio, "create_task"), teardown);
    } catch (const pykit::Error& e) {
        // A teardown that cannot even start must not mask the cancellation
        // that the caller re-raises next.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!task) co_return pykit::none();
    bool cancelled_again = false;
    try {
        // Cancelling a wait on asyncio.shield cancels the outer future and leaves the task
        // running, which a direct await of the task would not.
        Ref shielded = pykit::call(pykit::attr(asyncio, "shield"), task);
        Ref ignored = co_await pykit::await(shielded);
    } catch (const pykit::Error& e) {
        // This also matches when the teardown task itself was cancelled. The second wait then ends
        // at once, because the task is already done.
        if (e.matches(cancelled.get()))
            cancelled_again = true;
        else if (!e.matches(PyExc_Exception))
            throw;
    }
    if (cancelled_again) {
        // Wait for the teardown to end, unshielded: one more cancellation
        // cancels it. Whatever ends it is swallowed.
        try {
            Ref ignored = co_await pykit::await(task);
        } catch (const pykit::Error&) {
        }
    }
    co_return pykit::none();
}

}  // namespace

const char* const code_interpreter_primitives_doc =
    "Public workspace primitives shared by every ``CodeInterpreterSandbox`` backend.";

// The function bodies above fetch their helpers by name through a.global(), so those strings must
// match the names bound here. Other imports, such as Any and CommandResult, appear only in the
// signature texts.
void body_code_interpreter_primitives(pykit::Module& m) {
    m.import("asyncio");
    m.import("json");
    m.from_import("typing", "Any");
    m.from_import("halvo_sandbox.code_interpreter.base", "CodeInterpreterSandbox");
    m.from_import("halvo_sandbox.models", {"CommandResult", "ExecutionResult", "ExecutionStatus",
                                           "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult"});
    m.from_import("halvo_sandbox.primitives", {"_MAX_OUTPUT_BYTES", "build_command_payload", "build_file_write_payload",
                                               "parse_command_response", "parse_write_response", "runner_bootstrap"});

    // The signatures below name these defaults, so they are set before the functions are defined.
    // An empty tuple is immutable and can be shared between calls.
    m.set("_DEFAULT_ENV_ALLOWLIST", pykit::check(PyTuple_New(0)));
    m.set("_DEFAULT_TIMEOUT", pykit::floating(30.0));
    m.set("_DEFAULT_WORKSPACE_ROOT", pykit::none());
    m.all({"run_workspace_command", "write_workspace_file"});

    m.async_def("write_workspace_file",
                "(sandbox: CodeInterpreterSandbox, request: WorkspaceFileWriteRequest, *,"
                " workspace_root: str | None = _DEFAULT_WORKSPACE_ROOT) -> WorkspaceFileWriteResult",
                write_workspace_file,
                "Write bounded bytes through a sandbox's code channel.\n\n"
                "Args:\n"
                "    sandbox: An initialised sandbox of any backend.\n"
                "    request: The bounded, workspace-relative write.\n"
                "    workspace_root: Absolute sandbox directory beneath which the write is\n"
                "        confined; None for the sandbox interpreter's working directory.\n\n"
                "Returns:\n"
                "    The result, whose `path` is the request's `relative_path` as given.\n\n"
                "Raises:\n"
                "    ValueError: The request breaks a limit, or the write failed.");
    m.async_def("run_workspace_command",
                "(sandbox: CodeInterpreterSandbox, argv: list[str], *, cwd_components: tuple[str, ...] | None = None,"
                " env: dict[str, str] | None = None,"
                " env_allowlist: list[str] | tuple[str, ...] = _DEFAULT_ENV_ALLOWLIST,"
                " timeout: float | None = _DEFAULT_TIMEOUT, max_output_bytes: int = _MAX_OUTPUT_BYTES,"
                " workspace_root: str | None = _DEFAULT_WORKSPACE_ROOT) -> CommandResult",
                run_workspace_command,
                "Run an exact argv vector inside the sandbox with bounded output and environment.\n\n"
                "Args:\n"
                "    sandbox: An initialised sandbox of any backend.\n"
                "    argv: The executable and its arguments; no shell is involved.\n"
                "    cwd_components: Working-directory names below `workspace_root`.\n"
                "    env: Explicit environment variables; nothing is copied implicitly.\n"
                "    env_allowlist: Names copied from the sandbox interpreter's environment\n"
                "        (by default none, not even PATH).\n"
                "    timeout: Positive seconds; None for 30; zero or less for no deadline.\n"
                "    max_output_bytes: Retained prefix of each output stream, at most 1048576.\n"
                "    workspace_root: As for `write_workspace_file`; also confines the cwd.\n\n"
                "Returns:\n"
                "    The result, also when the command failed or timed out.\n\n"
                "Raises:\n"
                "    ValueError: The request breaks a limit, or the primitive itself failed.");
    // This helper and the next are left out of the public list but still registered, because both
    // primitives look them up by these exact names.
    m.def("_primitive_response", "(result: ExecutionResult) -> dict[str, Any]", primitive_response,
          "Extract one JSON response printed by the primitive runner.");
    m.async_def("_terminate_after_cancellation", "(sandbox: CodeInterpreterSandbox) -> None",
                terminate_after_cancellation, "Stop remote execution without masking the caller's cancellation.");
}

}  // namespace halvo_sandbox
