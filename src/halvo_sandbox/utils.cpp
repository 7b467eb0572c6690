// halvo_sandbox.utils: package-install code, upload paths, time-outs,
// durations and the retry helpers of sandbox creation and teardown.
#include "halvo_sandbox/modules.hpp"

#include <string>
#include <string_view>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::kw;
using pykit::Ref;

// Runs inside the sandbox, in the interpreter that will run the caller's code.
// Two replacement fields; no other braces, so str.format leaves the rest alone.
const char* const install_script = R"PY(import subprocess
import sys
import importlib
import re
import os
import site
from importlib.metadata import distribution, PackageNotFoundError

packages = {packages!r}


def _pip(*args):
    return subprocess.run([sys.executable, "-m", "pip", *args], capture_output=True, text=True)


if _pip("--version").returncode != 0:
    raise RuntimeError({pip_unavailable!r}.format(sys.executable))

_installed = _pip("install", *packages)
if _installed.returncode != 0:
    raise RuntimeError((_installed.stderr or _installed.stdout).strip()[-2000:])

# pip falls back to a user install when site-packages is not writable, but this
# interpreter put the user directory on sys.path at start-up only if it existed
# then; addsitedir (not a bare append) also reads the .pth files pip wrote.
if site.ENABLE_USER_SITE:
    _user_site = site.getusersitepackages()
    if _user_site and os.path.isdir(_user_site):
        site.addsitedir(_user_site)

importlib.invalidate_caches()

missing = []
for package in packages:
    name = re.split(r"[<>=!~\[; ]", package, maxsplit=1)[0].strip()
    if not name or "/" in package:
        continue
    try:
        distribution(name)
    except PackageNotFoundError:
        missing.append(name)

if missing:
    raise RuntimeError("pip reported success but " + repr(missing) + " is not installed for " + sys.executable)
)PY";

// `value <op> number`, as Python compares (TypeError for what cannot compare).
bool compare(const Ref& value, long number, int op) {
    Ref other = pykit::integer(number);
    return pykit::check(PyObject_RichCompareBool(value.get(), other.get(), op)) == 1;
}
bool less_than(const Ref& value, long number) { return compare(value, number, Py_LT); }
bool at_most(const Ref& value, long number) { return compare(value, number, Py_LE); }
bool at_least(const Ref& value, long number) { return compare(value, number, Py_GE); }
bool greater_than(const Ref& value, long number) { return compare(value, number, Py_GT); }

// ---- package installs ------------------------------------------------------------

Ref normalize_language(Args a) {
    Ref lowered = pykit::call_method(a["language"], "lower");
    Ref python = pykit::str("python");
    Ref is_python = pykit::call_method(lowered, "startswith", python);
    return pykit::truthy(is_python.get()) ? python : lowered;
}

Ref supports_automatic_install(Args a) {
    Ref key = pykit::call(a.global("_normalize_language"), a["language"]);
    Ref languages = a.global("_INSTALLABLE_LANGUAGES");
    return pykit::boolean(pykit::check(PySequence_Contains(languages.get(), key.get())) == 1);
}

// Hides the user-info part (user name, password, token) of every URL in
// `text`: "https://user:secret@host/x" becomes "https://***@host/x".
std::string redact_url_credentials(std::string_view text) {
    std::string out;
    size_t done = 0;
    size_t from = 0;
    for (size_t mark; (mark = text.find("://", from)) != std::string_view::npos;) {
        size_t authority = mark + 3;
        size_t end = text.find_first_of("/?# \t\r\n", authority);
        if (end == std::string_view::npos) end = text.size();
        from = authority;
        // Up to the last "@": a password may hold an unescaped "@" of its own.
        size_t at = end > authority ? text.rfind('@', end - 1) : std::string_view::npos;
        if (at == std::string_view::npos || at < authority) continue;
        out.append(text.substr(done, authority - done));
        out.append("***");
        done = at;
        from = at + 1;
    }
    out.append(text.substr(done));
    return out;
}

