// Body routines of the package's modules, one per file, listed in modules.cpp.
#pragma once

#include "pykit/pykit.hpp"

namespace halvo_sandbox {

// Declares the two things each Python module of the package supplies: a `body_*` routine that
// fills the module object it is given, and a `*_doc` string. `modules.cpp` pairs them in the rows
// of its module table, which is how a body is reached by its dotted name. A new module therefore
// needs both declarations here, their definitions in a source file and a row in that table; a row
// whose routine or string is never defined fails at link time.
void body_package(pykit::Module& m);
void body_base(pykit::Module& m);
void body_code_interpreter(pykit::Module& m);
void body_code_interpreter_base(pykit::Module& m);
void body_code_interpreter_bedrock(pykit::Module& m);
void body_code_interpreter_e2b(pykit::Module& m);
void body_code_interpreter_opensandbox(pykit::Module& m);
void body_code_interpreter_primitives(pykit::Module& m);
void body_computer_use(pykit::Module& m);
void body_constants(pykit::Module& m);
void body_errors(pykit::Module& m);
void body_models(pykit::Module& m);
void body_observability(pykit::Module& m);
void body_primitive_runner(pykit::Module& m);
void body_primitives(pykit::Module& m);
void body_providers(pykit::Module& m);
void body_providers_opensandbox(pykit::Module& m);
void body_providers_opensandbox_snapshot(pykit::Module& m);
void body_template(pykit::Module& m);
void body_template_base(pykit::Module& m);
void body_template_bedrock(pykit::Module& m);
void body_template_e2b(pykit::Module& m);
void body_template_models(pykit::Module& m);
void body_template_opensandbox(pykit::Module& m);
void body_utils(pykit::Module& m);

// A `const` pointer at namespace scope has internal linkage by default. The `extern` declaration,
// seen before the definition through this header, makes it visible to `modules.cpp`; a source file
// that defines its string without including the header would not link. The strings should stay
// initialised from literals: that happens before any dynamic initialisation, so the module table
// can read them whatever the order of the source files.
extern const char* const package_doc;
extern const char* const computer_use_doc;
extern const char* const providers_doc;
extern const char* const providers_opensandbox_doc;
extern const char* const providers_opensandbox_snapshot_doc;
extern const char* const base_doc;
extern const char* const code_interpreter_doc;
extern const char* const code_interpreter_base_doc;
extern const char* const code_interpreter_bedrock_doc;
extern const char* const code_interpreter_e2b_doc;
extern const char* const code_interpreter_opensandbox_doc;
extern const char* const code_interpreter_primitives_doc;
extern const char* const constants_doc;
extern const char* const errors_doc;
extern const char* const models_doc;
extern const char* const observability_doc;
extern const char* const primitive_runner_doc;
extern const char* const primitives_doc;
extern const char* const template_doc;
extern const char* const template_base_doc;
extern const char* const template_bedrock_doc;
extern const char* const template_e2b_doc;
extern const char* const template_models_doc;
extern const char* const template_opensandbox_doc;
extern const char* const primitives_doc;
extern const char* const utils_doc;

}  // namespace halvo_sandbox
