/*
 * Runs the two halves of a `with` statement. enter_context finds both special methods, calls
 * __enter__ and hands back the bound __exit__, which the caller must later pass to exit_context
 * exactly once. Errors from either method leave as C++ exceptions.
 */
#include "pykit/context.hpp"

#include "pykit/call.hpp"

namespace pykit {
namespace {

// A special method looked up on the type and bound to `o`; empty when missing.
Ref special_method(PyObject* o, const char* name) {
    Ref key = str(name);
    Ref found = Ref::steal(_PyType_LookupRef(Py_TYPE(o), key.get()));
    if (!found) return found;
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    // Without a descriptor slot there is nothing to bind, so the object is called as it is.
    if (!get) return found;
    return check(get(found.get(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
}

}  // namespace

Entered enter_context(const Ref& manager) {
    PyObject* m = manager.get();
    Ref enter = special_method(m, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", Py_TYPE(m)->tp_name);
        rethrow_current();
    }
    // Checked before __enter__ runs, so a manager without __exit__ is refused before it has
    // acquired anything.
    Ref exit = special_method(m, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(m)->tp_name);
        rethrow_current();
    }
    Ref value = check(PyObject_CallNoArgs(enter.get()));
    return Entered(std::move(exit), std::move(value));
}

bool exit_context(const Ref& exit, PyObject* exc) {
    if (!exc) {
        // The block had no exception to suppress, so the return value is dropped.
        Ref ignored = call(exit, none(), none(), none());
        return false;
    }
    Handling handling(exc);
    Ref traceback = Ref::steal(PyException_GetTraceback(exc));
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    Ref suppressed = call(exit, type, Ref::borrow(exc), traceback ? traceback : none());
    return truthy(suppressed.get());
}

}  // namespace pykit
