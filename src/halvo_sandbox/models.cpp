// halvo_sandbox.models: the records that cross the package's interfaces.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

// Defines the pydantic records for code execution, command results and file transfer, together
// with the `ExecutionStatus` enum that two of them use. Two class methods are native:
// `SandboxFile.from_bytes` passes its arguments straight to the class, while
// `ExecutionResult.create` first derives `text` and `exit_code` from the other values. Both finish
// by calling `cls`, so pydantic does the validation and a subclass gets an instance of its own
// type. The two workspace records and `CommandResult` are frozen, the others are not.
Ref sandbox_file_from_bytes(Args a) {
    return pykit::call(a["cls"], kw("filename", a["filename"]), kw("data", a["data"]));
}

// The status as validation will store it: a member as is, a value looked up.
// Anything else passes through unchanged, for validation to reject.
Ref coerced_status(const Ref& status_enum, const Ref& status) {
    if (PyObject_IsInstance(status.get(), status_enum.get()) == 1) return status;
    // Calling an enum class with a value looks up its member: "success" returns `SUCCESS`, while
    // "bogus" raises `ValueError`.
    PyObject* member = PyObject_CallOneArg(status_enum.get(), status.get());
    if (member) return Ref::steal(member);
    // The pending exception has to be cleared before further Python calls are made; a bad status
    // is then reported by the model's own validation.
    PyErr_Clear();
    return status;
}

// For status "error", stdout "a" and error "boom" the result has text "boom", exit code 1 and
// stdout still "a". A timeout with an empty error takes its text from stdout and also gets exit
// code 1. The exit code reflects the status alone and is not one reported by a process.
Ref execution_result_create(Args a) {
    Ref status_enum = a.global("ExecutionStatus");
    Ref status = a["status"];
    Ref stdout_text = a["stdout"];
    Ref error = a["error"];
    Ref text = pykit::truthy(error.get()) ? error : stdout_text;
    // Decided on the coerced status, so "success" and SUCCESS agree.
    Ref success = pykit::attr(status_enum, "SUCCESS");
    // Enum members are singletons, so comparing identity is enough once the status has been
    // coerced.
    bool succeeded = coerced_status(status_enum, status).is(success.get());
    // The status is passed on as the caller gave it, not in its coerced form, so that validation
    // sees and judges the original value.
    return pykit::call(a["cls"], kw("status", status), kw("code", a["code"]), kw("stdout", stdout_text),
                       kw("stderr", a["stderr"]), kw("text", text), kw("error", error),
                       kw("exit_code", succeeded ? 0 : 1), kw("duration_ms", a["duration_ms"]));
}

}  // namespace

const char* const models_doc = "Data models for code execution results and sandbox file transfer.";