Ref redacted(PyObject* entry) {
    if (!PyUnicode_Check(entry)) return Ref::borrow(entry);
    // surrogatepass: any text round-trips, so a message is never lost to an encoding error.
    Ref encoded = pykit::check(PyUnicode_AsEncodedString(entry, "utf-8", "surrogatepass"));
    std::string_view text(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    std::string shown = redact_url_credentials(text);
    return pykit::check(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "surrogatepass"));
}

// Refuses what pip would not read as a requirement: an entry that begins with
// "-" is an option (an index URL, a constraints file), never a package.
void check_packages(const Ref& packages) {
    Ref iterator = pykit::check(PyObject_GetIter(packages.get()));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(entry.get())) {
            Ref shown = pykit::check(PyObject_Repr(entry.get()));
            PyErr_Format(PyExc_TypeError, "additional packages must be strings, got %U", shown.get());
            pykit::rethrow_current();
        }
        if (PyUnicode_GET_LENGTH(entry.get()) > 0 && PyUnicode_READ_CHAR(entry.get(), 0) == '-') {
            Ref shown = pykit::check(PyObject_Repr(redacted(entry.get()).get()));
            PyErr_Format(PyExc_ValueError,
                         "additional package %U begins with '-': pip would read it as an option, not as a package",
                         shown.get());
            pykit::rethrow_current();
        }
    }
    if (PyErr_Occurred()) pykit::rethrow_current();
}

Ref get_install_code(Args a) {
    Ref language = a["language"];
    Ref supported = pykit::call(a.global("supports_automatic_install"), language);
    Ref messages = a.global("PackageInstallErrorMessage");
    if (!pykit::truthy(supported.get())) {
        Ref message = pykit::format(pykit::attr(messages, "UNSUPPORTED_LANGUAGE").get(), language, language);
        throw pykit::Error(pykit::check(PyObject_CallOneArg(PyExc_ValueError, message.get())));
    }
    Ref packages = a["packages"];
    check_packages(packages);
    return pykit::call_method(a.global("_INSTALL_SCRIPT"), "format", kw("packages", packages),
                              kw("pip_unavailable", pykit::attr(messages, "PIP_UNAVAILABLE")));
}

Ref redact_package_list(Args a) {
    Ref shown = pykit::check(PyList_New(0));
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("packages")));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get())))
        pykit::check(PyList_Append(shown.get(), redacted(entry.get()).get()));
    if (PyErr_Occurred()) pykit::rethrow_current();
    return pykit::check(PyObject_Str(shown.get()));
}

// ---- upload paths, time-outs, durations ----------------------------------------------

// A name with a ".." component or a NUL would let an upload land outside its
// upload directory (or be cut short by the file system call).
void check_upload_filename(PyObject* filename) {
    if (!PyUnicode_Check(filename)) return;
    Py_ssize_t length = PyUnicode_GET_LENGTH(filename);
    Py_ssize_t nul = PyUnicode_FindChar(filename, 0, 0, length, 1);
    if (nul == -2) pykit::rethrow_current();
    bool unsafe = nul >= 0;
    if (!unsafe) {
        Ref separator = pykit::str("/");
        Ref parent = pykit::str("..");
        Ref components = pykit::check(PyUnicode_Split(filename, separator.get(), -1));
        unsafe = pykit::check(PySequence_Contains(components.get(), parent.get())) == 1;
    }
    if (!unsafe) return;
    Ref shown = pykit::check(PyObject_Repr(filename));
    PyErr_Format(PyExc_ValueError,
                 "upload file name %U is not allowed: '..' components and NUL characters could place the file "
                 "outside its upload directory",
                 shown.get());
    pykit::rethrow_current();
}

Ref build_upload_path(Args a) {
    Ref filename = a["filename"];
    check_upload_filename(filename.get());
    Ref upload_dir = a["upload_dir"];
    Ref base = upload_dir.is_none() ? a["default_dir"] : upload_dir;
    if (!pykit::truthy(base.get())) return filename;
    Ref stripped = pykit::call_method(base, "rstrip", "/");
    Ref with_slash = pykit::check(PyNumber_Add(stripped.get(), pykit::str("/").get()));
    return pykit::check(PyNumber_Add(with_slash.get(), filename.get()));
}

