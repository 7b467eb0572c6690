// halvo_sandbox.computer_use: reserved, empty.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {

// The dash is spelled as its three UTF-8 bytes, which keeps the source plain ASCII.
const char* const computer_use_doc =
    "Reserved for the computer-use axis (E2B Desktop etc). Empty \xe2\x80\x94 nothing to import yet.\n"
    "\n"
    "The package exists so that the capability-first layout is visible: ``BaseSandbox``\n"
    "is the root, and each capability gets a package with its own abstract base class\n"
    "plus one module per provider, as ``halvo_sandbox.code_interpreter`` does.\n";

// Binds no names; importing the package gives only its documentation.
void body_computer_use(pykit::Module&) {}

}  // namespace halvo_sandbox
