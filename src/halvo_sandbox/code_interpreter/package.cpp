// halvo_sandbox.code_interpreter: the public face of the code-running capability.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

// The text names three backend modules that this package does not import, so adding or removing a
// backend means editing this text by hand.
const char* const code_interpreter_doc =
    "Code-interpreter sandbox interface: abstract classes and errors only.\n"
    "\n"
    "The backend modules ``.e2b``, ``.opensandbox`` and ``.bedrock`` are not re-exported,\n"
    "since each needs a provider client package; import a backend from its own module,\n"
    "e.g. ``from halvo_sandbox.code_interpreter.e2b import E2BSandbox``.\n";

// Binds eleven names from four modules and then publishes the same eleven, so both lists change
// together. In Python, a name that __all__ lists but the module does not bind makes a star import
// raise AttributeError.
void body_code_interpreter(pykit::Module& m) {
    m.from_import("halvo_sandbox.base", "BaseSandbox");
    m.from_import("halvo_sandbox.code_interpreter.base", "CodeInterpreterSandbox");
    m.from_import("halvo_sandbox.code_interpreter.primitives", {"run_workspace_command", "write_workspace_file"});
    m.from_import("halvo_sandbox.errors", {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError",
                                           "SandboxStartError", "SandboxTerminateError", "Stage", "TemplateBuildError"});
    m.all({"BaseSandbox", "CodeInterpreterError", "CodeInterpreterSandbox", "SandboxExecutionError",
           "SandboxNotInitializedError", "SandboxStartError", "SandboxTerminateError", "Stage", "TemplateBuildError",
           "run_workspace_command", "write_workspace_file"});
}

}  // namespace halvo_sandbox