Ref resolve_timeout(Args a) {
    Ref timeout = a["timeout"];
    if (timeout.is_none()) return a["default"];
    if (at_most(timeout, 0)) return pykit::none();
    return timeout;
}

[[noreturn]] void invalid_sandbox_timeout(const Ref& value) {
    Ref shown = pykit::check(PyObject_Repr(value.get()));
    PyErr_Format(PyExc_ValueError, "sandbox timeout must be a positive number of seconds, got %U", shown.get());
    pykit::rethrow_current();
}

Ref resolve_sandbox_timeout(Args a) {
    // Popped on every call, so the caller can forward the remaining keyword
    // arguments without applying the older option a second time.
    Ref legacy_value = pykit::none();
    Ref kwargs = a["kwargs"];
    if (!kwargs.is_none()) legacy_value = pykit::call_method(kwargs, "pop", a["legacy_key"], pykit::none());
    Ref value = a["default"];
    for (const Ref& candidate : {a["sandbox_timeout"], a["legacy_timeout"], legacy_value}) {
        if (!candidate.is_none()) {
            value = candidate;
            break;
        }
    }
    if (pykit::check(PyObject_IsInstance(value.get(), a.global("timedelta").get())) == 1)
        value = pykit::call_method(value, "total_seconds");
    bool number = PyLong_Check(value.get()) || PyFloat_Check(value.get());
    if (!number || PyBool_Check(value.get())) invalid_sandbox_timeout(value);
    Ref whole = pykit::check(PyNumber_Long(value.get()));
    if (at_most(whole, 0)) invalid_sandbox_timeout(value);
    return whole;
}

Ref calculate_duration_ms(Args a) {
    Ref now = pykit::call_method(a.global("time"), "time");
    Ref elapsed = pykit::check(PyNumber_Subtract(now.get(), a.borrow("start_time")));
    Ref milliseconds = pykit::check(PyNumber_Multiply(elapsed.get(), pykit::integer(1000).get()));
    return pykit::check(PyNumber_Long(milliseconds.get()));
}

// ---- retry helpers ---------------------------------------------------------------

// State of one cause-chain walk: [the link yielded last (the start before the
// first step), {id: link} of the links yielded so far].
Ref next_cause(PyObject* state) {
    PyObject* seen = PyList_GET_ITEM(state, 1);
    Ref link = Ref::borrow(PyList_GET_ITEM(state, 0));
    // Read only when the next link is asked for, as a generator would.
    if (PyDict_GET_SIZE(seen) > 0) link = pykit::attr(link, "__cause__");
    if (link.is_none()) return {};
    Ref key = pykit::check(PyLong_FromVoidPtr(link.get()));
    // Only a hand-set __cause__ can loop back; the walk ends there.
    if (pykit::check(PyDict_Contains(seen, key.get())) == 1) return {};
    pykit::check(PyDict_SetItem(seen, key.get(), link.get()));
    pykit::check(PyList_SetItem(state, 0, Ref(link).release()));
    return link;
}

Ref cause_chain(Args a) { return pykit::make_iterator(pykit::list({a["exc"], pykit::dict()}), next_cause); }

// Whether `should_retry` accepts the failure or any exception down its cause chain.
bool retryable(const Args& a, const Ref& failure) {
    Ref chain = pykit::call(a.global("_cause_chain"), failure);
    Ref should_retry = a["should_retry"];
    while (Ref link = Ref::steal(PyIter_Next(chain.get()))) {
        Ref verdict = pykit::call(should_retry, link);
        if (pykit::truthy(verdict.get())) return true;
    }
    if (PyErr_Occurred()) pykit::rethrow_current();
    return false;
}

