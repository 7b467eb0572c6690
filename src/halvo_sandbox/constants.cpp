// halvo_sandbox.constants: shared defaults and provider configuration.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Ref;
using pykit::str;

// Fills the Python module `halvo_sandbox.constants` with default values, message templates and
// classes of string constants. `body_constants` works from top to bottom on one module object: it
// sets the plain defaults first, and a later class reads two of them back through `m.get`, so
// those two must stay above it. Two of the classes derive from `StrEnum`, which is why that import
// comes first; the others are plain attribute holders. `pool_extension` is the one native
// function, attached to `OpenSandboxConfig` as a static method, and it returns a new dict on each
// call.
pykit::Ref pool_extension(pykit::Args a) {
    Ref result = pykit::dict();
    // The dict takes its own reference to the value, so the borrowed argument needs no extra one.
    // A `pool_ref` of "p1" gives `{"poolRef": "p1"}`.
    pykit::check(PyDict_SetItemString(result.get(), "poolRef", a.borrow(0)));
    return result;
}

}  // namespace

const char* const constants_doc = "Shared defaults, provider configuration and message templates of the library.";

void body_constants(pykit::Module& m) {
    // The import binds `StrEnum` in the module, and the `m.get` below reads it from there as a
    // base class, so the two cannot be swapped.
    m.from_import("enum", "StrEnum");
    Ref StrEnum = m.get("StrEnum");

    m.set("DEFAULT_UPLOAD_DIR", str("/files"));
    m.set("DEFAULT_EXECUTION_TIMEOUT", pykit::integer(30));
    m.set("DEFAULT_INSTALL_TIMEOUT", pykit::integer(300));
    m.set("DEFAULT_SANDBOX_TIMEOUT", pykit::integer(600));
    m.set("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", pykit::integer(10));
    m.set("DEFAULT_DOWNLOAD_TIMEOUT", pykit::integer(30));
    // Both placeholders are positional: the thing downloaded comes first, the seconds second. With
    // "a.txt" and the default of 30 the text reads "Download of a.txt exceeded timeout of 30
    // seconds".
    m.set("DOWNLOAD_TIMEOUT_MESSAGE", str("Download of {} exceeded timeout of {} seconds"));
    // A setting: the public base image that default templates and sandboxes start from.
    m.set("DEFAULT_SANDBOX_IMAGE", str("ghcr.io/halvo-ai/halvo-sandbox:base"));

    // The `StrEnum` base makes `Language.PYTHON` equal to the plain string "python", so either
    // form matches in a comparison.
    m.cls("Language", {StrEnum}).doc("Languages with built-in support.").attr("PYTHON", str("python")).build();

    // The number and order of placeholders is a contract with the code that formats them.
    // `UNSUPPORTED_LANGUAGE` takes the language twice; `NON_PYTHON_SKIPPED` takes the language, an
    // optional sentence, then the language again. That middle placeholder touches the word after
    // it, so an inserted sentence has to bring its own trailing space, as `PACKAGES_DROPPED` does.
    // In the escaped UTF-8 dash, the space after the last byte also ends the hex escape; a hex
    // digit there would be read as part of it.
    m.cls("PackageInstallErrorMessage")
        .doc("Message templates of additional-package installation.")
        .attr("UNSUPPORTED_LANGUAGE",
              str("`additional_packages` cannot install packages for language '{}': automatic installs cover Python "
                  "(pip) only. The sandbox still executes '{}' normally \xe2\x80\x94 install packages yourself via "
                  "`execute_command(...)`."))
        .attr("INSTALL_FAILED", str("Failed to install additional packages {}: {}"))
        .attr("NON_PYTHON_SKIPPED",
              str("Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python "
                  "(pip) only. {}The sandbox still executes '{}' normally \xe2\x80\x94 install packages yourself via "
                  "`execute_command(...)`."))
        .attr("PACKAGES_DROPPED", str("{} was NOT installed. "))
        .attr("PIP_UNAVAILABLE",
              str("pip is not available in the sandbox interpreter '{}'. Automatic installs of "
                  "`additional_packages` require pip \xe2\x80\x94 use a sandbox image that ships pip, or install "
                  "packages yourself via `execute_command(...)`."))
        .build();

    m.cls("E2BConfig")
        .doc("Configuration defaults for E2B.")
        .attr("DEFAULT_TEMPLATE_ALIAS", str("halvosandbox-base"))
        .build();

    m.cls("BedrockClientConfig")
        .doc("Configuration of the Bedrock AgentCore client.")
        .attr("AWS_SERVICE_NAME", str("bedrock-agentcore"))
        .attr("CODE_INTERPRETER_ID", str("aws.codeinterpreter.v1"))
        .attr("DEFAULT_REGION", str("us-east-1"))
        .attr("SESSION_NAME_PREFIX", str("bedrock-sandbox-"))
        .build();

    m.cls("BedrockAgentCoreSandboxOperation")
        .doc("Operation names of the AgentCore invoke call.")
        .attr("EXECUTE_CODE", str("executeCode"))
        .attr("WRITE_FILES", str("writeFiles"))
        .attr("READ_FILES", str("readFiles"))
        .build();

    {
        // The builder is held in a variable because the loop below adds the attributes one by one
        // before `build` finishes the class.
        pykit::ClassBuilder field = m.cls("BedrockAgentCoreSandboxField");
        field.doc("Keys of the AgentCore invoke arguments, session-start response and stream events.");
        // The left string is the Python attribute, the right one the exact key in the service's
        // own spelling. `SESSION_ID` therefore holds "sessionId", and deriving the key by
        // lowercasing the attribute name would give the wrong text.
        const char* const keys[][2] = {
            {"STREAM", "stream"},   {"RESULT", "result"},       {"SESSION_ID", "sessionId"},
            {"IS_ERROR", "isError"}, {"CONTENT", "content"},    {"TYPE", "type"},
            {"TEXT", "text"},       {"DATA", "data"},           {"BLOB", "blob"},
            {"RESOURCE", "resource"}, {"PATHS", "paths"},       {"PATH", "path"},
            {"LANGUAGE", "language"}, {"CODE", "code"},         {"STRUCTURED_CONTENT", "structuredContent"},
            {"STDOUT", "stdout"},   {"STDERR", "stderr"},
        };
        for (const auto& key : keys) field.attr(key[0], str(key[1]));
        field.build();
    }

    // Unlike the field names above, these are enum members as well as strings: `TEXT` equals
    // "text", and calling the class with "text" returns the member, while an unknown type raises
    // `ValueError`.
    m.cls("BedrockAgentCoreSandboxContentType", {StrEnum})
        .doc("Types of content items in AgentCore responses.")
        .attr("TEXT", str("text"))
        .attr("IMAGE", str("image"))
        .attr("RESOURCE", str("resource"))
        .attr("BLOB", str("blob"))
        .build();

    // `DEFAULT_IMAGE` and `UPLOAD_DIR` take the values the module holds at this moment. Rebinding
    // the module constants later does not change these class attributes.
    m.cls("OpenSandboxConfig")
        .doc("Configuration defaults for OpenSandbox.")
        .attr("DEFAULT_IMAGE", m.get("DEFAULT_SANDBOX_IMAGE"))
        // A setting: an OpenSandbox server on the local machine.
        .attr("DEFAULT_DOMAIN", str("localhost:8080"))
        .attr("DEFAULT_PROTOCOL", str("http"))
        .attr("DEFAULT_READY_TIMEOUT", pykit::integer(60))
        .attr("UPLOAD_DIR", m.get("DEFAULT_UPLOAD_DIR"))
        .attr("DEFAULT_CI_ENTRYPOINT", pykit::list({str("bash"), str("/opt/opensandbox/code-interpreter.sh")}))
        .staticmethod("pool_extension", "(pool_ref: str) -> dict[str, str]", pool_extension,
                      "The `extensions` mapping that draws the sandbox from the pool `pool_ref`.")
        .build();

    m.cls("OpenSandboxErrorMessage")
        .doc("Messages of the OpenSandbox backend.")
        .attr("SANDBOX_NOT_INITIALIZED", str("Sandbox is not initialized"))
        .attr("SANDBOX_START_FAILED", str("Failed to start OpenSandbox: {}"))
        .attr("SANDBOX_TERMINATE_FAILED", str("Failed to terminate OpenSandbox: {}"))
        .attr("EXECUTION_TIMEOUT", str("Execution exceeded timeout of {} seconds"))
        .attr("EXECD_NOT_REACHABLE",
              str("Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
                  "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."))
        .build();

    // The `EXECUTION_TIMEOUT` text is a separate copy of the one in `OpenSandboxErrorMessage`, so
    // rewording one leaves the other as it was.
    m.cls("BedrockAgentCoreSandboxErrorMessage")
        .doc("Messages of the Bedrock AgentCore backend.")
        .attr("EXECUTION_FAILED", str("Execution failed"))
        .attr("UNSUPPORTED_LANGUAGE", str("Bedrock AgentCore only supports Python, got: {}"))
        .attr("SESSION_START_FAILED", str("Failed to start Bedrock session: {}"))
        .attr("SESSION_NOT_STARTED", str("Sandbox is not started"))
        .attr("SESSION_STOP_FAILED", str("Error stopping session: {}"))
        .attr("EXECUTION_TIMEOUT", str("Execution exceeded timeout of {} seconds"))
        .build();
}

}  // namespace halvo_sandbox
