// halvo_sandbox.primitives: the host side of the workspace primitives, from
// request to bootstrap script to parsed reply.
#include "halvo_sandbox/modules.hpp"

#include <string_view>

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// Wraps a ready ValueError instance in the C++ exception that carries Python errors. It does not
// return, so the checks below need no else branch after calling it.
[[noreturn]] void value_error(const Ref& message) {
    throw pykit::Error(pykit::check(PyObject_CallOneArg(PyExc_ValueError, message.get())));
}

// Compares as Python objects, so an int too large for a C integer is still ordered correctly. The
// call yields -1 when the comparison itself raises, which is why the result passes through check
// before it is tested against 1.
bool greater(PyObject* left, PyObject* right) { return pykit::check(PyObject_RichCompareBool(left, right, Py_GT)) == 1; }

// The dict takes its own reference, so the caller's Ref stays valid. The mapping must be a real
// dict, and a key that is already there is overwritten.
void put(const Ref& mapping, const char* key, const Ref& value) {
    pykit::check(PyDict_SetItemString(mapping.get(), key, value.get()));
}

// `mapping.get(key, default)`, as the parsers read every reply key.
Ref get(const Ref& mapping, const char* key, const Ref& fallback) {
    // The fallback applies only to an absent key. A key present with None gives None, which the
    // callers then see as the value.
    return pykit::call_method(mapping, "get", key, fallback);
}

// Works like Python's str(), so None becomes the text "None" and a str keeps its text.
Ref text_form(const Ref& value) { return pykit::check(PyObject_Str(value.get())); }

// Reduces a reply value of whatever type to a real bool, for example 1 to True and an empty list
// to False.
Ref truth(const Ref& value) { return pykit::boolean(pykit::truthy(value.get())); }

// Follows Python's int(): 3.9 gives 3 and "12" gives 12, while None raises TypeError.
Ref as_int(const Ref& value) { return pykit::check(PyNumber_Long(value.get())); }

// None means no components and gives an empty tuple. Other input is copied, checked for type and
// then for content, and the checked copy is what the caller gets.
Ref validate_cwd_components(Args a) {
    Ref components = a["cwd_components"];
    if (components.is_none()) return pykit::check(PyTuple_New(0));
    const Ref not_strings = pykit::str("cwd_components must be a sequence of strings");
    // Only tuple and list pass. A plain str is a sequence of strings too, and "src" would
    // otherwise turn into the three names "s", "r" and "c".
    if (!PyTuple_Check(components.get()) && !PyList_Check(components.get())) value_error(not_strings);
    // The checks run on this tuple, so a later change to the caller's list cannot alter names that
    // have already been checked.
    Ref copied = pykit::check(PySequence_Tuple(components.get()));
    Py_ssize_t count = PyTuple_GET_SIZE(copied.get());
    // Types are checked for the whole tuple before any name is read as text, so ("..", 5) reports
    // the type error and not the bad name.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(copied.get(), i))) value_error(not_strings);
    // Each component is a single directory name: ("src", "lib") passes, while ("src/lib",) is
    // refused because of the slash. A name such as "a..b" passes, since only the exact names "."
    // and ".." are excluded.
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string_view name = pykit::text_of(PyTuple_GET_ITEM(copied.get(), i));
        // A name with "/" or NUL, or a dot name, could leave the directory it names.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos)
            value_error(pykit::str("cwd_components must be validated workspace-relative names"));
    }
    return copied;
}