Coro run_attempts(Args a) {
    Ref operation = a["operation"];
    Ref attempts = a["attempts"];
    Ref backoff = a["backoff"];
    // range() rejects an `attempts` that is not an int before any attempt.
    Ref stop = pykit::check(PyNumber_Add(attempts.get(), pykit::integer(1).get()));
    Ref numbers = pykit::call(reinterpret_cast<PyObject*>(&PyRange_Type), 1, stop);
    Ref counter = pykit::check(PyObject_GetIter(numbers.get()));
    while (Ref attempt = Ref::steal(PyIter_Next(counter.get()))) {
        Ref failure;
        try {
            Ref awaitable = pykit::call(operation);
            Ref result = co_await pykit::await(awaitable);
            co_return result;
        } catch (const pykit::Error& e) {
            // Cancellation and other exits are not failures: never retried.
            if (!e.matches(PyExc_Exception)) throw;
            failure = e.object();
        }
        {
            // The failure is the exception being handled, so an error of the
            // predicate or the logger carries it as its context.
            pykit::Handling handling(failure.get());
            bool last = pykit::check(PyObject_RichCompareBool(attempt.get(), attempts.get(), Py_GE)) == 1;
            if (last || !retryable(a, failure)) throw pykit::Error(failure);
            Ref message = pykit::check(PyUnicode_FromFormat("Sandbox operation retry %S/%S after: %S", attempt.get(),
                                                            attempts.get(), failure.get()));
            pykit::call_method(a.global("logger"), "info", message);
        }
        Ref pause = pykit::call(pykit::attr(a.global("asyncio"), "sleep"), backoff);
        Ref ignored = co_await pykit::await(pause);
    }
    if (PyErr_Occurred()) pykit::rethrow_current();
    co_return pykit::none();
}

Coro retry_async(Args a) {
    Ref attempts = a["attempts"];
    Ref backoff = a["backoff"];
    Ref total_timeout = a["total_timeout"];
    if (less_than(attempts, 1)) pykit::raise(PyExc_ValueError, "`attempts` must be at least 1");
    if (less_than(backoff, 0)) pykit::raise(PyExc_ValueError, "`backoff` must be non-negative");
    if (!total_timeout.is_none() && at_most(total_timeout, 0))
        pykit::raise(PyExc_ValueError, "`total_timeout` must be positive");
    // The cap covers every attempt and pause together; its TimeoutError comes
    // from outside the loop, so it is never retried.
    Ref wait_for = pykit::attr(a.global("asyncio"), "wait_for");
    Ref loop = pykit::call(a.global("_run_attempts"), a["operation"], kw("attempts", attempts), kw("backoff", backoff),
                           kw("should_retry", a["should_retry"]));
    Ref capped = pykit::call(wait_for, loop, kw("timeout", total_timeout));
    Ref result = co_await pykit::await(capped);
    co_return result;
}

Ref accept_any_failure(Args) { return pykit::boolean(true); }

Coro kill_with_retry(Args a) {
    Ref attempts = a["attempts"];
    Ref backoff = a["backoff"];
    Ref total_timeout = a["total_timeout"];
    // Keep at least two pauses' worth of the budget for the kills themselves.
    if (greater_than(total_timeout, 0) && at_least(attempts, 1)) {
        Ref twice = pykit::check(PyNumber_Multiply(pykit::integer(2).get(), attempts.get()));
        Ref share = pykit::check(PyNumber_TrueDivide(total_timeout.get(), twice.get()));
        if (pykit::check(PyObject_RichCompareBool(share.get(), backoff.get(), Py_LT)) == 1) backoff = share;
    }
    Ref retrying = pykit::call(a.global("_retry_async"), a["kill"], kw("attempts", attempts), kw("backoff", backoff),
                               kw("should_retry", a.closure()), kw("total_timeout", total_timeout));
    Ref ignored = co_await pykit::await(retrying);
    co_return pykit::none();
}

