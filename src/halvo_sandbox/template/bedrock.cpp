// halvo_sandbox.template.bedrock: the Bedrock AgentCore template builder, which
// can build nothing: the service runs one fixed, AWS-managed interpreter.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::kw;
using pykit::Ref;

Ref provider(Args a) { return pykit::attr(a.global("SandboxProvider"), "BEDROCK"); }

// Callers can read this before building; "ensure" itself does not consult it and relies on the
// status that "build" returns.
Ref supports_build(Args) { return pykit::boolean(false); }

// With this answer the inherited "_resolve_ref" gives None, so "ensure" finds nothing to skip and
// goes to "build" for every spec.
Ref is_usable(Args) { return pykit::boolean(false); }

// A new result per call, so that a caller changing one never changes another.
Ref build(Args a) {
    // UNSUPPORTED is distinct from FAILED, so "ensure" passes this result straight through without
    // its second usability check. The spec is not read, which means "force_rebuild", an image or
    // packages make no difference to the outcome.
    Ref unsupported = pykit::attr(a.global("TemplateBuildStatus"), "UNSUPPORTED");
    return pykit::call(a.global("TemplateBuildResult"), kw("status", unsupported), kw("template_ref", pykit::none()),
                       kw("detail", a.global("_UNSUPPORTED_DETAIL")));
}

}  // namespace

const char* const template_bedrock_doc =
    "Bedrock AgentCore template builder: always UNSUPPORTED.\n\n"
    "Bedrock AgentCore's code interpreter is fixed and AWS-managed: there is no custom\n"
    "image and no way to bake packages in, so template building is not supported.\n"
    "The builder exists so that the builder interface is total across providers;\n"
    "extra packages belong to the sandbox at run time (``additional_packages`` of\n"
    "``BedrockAgentCoreSandbox``).";

// The base class is imported before the class is defined, since it is passed as the parent below.
void body_template_bedrock(pykit::Module& m) {
    m.from_import("morlo_core.logging", "LoggerManager");
    m.from_import("halvo_sandbox.template.base", "BaseTemplateBuilder");
    m.from_import("halvo_sandbox.template.models",
                  {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
    m.set("logger", pykit::call_method(pykit::call(m.get("LoggerManager")), "get_logger", m.get("__name__")));
    // Kept as a module global because "build" looks the text up by this name on each call;
    // renaming it here means renaming it there too.
    m.set("_UNSUPPORTED_DETAIL",
          pykit::str("Bedrock AgentCore has no template mechanism; install packages per session via "
                     "BedrockAgentCoreSandbox.execute_command('pip install ...')."));

    // Supplies the four members that "BaseTemplateBuilder" leaves abstract, so the class can be
    // instantiated. "ensure" is inherited unchanged: for a spec it asks "is_usable", gets False,
    // calls "build" and returns the UNSUPPORTED result.
    m.cls("BedrockTemplateBuilder", {m.get("BaseTemplateBuilder")})
        .doc("Template builder of Bedrock AgentCore, which cannot build templates.\n\n"
             "``supports_build`` is False; ``build`` and ``ensure`` return a result with status\n"
             "UNSUPPORTED and never raise. Callers gate on ``supports_build`` before building.")
        .property("provider", "(self) -> SandboxProvider", provider, "The Bedrock AgentCore provider.")
        .property("supports_build", "(self) -> bool", supports_build, "False: Bedrock AgentCore has no templates.")
        .method("is_usable", "(self, template_id: str) -> bool", is_usable,
                "False for every template id: no template ever exists on this provider.")
        .method("build", "(self, spec: TemplateSpec) -> TemplateBuildResult", build,
                "An UNSUPPORTED result whose detail says how to install packages instead.")
        .build();
}

}  // namespace halvo_sandbox