// The limit is checked against the fixed cap first and the data against the limit second, so data
// that passes both is within the cap as well. Encoding starts only after both checks.
Ref build_file_write_payload(Args a) {
    Ref data = a["data"];
    Ref max_bytes = a["max_bytes"];
    Ref write_cap = a.global("_MAX_WRITE_BYTES");
    // The cap itself is allowed: 16777216 passes and 16777217 raises. It is read from the module's
    // globals on each call, so the message shows the value in force.
    if (greater(max_bytes.get(), write_cap.get()))
        value_error(pykit::check(PyUnicode_FromFormat("max_bytes must not exceed %S", write_cap.get())));
    // This counts the raw data, not its base64 form, which is about a third longer. A negative
    // result means the object has no usable length and a Python error is already set, so that
    // error is passed on.
    Py_ssize_t size = PyObject_Size(data.get());
    if (size < 0) pykit::rethrow_current();
    Ref length = pykit::integer(size);
    if (greater(length.get(), max_bytes.get()))
        value_error(
            pykit::check(PyUnicode_FromFormat("data exceeds configured write limit of %S bytes", max_bytes.get())));
    // JSON has no bytes type, so the data travels as base64 text. b64encode returns bytes, hence
    // the decode: b"hi" becomes "aGk=".
    Ref encoded = pykit::call(pykit::attr(a.global("base64"), "b64encode"), data);
    Ref data_b64 = pykit::call_method(encoded, "decode", "ascii");

    Ref request = pykit::dict();
    put(request, "data_b64", data_b64);
    put(request, "max_bytes", max_bytes);
    put(request, "operation", pykit::str("file_write"));
    put(request, "overwrite", a["overwrite"]);
    put(request, "path", a["relative_path"]);
    // None is kept here and becomes null in the JSON. The script from runner_bootstrap then fills
    // in the current directory of the sandbox interpreter.
    put(request, "workspace_root", a["workspace_root"]);
    put(request, "version", a.global("_PROTOCOL_VERSION"));
    return request;
}

// Builds a fresh request dict, but argv, env_allowlist and a non-empty env go in as the caller's
// own objects. Changing them before the request is serialised changes what is sent.
Ref build_command_payload(Args a) {
    Ref max_output_bytes = a["max_output_bytes"];
    Ref output_cap = a.global("_MAX_OUTPUT_BYTES");
    if (greater(max_output_bytes.get(), output_cap.get()))
        value_error(pykit::check(PyUnicode_FromFormat("max_output_bytes must not exceed %S", output_cap.get())));
    // The validator is looked up in the module by name, not called as a C++ function, so a
    // replacement bound to that name takes effect here.
    Ref normalized = pykit::call(a.global("_validate_cwd_components"), a["cwd_components"]);
    Ref env = a["env"];
    Ref timeout = a["timeout"];

    Ref request = pykit::dict();
    put(request, "argv", a["argv"]);
    put(request, "cwd_components", pykit::check(PySequence_List(normalized.get())));
    // None and an empty mapping both end up as a new empty dict, so the request carries an object
    // under this key in either case.
    put(request, "env", pykit::truthy(env.get()) ? env : pykit::dict());
    put(request, "env_allowlist", a["env_allowlist"]);
    put(request, "max_output_bytes", max_output_bytes);
    put(request, "operation", pykit::str("command"));
    // Only None selects the default. A timeout of 0 is falsy but is still passed on as 0.
    put(request, "timeout", timeout.is_none() ? a.global("_DEFAULT_TIMEOUT") : timeout);
    put(request, "workspace_root", a["workspace_root"]);
    put(request, "version", a.global("_PROTOCOL_VERSION"));
    return request;
}

// Python's repr of a str is a valid string literal with quotes, backslashes and line feeds escaped
// as needed. Text pasted into the generated script therefore reads back as the same string and
// cannot end its literal early.
Ref literal(const Ref& text) { return pykit::check(PyObject_Repr(text.get())); }

