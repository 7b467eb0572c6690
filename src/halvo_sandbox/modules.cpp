// The module table and the extension's init function: one file serves every
// module of the package.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::ModuleKind;

// In byte order of the names; the root comes first.
const pykit::ModuleRow module_table[] = {
    {"halvo_sandbox", ModuleKind::package, package_doc, body_package},
    {"halvo_sandbox.base", ModuleKind::module, base_doc, body_base},
    {"halvo_sandbox.code_interpreter", ModuleKind::package, code_interpreter_doc, body_code_interpreter},
    {"halvo_sandbox.code_interpreter.base", ModuleKind::module, code_interpreter_base_doc, body_code_interpreter_base},
    {"halvo_sandbox.code_interpreter.bedrock", ModuleKind::module, code_interpreter_bedrock_doc,
     body_code_interpreter_bedrock},
    {"halvo_sandbox.code_interpreter.e2b", ModuleKind::module, code_interpreter_e2b_doc, body_code_interpreter_e2b},
    {"halvo_sandbox.code_interpreter.opensandbox", ModuleKind::module, code_interpreter_opensandbox_doc,
     body_code_interpreter_opensandbox},
    {"halvo_sandbox.code_interpreter.primitives", ModuleKind::module, code_interpreter_primitives_doc,
     body_code_interpreter_primitives},
    {"halvo_sandbox.computer_use", ModuleKind::package, computer_use_doc, body_computer_use},
    {"halvo_sandbox.constants", ModuleKind::module, constants_doc, body_constants},
    {"halvo_sandbox.errors", ModuleKind::module, errors_doc, body_errors},
    {"halvo_sandbox.models", ModuleKind::module, models_doc, body_models},
    {"halvo_sandbox.observability", ModuleKind::module, observability_doc, body_observability},
    {"halvo_sandbox.primitive_runner", ModuleKind::module, primitive_runner_doc, body_primitive_runner},
    {"halvo_sandbox.primitives", ModuleKind::module, primitives_doc, body_primitives},
    {"halvo_sandbox.providers", ModuleKind::package, providers_doc, body_providers},
    {"halvo_sandbox.providers.opensandbox", ModuleKind::package, providers_opensandbox_doc,
     body_providers_opensandbox},
    {"halvo_sandbox.providers.opensandbox.snapshot", ModuleKind::module, providers_opensandbox_snapshot_doc,
     body_providers_opensandbox_snapshot},
    {"halvo_sandbox.template", ModuleKind::package, template_doc, body_template},
    {"halvo_sandbox.template.base", ModuleKind::module, template_base_doc, body_template_base},
    {"halvo_sandbox.template.bedrock", ModuleKind::module, template_bedrock_doc, body_template_bedrock},
    {"halvo_sandbox.template.e2b", ModuleKind::module, template_e2b_doc, body_template_e2b},
    {"halvo_sandbox.template.models", ModuleKind::module, template_models_doc, body_template_models},
    {"halvo_sandbox.template.opensandbox", ModuleKind::module, template_opensandbox_doc, body_template_opensandbox},
    {"halvo_sandbox.utils", ModuleKind::module, utils_doc, body_utils},
};

// With multi-phase initialisation the interpreter creates the module object itself and then runs
// the `Py_mod_exec` slot on it. The zero entry ends the array; without it the interpreter would
// read past the end.
PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(pykit::exec_root_module)},
    {0, nullptr},
};

// The interpreter keeps using this definition after the init function returns, so it needs static
// storage. The 0 is the size of the per-module state: none is needed, and multi-phase
// initialisation does not accept a negative size. The remaining null fields are the method table
// and the traverse, clear and free hooks.
PyModuleDef root_definition = {
    PyModuleDef_HEAD_INIT,
    "halvo_sandbox",
    nullptr,  // the package body sets __doc__
    0,
    nullptr,
    root_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace halvo_sandbox

// The import system finds this function by its exact name, `PyInit_` followed by the module name,
// so it stands outside the namespaces and must be renamed together with the extension.
PyMODINIT_FUNC PyInit_halvo_sandbox() {
    // The table is registered before the definition is returned because the exec slot runs only
    // afterwards. It has static storage, so the pointer stays valid, and `std::size` follows the
    // number of rows when one is added.
    pykit::set_module_table(halvo_sandbox::module_table, std::size(halvo_sandbox::module_table));
    // Returns the definition, not a finished module; at this point no module body has been run by
    // this function.
    return PyModuleDef_Init(&halvo_sandbox::root_definition);
}
