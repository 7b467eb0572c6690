/*
 * Both set a message-less NotImplementedError and turn it into a C++ exception through
 * rethrow_current.
 */
#include "pykit/bodies.hpp"

namespace pykit {

Ref not_implemented(Args) {
    PyErr_SetNone(PyExc_NotImplementedError);
    rethrow_current();
}

Coro not_implemented_coroutine(Args) {
    PyErr_SetNone(PyExc_NotImplementedError);
    rethrow_current();
    // The co_return makes this a C++ coroutine, so the raise waits for a resume.
    co_return none();
}

}  // namespace pykit