Coro terminate_with_retry(Args a) {
    Ref timeout = a["timeout"];
    if (at_most(timeout, 0)) pykit::raise(PyExc_ValueError, "`timeout` must be positive");
    Ref failure;
    try {
        Ref killing = pykit::call(a.global("kill_with_retry"), a["kill"], kw("total_timeout", timeout));
        Ref ignored = co_await pykit::await(killing);
    } catch (const pykit::Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.object();
    }
    if (failure) {
        pykit::Handling handling(failure.get());
        Ref message = pykit::format(a.borrow("error_message"), failure);
        Ref stage = pykit::attr(a.global("Stage"), "TERMINATE");
        Ref error = pykit::call(a.global("SandboxTerminateError"), message, kw("stage", stage));
        pykit::raise_from(error, failure);
    }
    co_return pykit::none();
}

Coro create_with_retry(Args a) {
    Ref retrying = pykit::call(a.global("_retry_async"), a["create"], kw("attempts", a["attempts"]),
                               kw("backoff", a["backoff"]), kw("should_retry", a["is_transient"]),
                               kw("total_timeout", a["total_timeout"]));
    Ref result = co_await pykit::await(retrying);
    co_return result;
}

}  // namespace

const char* const utils_doc =
    "Utility functions for sandbox operations.\n"
    "\n"
    "Package-install code generation, upload paths, time-outs and durations, and the\n"
    "retry helpers that every provider backend shares for creating and killing\n"
    "sandboxes.";

