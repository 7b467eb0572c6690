// halvo_sandbox.template: the template capability package.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

const char* const template_doc =
    "Template building: the builders' base class and the shared template models only.\n"
    "\n"
    "Concrete builders (such as ``halvo_sandbox.template.e2b``) are not re-exported\n"
    "here, because each needs its provider's client package; import them from their\n"
    "own modules.";

void body_template(pykit::Module& m) {
    m.from_import("halvo_sandbox.template.base", "BaseTemplateBuilder");
    m.from_import("halvo_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                    "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef",
                                                    "TemplateSpec"});
    m.all({"AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
           "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
}

}  // namespace halvo_sandbox