// Produces one self-contained script: the runner's source as base64, the request as a JSON string,
// and the code that executes the first and passes it the second. Nothing has to be installed in
// the sandbox beyond a Python interpreter with its standard library, as far as this script itself
// is concerned.
Ref runner_bootstrap(Args a) {
    // Serialising comes first, so a request that JSON cannot hold raises before the runner's
    // source is read.
    Ref request_json = pykit::call(pykit::attr(a.global("json"), "dumps"), a["request"]);
    // The package the resource ships in, under whatever name it was loaded.
    Ref resources = pykit::attr(a.global("importlib"), "resources");
    Ref package_files = pykit::call(pykit::attr(resources, "files"), a.global("__package__"));
    Ref resource = pykit::call_method(package_files, "joinpath", "primitive_runner.py");
    Ref source = pykit::call_method(resource, "read_text", kw("encoding", "utf-8"));
    Ref source_bytes = pykit::call_method(source, "encode", "utf-8");
    // Base64 keeps the embedded source to plain ASCII on one line, whatever quotes or non-ASCII
    // text the runner contains.
    Ref encoded = pykit::call(pykit::attr(a.global("base64"), "b64encode"), source_bytes);
    Ref encoded_source = pykit::call_method(encoded, "decode", "ascii");
    Ref module_name = a.global("_RUNNER_MODULE");
    Ref module_file = pykit::check(PyUnicode_FromFormat("%U.py", module_name.get()));
    // Used twice, as the runner's __file__ and as the file name given to compile, so tracebacks
    // and the module's globals agree on the name.
    Ref file_literal = literal(module_file);

    // The provider's interpreter is never confined, and its current directory
    // is the workspace root by default, which notebook kernels search first: a
    // base64.py, json.py or __future__.py that a confined command planted there
    // would run unconfined here. So the workspace is kept off sys.path while
    // this script imports and the runner runs; `sys` and `posix` are built
    // into the interpreter and cannot be shadowed.
    const Ref parts = pykit::list({
        pykit::str("\n"
                   "import sys\n"
                   "import posix\n"
                   "\n"
                   "_caller_sys_path = sys.path[:]\n"
                   "try:\n"
                   "    _cwd = posix.getcwd()\n"
                   "except OSError:\n"
                   "    _cwd = \"\"\n"
                   "sys.path[:] = [\n"
                   "    _entry\n"
                   "    for _entry in _caller_sys_path\n"
                   "    if not isinstance(_entry, str)\n"
                   "    or (_entry.startswith(\"/\") and _entry.rstrip(\"/\") != _cwd.rstrip(\"/\"))\n"
                   "]\n"
                   "try:\n"
                   "    import base64\n"
                   "\n"
                   "    _source = base64.b64decode("),
        literal(encoded_source),
        pykit::str(").decode(\"utf-8\")\n"
                   "    _module_globals = {\n"
                   "        \"__name__\": "),
        literal(module_name),
        pykit::str(",\n"
                   "        \"__file__\": "),
        file_literal,
        pykit::str(",\n"
                   "        \"_RUNNER_SOURCE\": _source,\n"
                   "    }\n"
                   "    exec(compile(_source, "),
        file_literal,
        pykit::str(", \"exec\"), _module_globals)\n"
                   "    _module_globals[\"_RUNNER_SOURCE\"] = _source\n"
                   "    import json\n"
                   "    import os\n"
                   "\n"
                   "    _request = json.loads("),
        literal(request_json),
        pykit::str(")\n"
                   "    if _request.get(\"workspace_root\") is None:\n"
                   "        _request[\"workspace_root\"] = os.getcwd()\n"
                   "\n"
                   "    print(json.dumps(_module_globals["),
        literal(a.global("_RUNNER_FUNCTION")),
        pykit::str("](_request)))\n"
                   "finally:\n"
                   "    sys.path[:] = _caller_sys_path\n"),
    });
    // The fixed text and the literals alternate and are joined with nothing between them, so each
    // piece carries its own line breaks and indentation. With a current directory of "/work", the
    // path filter drops "", "lib" and "/work/" but keeps "/usr/lib/python3". The finally block
    // puts the caller's entries back into the same list even when the runner raises.
    Ref empty = pykit::str("");
    return pykit::check(PyUnicode_Join(empty.get(), parts.get()));
}

// With validate on, a character outside the base64 alphabet raises instead of being dropped
// silently. Bytes that are not valid UTF-8 become U+FFFD, which matters when a byte limit cuts a
// multi-byte character in half.
Ref decode_bounded_text(Args a) {
    Ref decoded = pykit::call(pykit::attr(a.global("base64"), "b64decode"), a["encoded"], kw("validate", true));
    return pykit::call_method(decoded, "decode", "utf-8", a.global("_UTF8_ERRORS"));
}

// Puts the message on one line by turning line feeds into spaces and then trimming the ends:
// "a\nb\n" becomes "a b".
Ref execution_error(Args a) {
    Ref one_line = pykit::call_method(a["message"], "replace", "\n", " ");
    return pykit::call_method(one_line, "strip");
}

// A failed write raises ValueError, unlike a failed command, which parse_command_response reports
// in its result.
Ref parse_write_response(Args a) {
    Ref response = a["response"];
    // A reply without "ok" counts as a failure, so an incomplete reply is not taken for a finished
    // write.
    Ref ok = get(response, "ok", pykit::boolean(false));
    if (!pykit::truthy(ok.get())) {
        Ref error = get(response, "error", pykit::str("primitive write failed"));
        Ref message = pykit::call(a.global("_execution_error"), text_form(error));
        value_error(message);
    }
    // Subscripting makes this key and "overwritten" mandatory: a success reply that lacks either
    // raises KeyError instead of reporting an invented value. Only the duration may be missing,
    // and it is then None.
    Ref bytes_written = as_int(pykit::item(response.get(), pykit::str("bytes_written").get()));
    Ref duration_ms = get(response, "duration_ms", pykit::none());
    Ref overwritten = truth(pykit::item(response.get(), pykit::str("overwritten").get()));
    return pykit::call(a.global("WorkspaceFileWriteResult"), kw("bytes_written", bytes_written),
                       kw("duration_ms", duration_ms), kw("overwritten", overwritten), kw("path", a["path"]));
}