void body_models(pykit::Module& m) {
    m.from_import("enum", "Enum");
    m.from_import("pydantic", {"BaseModel", "ConfigDict", "PositiveInt"});
    Ref BaseModel = m.get("BaseModel");
    // Strings and `None` are immutable, so one object can serve as the default of many fields.
    Ref empty = pykit::str("");
    Ref none = pykit::none();
    // Each call makes a new `ConfigDict`, which is a mutable dict, so the frozen classes do not
    // share one. `frozen` makes pydantic reject assignment to a field after construction.
    auto frozen = [&] { return pykit::call(m.get("ConfigDict"), kw("frozen", true)); };

    // This is a plain `Enum`, so `SUCCESS` does not equal the string "success". Comparing a raw
    // status with a member needs a lookup first, which is what `coerced_status` does.
    m.cls("ExecutionStatus", {m.get("Enum")})
        .doc("Status of code execution.")
        .attr("SUCCESS", pykit::str("success"))
        .attr("ERROR", pykit::str("error"))
        .attr("TIMEOUT", pykit::str("timeout"))
        .build();

    m.cls("SandboxFile", {BaseModel})
        .doc("A file to upload into a sandbox before execution.")
        .field("filename", "str")
        .field("data", "bytes")
        .classmethod("from_bytes", "(cls, data: bytes, filename: str) -> 'SandboxFile'", sandbox_file_from_bytes,
                     "Build from raw bytes. `filename` may contain sub-paths, resolved against the upload dir.")
        .build();

    // The field defaults are static: constructing the class directly with an error status leaves
    // `text` empty and `exit_code` at 0. Only `create` derives the two.
    m.cls("ExecutionResult", {BaseModel})
        .doc("Structured result of code execution.")
        .field("status", "ExecutionStatus")
        .field("code", "str", empty)
        .field("stdout", "str", empty)
        .field("stderr", "str", empty)
        .field("text", "str", empty)
        .field("error", "str", empty)
        .field("exit_code", "int", pykit::integer(0))
        .field("duration_ms", "int | None", none)
        .classmethod("create",
                     "(cls, status: ExecutionStatus, code: str, stdout: str = '', stderr: str = '', error: str = '', "
                     "duration_ms: int | None = None) -> 'ExecutionResult'",
                     execution_result_create,
                     "Create an execution result.\n\n"
                     "Args:\n"
                     "    status: Outcome of the execution.\n"
                     "    code: Original code that was executed.\n"
                     "    stdout: Standard output.\n"
                     "    stderr: Standard error.\n"
                     "    error: Error message; when non-empty it becomes `text`.\n"
                     "    duration_ms: Execution duration in milliseconds.\n\n"
                     "Returns:\n"
                     "    The result, `text` set to the error or else the standard output and\n"
                     "    `exit_code` 0 for a success, 1 otherwise.")
        .build();

    // `PositiveInt` rejects 0, so 1 is the smallest accepted limit. The constraint covers the
    // number alone, not its relation to the length of `data`. Overwriting has to be requested, as
    // the default is false.
    m.cls("WorkspaceFileWriteRequest", {BaseModel})
        .doc("A bounded byte payload addressed by a workspace-relative path.\n\n"
             "The POSIX-style path is resolved component by component inside the remote\n"
             "workspace, never as an absolute or backend-chosen destination.")
        .attr("model_config", frozen())
        .field("data", "bytes")
        .field("max_bytes", "PositiveInt")
        .field("overwrite", "bool", pykit::boolean(false))
        .field("relative_path", "str")
        .build();

    m.cls("WorkspaceFileWriteResult", {BaseModel})
        .doc("A durable bounded workspace write result.")
        .attr("model_config", frozen())
        .field("bytes_written", "int")
        .field("duration_ms", "int | None", none)
        .field("overwritten", "bool")
        .field("path", "str")
        .build();

    // The `*_byte_count_complete` flags default to true, so a producer that stops counting early
    // must pass false explicitly. The counts and truncation flags have no default and must be
    // supplied for both streams. `exit_code` defaults to `None`, not 0, so a result without a code
    // cannot be mistaken for a success.
    m.cls("CommandResult", {BaseModel})
        .doc("A bounded argv-command result.\n\n"
             "``stdout`` and ``stderr`` are decoded retained prefixes. The byte counts describe\n"
             "what the command produced when their corresponding ``*_byte_count_complete`` flag\n"
             "is true. The truncation flags remain truthful even for output that is not UTF-8,\n"
             "or that splits a UTF-8 sequence, and so cannot be represented losslessly as text.")
        .attr("model_config", frozen())
        .field("argv", "tuple[str, ...]")
        .field("duration_ms", "int | None", none)
        .field("error", "str", empty)
        .field("exit_code", "int | None", none)
        .field("status", "ExecutionStatus")
        .field("stderr", "str", empty)
        .field("stderr_byte_count", "int")
        .field("stderr_captured_byte_count", "int")
        .field("stderr_truncated", "bool")
        .field("stderr_byte_count_complete", "bool", pykit::boolean(true))
        .field("stdout", "str", empty)
        .field("stdout_byte_count", "int")
        .field("stdout_captured_byte_count", "int")
        .field("stdout_truncated", "bool")
        .field("stdout_byte_count_complete", "bool", pykit::boolean(true))
        .field("timed_out", "bool", pykit::boolean(false))
        .build();

    // The list is kept by hand and leaves out imported names such as `BaseModel`; a new record has
    // to be added here.
    m.all({"CommandResult", "ExecutionResult", "ExecutionStatus", "SandboxFile", "WorkspaceFileWriteRequest",
           "WorkspaceFileWriteResult"});
}

}  // namespace halvo_sandbox
