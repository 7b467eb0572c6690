/*
 * Wraps CPython's call, attribute, container and import functions so that a failure leaves as a
 * C++ exception and a new object comes back owned by a Ref. The call templates in the header
 * flatten their arguments into one array and end in vectorcall. has_attr and from_import build on
 * optional_attr, which tells a missing attribute from a failing look-up. raise_from and Handling
 * maintain the exception links and the handled exception that Python's own statements would set.
 */
#include "pykit/call.hpp"

namespace pykit {

namespace detail {
Ref vectorcall(PyObject* callable, PyObject* const* args, size_t npositional, const char* const* names,
               size_t nkeywords) {
    if (nkeywords == 0) return check(PyObject_Vectorcall(callable, args, npositional, nullptr));
    // Keyword values follow the positional ones in args, and this tuple holds just their names.
    // For f(a, b, k=c), args is a, b, c, npositional is 2 and kwnames is ("k",).
    Ref kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(nkeywords)));
    for (size_t i = 0; i < nkeywords; ++i) {
        PyObject* name = PyUnicode_InternFromString(names[i]);
        if (!name) rethrow_current();
        // SET_ITEM steals the reference, so name needs no release here.
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), name);
    }
    return check(PyObject_Vectorcall(callable, args, npositional, kwnames.get()));
}
}  // namespace detail

Ref call_star(PyObject* callable, PyObject* args, PyObject* kwargs) {
    Ref empty;
    // PyObject_Call accepts null for kwargs but needs a real tuple for args.
    if (!args) {
        empty = check(PyTuple_New(0));
        args = empty.get();
    }
    return check(PyObject_Call(callable, args, kwargs));
}

Ref attr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }

Ref optional_attr(PyObject* o, const char* name) {
    PyObject* result = nullptr;
    if (PyObject_GetOptionalAttrString(o, name, &result) < 0) rethrow_current();
    return Ref::steal(result);
}

void set_attr(PyObject* o, const char* name, const Ref& value) {
    check(PyObject_SetAttrString(o, name, value.get()));
}

// This fetches the attribute, so a property's getter runs, and an error other than AttributeError
// is thrown instead of giving false.
bool has_attr(PyObject* o, const char* name) { return static_cast<bool>(optional_attr(o, name)); }

Ref super_attr(const Ref& cls, const Ref& self, const char* name) {
    Ref proxy = call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
    return attr(proxy, name);
}

Ref item(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }
void set_item(PyObject* o, PyObject* key, PyObject* value) { check(PyObject_SetItem(o, key, value)); }

Ref tuple(std::initializer_list<Ref> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // The tuple steals what it is given, while the list's elements are const and keep their own
    // references, hence the extra one.
    for (const Ref& v : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(v.get()));
    return t;
}

Ref list(std::initializer_list<Ref> items) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& v : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(v.get()));
    return l;
}

Ref dict() { return check(PyDict_New()); }

Ref string_tuple(std::initializer_list<const char*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const char* s : items) {
        PyObject* v = PyUnicode_FromString(s);
        if (!v) rethrow_current();
        PyTuple_SET_ITEM(t.get(), i++, v);
    }
    return t;
}

Ref import_module(const char* name) { return check(PyImport_ImportModule(name)); }

Ref from_import(const char* module, const char* name) {
    // A non-empty fromlist makes the import return the module a.b itself; without it the result
    // for "a.b" would be the package a.
    Ref fromlist = string_tuple({name});
    Ref mod = check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    if (Ref value = optional_attr(mod.get(), name)) return value;
    // A sub-module that is being imported is in sys.modules before its parent
    // has the attribute (an import cycle): the statement finds it there.
    std::string full = std::string(module) + "." + name;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(modules, full.c_str(), &found) < 0) rethrow_current();
    if (found) return Ref::steal(found);
    Ref file = optional_attr(mod.get(), "__file__");
    Ref location = file && PyUnicode_Check(file.get()) ? file : str("unknown location");
    Ref message = check(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%U)", name, module, location.get()));
    Ref name_obj = str(name);
    Ref module_name = str(module);
    PyErr_SetImportError(message.get(), module_name.get(), file ? file.get() : Py_None);
    rethrow_current();
}

Ref new_exception(PyObject* type, std::string_view message) {
    Ref text = str(message);
    return check(PyObject_CallOneArg(type, text.get()));
}

void raise_from(const Ref& exc, const Ref& cause) {
    // `raise X from Y` inside `except Y` records Y both as cause and as context.
    PyException_SetCause(exc.get(), Py_XNewRef(cause.get()));
    // An exception must not become its own context, which would make the chain a loop.
    if (cause && cause.get() != exc.get()) PyException_SetContext(exc.get(), Py_NewRef(cause.get()));
    throw Error(exc);
}

// The getter returns a new reference and the setter steals none, so previous_ is owned until the
// destructor restores and drops it. Nested instances must therefore end in reverse order.
Handling::Handling(PyObject* exc) noexcept : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc);
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace pykit