// Turns the reply into a result whatever status it reports. Undecodable base64 or a count that
// int() rejects still raises.
Ref parse_command_response(Args a) {
    Ref response = a["response"];
    Ref status_enum = a.global("ExecutionStatus");
    Ref empty = pykit::str("");
    Ref zero = pykit::integer(0);
    Ref no = pykit::boolean(false);
    Ref yes = pykit::boolean(true);

    Ref status_value = text_form(get(response, "status", empty));
    Ref status;
    // Calling the enum looks a member up by value and raises ValueError for an unknown one, which
    // is mapped to ERROR. The pending exception has to be fetched before further Python calls are
    // made, and any other kind is thrown on.
    if (PyObject* member = PyObject_CallOneArg(status_enum.get(), status_value.get())) {
        status = Ref::steal(member);
    } else {
        pykit::Error failure = pykit::Error::fetch();
        if (!failure.matches(PyExc_ValueError)) throw failure;
        status = pykit::attr(status_enum, "ERROR");
    }
    Ref error = pykit::call(a.global("_execution_error"), text_form(get(response, "error", empty)));
    // A code present in the reply is kept as it is, whatever the status says. Without one, SUCCESS
    // gives 0, TIMEOUT stays None and the remaining statuses give 1. Enum members are singletons,
    // so comparing by identity is enough.
    Ref exit_code = get(response, "exit_code", pykit::none());
    if (exit_code.is_none()) {
        // A missing code follows the status; after a timeout there may be none.
        if (status.is(pykit::attr(status_enum, "SUCCESS").get()))
            exit_code = pykit::integer(0);
        else if (!status.is(pykit::attr(status_enum, "TIMEOUT").get()))
            exit_code = pykit::integer(1);
    }
    Ref duration_ms = get(response, "duration_ms", pykit::none());
    Ref decode = a.global("_decode_bounded_text");
    Ref stderr_text = pykit::call(decode, get(response, "stderr_b64", empty));
    // The counts come from the reply and are not derived from the decoded text, whose length can
    // differ: "é" is one character but two bytes.
    Ref stderr_count = as_int(get(response, "stderr_byte_count", zero));
    Ref stderr_captured = as_int(get(response, "stderr_captured_byte_count", zero));
    Ref stderr_truncated = truth(get(response, "stderr_truncated", no));
    // The defaults describe complete output: without these keys a stream counts as not truncated
    // and its byte count as complete.
    Ref stderr_complete = truth(get(response, "stderr_byte_count_complete", yes));
    Ref stdout_text = pykit::call(decode, get(response, "stdout_b64", empty));
    Ref stdout_count = as_int(get(response, "stdout_byte_count", zero));
    Ref stdout_captured = as_int(get(response, "stdout_captured_byte_count", zero));
    Ref stdout_truncated = truth(get(response, "stdout_truncated", no));
    Ref stdout_complete = truth(get(response, "stdout_byte_count_complete", yes));
    Ref timed_out = truth(get(response, "timed_out", no));
    return pykit::call(a.global("CommandResult"), kw("argv", a["argv"]), kw("duration_ms", duration_ms),
                       kw("error", error), kw("exit_code", exit_code), kw("status", status),
                       kw("stderr", stderr_text), kw("stderr_byte_count", stderr_count),
                       kw("stderr_captured_byte_count", stderr_captured), kw("stderr_truncated", stderr_truncated),
                       kw("stderr_byte_count_complete", stderr_complete), kw("stdout", stdout_text),
                       kw("stdout_byte_count", stdout_count), kw("stdout_captured_byte_count", stdout_captured),
                       kw("stdout_truncated", stdout_truncated), kw("stdout_byte_count_complete", stdout_complete),
                       kw("timed_out", timed_out));
}

}  // namespace

