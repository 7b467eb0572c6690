// halvo_sandbox.providers: provider-scoped helpers shared across capabilities.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

const char* const providers_doc =
    "Provider-scoped helpers shared across capabilities. Import-free: each submodule needs its extra.";

void body_providers(pykit::Module&) {}

}  // namespace halvo_sandbox
