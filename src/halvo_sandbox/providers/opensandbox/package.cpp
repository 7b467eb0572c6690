// halvo_sandbox.providers.opensandbox: OpenSandbox helpers shared by the
// code-interpreter backend and the template builder.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

const char* const providers_opensandbox_doc =
    "OpenSandbox helpers shared by the code-interpreter backend and the template builder.\n"
    "\n"
    "Import-free on purpose: importing this package never needs the OpenSandbox client\n"
    "packages; only its ``snapshot`` submodule imports them.";

void body_providers_opensandbox(pykit::Module&) {}

}  // namespace halvo_sandbox