const char* const primitives_doc =
    "Provider-neutral, sandbox-confined workspace primitives.\n"
    "\n"
    "The transport is a small versioned JSON payload. Every backend runs the same\n"
    "in-sandbox runner through its existing code channel, so no backend needs a file\n"
    "interface of its own and the shell-facing command interface is not widened.";

void body_primitives(pykit::Module& m) {
    m.import("base64");
    // runner_bootstrap reads the global "importlib" and takes "resources" from it, so the
    // submodule must be loaded here.
    m.import("importlib.resources");
    m.import("json");
    m.import("textwrap");
    m.from_import("typing", {"Any", "Final"});
    m.from_import("halvo_sandbox.models", {"CommandResult", "ExecutionStatus", "WorkspaceFileWriteResult"});

    // The dict is attached to the module while still empty, and the constants below add their
    // entries to it.
    Ref annotations = pykit::dict();
    m.set("__annotations__", annotations);
    // The annotation is evaluated in the module, so Final must be imported before the first call.
    // A null annotation sets the value and adds no entry.
    auto constant = [&](const char* name, Ref value, const char* annotation) {
        m.set(name, value);
        if (annotation) put(annotations, name, m.eval(annotation));
    };
    constant("_PROTOCOL_VERSION", pykit::integer(1), "Final[int]");
    constant("_RUNNER_MODULE", pykit::str("halvo_sandbox_primitive_runner"), "Final[str]");
    constant("_RUNNER_FUNCTION", pykit::str("run_primitive"), "Final[str]");
    // This is 1 MiB (1024 * 1024) and the write cap is 16 MiB. The docstrings below repeat both
    // numbers and the 30-second default as plain text, so a changed constant needs its docstring
    // changed too.
    constant("_MAX_OUTPUT_BYTES", pykit::integer(1048576), "Final[int]");
    constant("_MAX_WRITE_BYTES", pykit::integer(16777216), "Final[int]");
    constant("_UTF8_ERRORS", pykit::str("replace"), nullptr);
    constant("_DEFAULT_TIMEOUT", pykit::floating(30.0), "Final[float]");

    m.def("_validate_cwd_components", "(cwd_components: tuple[str, ...] | None) -> tuple[str, ...]",
          validate_cwd_components, "Validate split workspace-relative directory names before serialization.");
    m.def("build_file_write_payload",
          "(relative_path: str, data: bytes, *, max_bytes: int, overwrite: bool, workspace_root: str | None)"
          " -> dict[str, Any]",
          build_file_write_payload,
          "Build the versioned file-write request.\n\n"
          "Rejects a `max_bytes` above 16777216 and `data` longer than `max_bytes`; the\n"
          "path, the overwrite flag and the root are validated inside the sandbox.");
    m.def("build_command_payload",
          "(argv: list[str], *, cwd_components: tuple[str, ...] | None, env: dict[str, str] | None,"
          " env_allowlist: list[str], max_output_bytes: int, timeout: float | None, workspace_root: str | None)"
          " -> dict[str, Any]",
          build_command_payload,
          "Build the versioned command request.\n\n"
          "Rejects a `max_output_bytes` above 1048576 and working-directory names that could\n"
          "leave the workspace; a `timeout` of None becomes the 30-second default.");
    m.def("runner_bootstrap", "(request: dict[str, Any]) -> str", runner_bootstrap,
          "Build source that imports and invokes the in-sandbox primitive dispatcher.\n\n"
          "Returns:\n"
          "    Python source whose last statement prints the primitive response as JSON.\n\n"
          "Raises:\n"
          "    TypeError: The request is not JSON-serialisable.");
    // This function, _execution_error and _validate_cwd_components are fetched by these exact
    // names at call time, so renaming one here breaks its callers only when they run.
    m.def("_decode_bounded_text", "(encoded: str) -> str", decode_bounded_text,
          "Decode retained output bytes as replacement-decoded UTF-8 text.");
    m.def("_execution_error", "(message: str) -> str", execution_error,
          "Normalize runner failures into the shared execution-error convention.");
    m.def("parse_write_response", "(path: str, response: dict[str, Any]) -> WorkspaceFileWriteResult",
          parse_write_response, "Convert a successful runner response into the public write result.");
    m.def("parse_command_response", "(argv: tuple[str, ...], response: dict[str, Any]) -> CommandResult",
          parse_command_response, "Convert a runner response into the public command result.");
}

}  // namespace halvo_sandbox
