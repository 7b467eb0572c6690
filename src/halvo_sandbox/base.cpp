// halvo_sandbox.base: the abstract root of every sandbox.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

// The lookup starts from the class that defines this method, not from the type of self. With the
// type of self, a subclass instance would find this same function again and recurse.
Ref init(Args a) {
    // Keyword arguments stop here: the next class in the MRO gets none.
    Ref next_init = pykit::super_attr(a.defining_class(), a.self(), "__init__");
    pykit::call(next_init);
    return pykit::none();
}

Ref is_transient_create_error(Args a) {
    PyObject* exc = a.borrow("exc");
    // Subclasses count as well: a ConnectionResetError gives true, while a ValueError or a plain
    // OSError gives false. The cause of exc is not looked at here.
    bool transient = PyObject_IsInstance(exc, PyExc_TimeoutError) == 1 || PyObject_IsInstance(exc, PyExc_ConnectionError) == 1;
    return pykit::boolean(transient);
}

Coro shielded_rollback(Args a) {
    Ref asyncio = a.global("asyncio");
    // Fetched before the try block, so that the handler has the type at hand and a failing lookup
    // is not swallowed along with the failures of the wait.
    Ref cancelled = pykit::attr(asyncio, "CancelledError");
    try {
        // The shield is innermost: the cap and a cancellation reach only the
        // wait, never the teardown, which then runs on to its end.
        Ref shielded = pykit::call(pykit::attr(asyncio, "shield"), a["teardown"]);
        // Both the time-out and an outside cancellation cancel the future made by shield, not the
        // task behind it. With a timeout of 30 and a teardown that needs 40 seconds, the wait ends
        // at 30 with a time-out error, the handler below drops it, and the teardown goes on for
        // its last 10 seconds.
        Ref waiting = pykit::call(pykit::attr(asyncio, "wait_for"), shielded, kw("timeout", a["timeout"]));
        Ref ignored = co_await pykit::await(waiting);
    } catch (const pykit::Error& e) {
        // CancelledError derives from BaseException and not from Exception, so it needs its own
        // test. KeyboardInterrupt and SystemExit match neither test and go on to the caller.
        if (!e.matches(PyExc_Exception) && !e.matches(cancelled.get())) throw;
    }
    // Reached after a finished, failed, timed-out or cancelled wait alike, so a caller cannot tell
    // from the result whether the teardown is complete.
    co_return pykit::none();
}

}  // namespace

const char* const base_doc = "Base class defining the generic Sandbox interface for sandbox environments.";

// The imports come before the class because its base is read from the module with m.get, and the
// signature texts name Coroutine, Any and the two default time-outs.
void body_base(pykit::Module& m) {
    m.import("asyncio");
    m.import("contextlib");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("collections.abc", "Coroutine");
    m.from_import("typing", "Any");
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    // Each abstract() call follows the member it marks, so a new member must not be put between
    // the two. The rollback is static and takes a ready coroutine object, which lets a backend
    // hand in its own terminate call.
    m.cls("BaseSandbox", {m.get("ABC")})
        .doc("Base class for sandbox environments.\n\n"
             "Defines the generic sandbox lifecycle contract shared by all backends:\n"
             "creation-retry classification, termination and file transfer. Code-execution\n"
             "concerns (`execute_code`, `language`, result formatting) live in\n"
             "`CodeInterpreterSandbox`.")
        .method("__init__", "(self, **kwargs: Any) -> None", init,
                "Initialize the sandbox.\n\n"
                "Args:\n"
                "    **kwargs: Additional initialization parameters, ignored by the base.")
        .classmethod("_is_transient_create_error", "(cls, exc: BaseException) -> bool", is_transient_create_error,
                     "Whether a creation failure is transient: a built-in time-out or connection error.\n\n"
                     "Judges this one exception; callers walk the cause chain.")
        .static_coroutine("_shielded_rollback",
                          "(teardown: Coroutine[Any, Any, None], *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS)"
                          " -> None",
                          shielded_rollback,
                          "Tear down a half-built sandbox so a second cancellation cannot leak it.\n\n"
                          "Runs `teardown` shielded, waits at most `timeout` seconds, and swallows every\n"
                          "failure and cancellation of the wait, so the caller can re-raise what it was\n"
                          "handling. The teardown keeps running in the background after the cap.")
        .coroutine("terminate", "(self, *, timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None",
                   pykit::not_implemented_coroutine,
                   "Terminate the sandbox and release its resources.\n\n"
                   "Args:\n"
                   "    timeout: Client-side cap in seconds on the whole teardown, retries included;\n"
                   "        must be positive.")
        .abstract()
        .coroutine("download_file", "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None",
                   pykit::not_implemented_coroutine,
                   "Download a file from the sandbox.\n\n"
                   "Args:\n"
                   "    file_path: Path of the file inside the sandbox.\n"
                   "    timeout: Client-side cap in seconds; zero or less runs unbounded.\n\n"
                   "Returns:\n"
                   "    The file content, or None when the download fails or times out.")
        .abstract()
        .build();
}

}  // namespace halvo_sandbox
