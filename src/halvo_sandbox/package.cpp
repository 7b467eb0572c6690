// halvo_sandbox: the package root.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

const char* const package_doc =
    "Halvo Sandbox \xe2\x80\x94 provider-agnostic sandbox lifecycle, code execution and template building.\n"
    "\n"
    "The package root imports no provider client package, so the distribution\n"
    "``halvo-sandbox`` installed without extras can be imported. The backends live in\n"
    "their own modules and need their extra: ``halvo_sandbox.code_interpreter.e2b``\n"
    "needs ``halvo-sandbox[e2b]``, and so on for the other providers.\n";

// Each name is re-exported from the submodule that defines it, so importing the package loads
// those three submodules. An import added here that needs a provider client would break an install
// without extras.
void body_package(pykit::Module& m) {
    m.from_import("halvo_sandbox.base", "BaseSandbox");
    m.from_import("halvo_sandbox.errors", {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError",
                                           "SandboxStartError", "SandboxTerminateError", "Stage", "TemplateBuildError"});
    m.from_import("halvo_sandbox.models", {"CommandResult", "ExecutionResult", "ExecutionStatus", "SandboxFile",
                                           "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult"});
    // The 14 names match the 1, 7 and 6 imported above and must stay in step with them. A listed
    // name that is not bound makes a star import raise AttributeError, and an imported name left
    // out is skipped by a star import.
    m.all({"BaseSandbox", "CommandResult", "CodeInterpreterError", "ExecutionResult", "ExecutionStatus",
           "SandboxExecutionError", "SandboxFile", "SandboxNotInitializedError", "SandboxStartError",
           "SandboxTerminateError", "Stage", "TemplateBuildError", "WorkspaceFileWriteRequest",
           "WorkspaceFileWriteResult"});
}

}  // namespace halvo_sandbox