void body_utils(pykit::Module& m) {
    m.import("asyncio");
    m.import("time");
    m.from_import("collections.abc", {"Awaitable", "Callable", "Iterator", "MutableMapping"});
    m.from_import("datetime", "timedelta");
    m.from_import("typing", "Any");
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.constants", {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                              "DEFAULT_SANDBOX_TIMEOUT", "PackageInstallErrorMessage"});
    m.from_import("halvo_sandbox.errors", {"SandboxTerminateError", "Stage"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));

    Ref languages = pykit::check(PySet_New(pykit::tuple({pykit::str("python"), pykit::str("py")}).get()));
    m.set("_INSTALLABLE_LANGUAGES", languages);
    m.set("_INSTALL_SCRIPT", pykit::str(install_script));

    m.def("_normalize_language", "(language: str) -> str", normalize_language,
          "Fold a language name onto its installer key: every python variant is 'python'.");
    m.def("supports_automatic_install", "(language: str) -> bool", supports_automatic_install,
          "Whether `additional_packages` can be installed automatically for `language`.\n\n"
          "Only Python has an installer (pip); `language` may be in any case.");
    m.def("get_install_code", "(language: str, packages: list[str]) -> str", get_install_code,
          "The Python source that installs `packages` with pip into the interpreter running it.\n\n"
          "The source makes a user-level install importable at once and fails loudly\n"
          "when pip is missing, pip fails, or a named package is still not installed.\n\n"
          "Raises:\n"
          "    ValueError: `language` has no automatic installer, or an entry begins\n"
          "        with '-' (pip would read it as an option).\n"
          "    TypeError: an entry is not a string.");
    m.def("_redact_package_list", "(packages: list[str]) -> str", redact_package_list,
          "The list display of `packages` for messages, with every URL's credentials hidden.\n\n"
          "`https://user:secret@host/x` is shown as `https://***@host/x`; the list itself\n"
          "is left unchanged.");
    m.def("build_upload_path", "(filename: str, upload_dir: str | None, default_dir: str | None) -> str",
          build_upload_path,
          "The in-sandbox destination of an uploaded file.\n\n"
          "`filename` goes beneath `upload_dir`, or beneath `default_dir` when\n"
          "`upload_dir` is None; with no directory it is returned bare.\n\n"
          "Raises:\n"
          "    ValueError: `filename` has a '..' component or a NUL character.");
    m.def("resolve_timeout",
          "(timeout: int | float | None, default: int | float = DEFAULT_EXECUTION_TIMEOUT) -> int | float | None",
          resolve_timeout,
          "The time-out of one execution call: `default` when omitted, None (unbounded)\n"
          "for zero or less, else `timeout` unchanged.");
    m.def("resolve_sandbox_timeout",
          "(sandbox_timeout: int | float | None = None, *, legacy_timeout: int | float | timedelta | None = None, "
          "kwargs: MutableMapping[str, Any] | None = None, legacy_key: str = 'timeout', "
          "default: int = DEFAULT_SANDBOX_TIMEOUT) -> int",
          resolve_sandbox_timeout,
          "The lifetime of a sandbox in whole seconds (at least 1).\n\n"
          "The first value that is not None wins: `sandbox_timeout`, `legacy_timeout`,\n"
          "`kwargs[legacy_key]` (always removed from `kwargs`), `default`.\n\n"
          "Raises:\n"
          "    ValueError: the value is not a number of seconds of at least one.");
    m.def("calculate_duration_ms", "(start_time: float) -> int", calculate_duration_ms,
          "Wall-clock milliseconds since `start_time` (a `time.time()` value), truncated.");

    m.def("_cause_chain", "(exc: BaseException) -> Iterator[BaseException]", cause_chain,
          "Yield `exc`, then each `__cause__` below it; ends at None or where the chain loops.");
    m.async_def("_run_attempts",
                "(operation: Callable[[], Awaitable[Any]], *, attempts: int, backoff: float, "
                "should_retry: Callable[[BaseException], bool]) -> Any",
                run_attempts, "Run `operation` up to `attempts` times, retrying the failures `should_retry` accepts.");
    m.async_def("_retry_async",
                "(operation: Callable[[], Awaitable[Any]], *, attempts: int, backoff: float, "
                "should_retry: Callable[[BaseException], bool], total_timeout: float | None = None) -> Any",
                retry_async,
                "Validate the retry options and run the attempts under the total cap.\n\n"
                "Raises:\n"
                "    ValueError: `attempts` below 1, a negative `backoff` or a `total_timeout`\n"
                "        that is not positive.\n"
                "    TimeoutError: the cap expired.");
    Ref accept_any = pykit::make_function(
        m.globals(), pykit::FunctionSpec{"accept_any_failure", "(exc: BaseException) -> bool", accept_any_failure,
                                         nullptr, nullptr, "kill_with_retry.<locals>.accept_any_failure"});
    Ref kill = pykit::make_function(
        m.globals(),
        pykit::FunctionSpec{"kill_with_retry",
                            "(kill: Callable[[], Awaitable[Any]], *, attempts: int = 3, backoff: float = 0.5, "
                            "total_timeout: float = DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS) -> None",
                            nullptr, kill_with_retry,
                            "Kill with retries of every failure within a total time budget.\n\n"
                            "The pause between kills is lowered to `total_timeout / (2 * attempts)` when\n"
                            "that is smaller, so a short budget still fits every attempt.\n\n"
                            "Raises:\n"
                            "    TimeoutError: the budget expired.\n"
                            "    Exception: the last kill failure, unchanged."});
    m.set("kill_with_retry", pykit::with_closure(kill.get(), accept_any));
    m.async_def("terminate_with_retry",
                "(kill: Callable[[], Awaitable[Any]], *, timeout: float, error_message: str) -> None",
                terminate_with_retry,
                "Tear a sandbox down with retries within `timeout` seconds.\n\n"
                "Args:\n"
                "    kill: The provider's kill, a zero-argument coroutine function.\n"
                "    timeout: The whole teardown budget; must be positive.\n"
                "    error_message: A template whose one `{}` slot receives the failure.\n\n"
                "Raises:\n"
                "    SandboxTerminateError: every kill failed or the budget expired; the\n"
                "        sandbox may still be alive, so keep its handle to try again.");
    m.async_def("create_with_retry",
                "(create: Callable[[], Awaitable[Any]], *, is_transient: Callable[[BaseException], bool], "
                "attempts: int = 3, backoff: float = 2.0, total_timeout: float | None = None) -> Any",
                create_with_retry,
                "Create a sandbox, retrying failures that the provider calls transient.\n\n"
                "`is_transient` judges the failure and every exception down its cause chain,\n"
                "since backends wrap their client's errors. There is no cap by default: each\n"
                "attempt is bounded by the server, and a cold image pull is legitimately slow.");
}

}  // namespace halvo_sandbox
