// Owning object handles and the one C++ exception type of the layer.
//
// Rule: a `Ref` always owns one reference (copying increments, moving steals),
// and a raw `PyObject*` is always borrowed. C API results go through `check`,
// which turns NULL or -1 into `Error`, so module code never tests
// `PyErr_Occurred()` or counts references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace pykit {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference (may be NULL: an empty handle).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* other) const noexcept { return p_ == other; }
    bool is_none() const noexcept { return p_ == Py_None; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A Python exception travelling through C++ code. It owns the exception object
// taken with `PyErr_GetRaisedException`; `restore` hands it back to the
// interpreter. Raising the very same object again keeps message and traceback.
class Error : public std::exception {
public:
    explicit Error(Ref exc) noexcept : exc_(std::move(exc)) {}

    // Takes the interpreter's current exception (there must be one).
    static Error fetch() noexcept;

    PyObject* value() const noexcept { return exc_.get(); }
    const Ref& object() const noexcept { return exc_; }
    PyObject* type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())); }
    bool matches(PyObject* type_or_tuple) const noexcept {
        return PyErr_GivenExceptionMatches(exc_.get(), type_or_tuple) != 0;
    }
    // Sets the exception as the interpreter's current one; the Error is then empty.
    void restore() noexcept;
    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref exc_;
};

// Builds an exception of `type` with `message` and throws it.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws the interpreter's current exception as `Error`.
[[noreturn]] void rethrow_current();

inline Ref check(PyObject* result) {
    if (!result) rethrow_current();
    return Ref::steal(result);
}
inline int check(int result) {
    if (result == -1 && PyErr_Occurred()) rethrow_current();
    return result;
}

// Restores `Error` and turns every other C++ exception into a Python one; for
// the catch-all of native entry points, so no C++ exception crosses CPython.
void set_python_error_from_current_exception() noexcept;

// Small constructors of common values.
inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
Ref str(std::string_view text);
Ref integer(long long value);
Ref floating(double value);
Ref bytes(std::string_view data);

// Reads a text object as UTF-8 (TypeError for anything else).
std::string_view text_of(PyObject* o);
bool truthy(PyObject* o);

}  // namespace pykit

namespace pykit {

// Runs the body of a native entry point: the body returns a `Ref` (or an int
// status); any exception becomes a Python error and NULL (or -1) is returned.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}
template <class Body>
int guarded_status(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

}  // namespace pykit
