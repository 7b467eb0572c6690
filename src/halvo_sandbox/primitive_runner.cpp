// halvo_sandbox.primitive_runner: the in-sandbox runner, served from the very
// source text that is installed beside the extension as primitive_runner.py.
#include "halvo_sandbox/modules.hpp"

// The build compiles the runner's source file into the extension as text.
asm(".section .rodata\n"
    ".global halvo_runner_source\n"
    ".hidden halvo_runner_source\n"
    ".type halvo_runner_source, @object\n"
    "halvo_runner_source:\n"
    ".incbin \"" HALVO_RUNNER_SOURCE_PATH "\"\n"
    ".byte 0\n"
    ".previous\n");
extern "C" const char halvo_runner_source[];

namespace halvo_sandbox {

const char* const primitive_runner_doc = nullptr;  // the source's own docstring

void body_primitive_runner(pykit::Module& m) {
    pykit::Ref file = pykit::attr(pykit::Ref::borrow(m.object()), "__file__");
    pykit::Ref code = pykit::check(Py_CompileStringObject(halvo_runner_source, file.get(), Py_file_input, nullptr, -1));
    pykit::check(PyEval_EvalCode(code.get(), m.globals(), m.globals()));
}

}  // namespace halvo_sandbox
