/*
 * Moves Python exceptions through C++ as Error objects. A failing API call ends in
 * rethrow_current, which takes the exception out of the interpreter and throws it;
 * set_python_error_from_current_exception puts it back at the boundary. The interpreter therefore
 * has no current exception while an Error is in flight. The value constructors below use the same
 * route through check.
 */
#include "pykit/ref.hpp"

#include <new>

namespace pykit {

Error Error::fetch() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        // A NULL result without an exception is a bug in the callee; report it.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = PyErr_GetRaisedException();
    }
    return Error(Ref::steal(exc));
}

void Error::restore() noexcept { PyErr_SetRaisedException(exc_.release()); }

// If the text cannot be built, for example from invalid UTF-8, that failure is already set and is
// thrown instead.
void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    rethrow_current();
}

void rethrow_current() { throw Error::fetch(); }

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type, so this must run inside a catch
        // block.
        throw;
    } catch (Error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

Ref str(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref integer(long long value) { return check(PyLong_FromLongLong(value)); }
Ref floating(double value) { return check(PyFloat_FromDouble(value)); }
Ref bytes(std::string_view data) {
    return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// The view points into storage owned by `o`, so it must not outlive that object.
std::string_view text_of(PyObject* o) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) rethrow_current();
    return {data, static_cast<size_t>(size)};
}

bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

}  // namespace pykit
