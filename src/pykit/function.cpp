/*
 * Makes C++ bodies callable as Python function objects, with signatures, defaults and argument
 * errors like those of a `def`. make_function compiles the signature text as Python, copies the
 * resulting parameter table into a FunctionData and wraps that in a garbage-collected object. Each
 * call enters function_vectorcall, where bind lays the arguments out in one slot per parameter;
 * the sync body then runs at once, or start_coroutine builds a coroutine object. The body reads
 * its slots by name through Args. init_function_type must run before a function is made, because
 * allocation uses the type it creates.
 */
#include "pykit/function.hpp"

#include "pykit/call.hpp"
#include "pykit/coroutine.hpp"
#include "pykit/suggestions.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pykit {
namespace {

// The same numbering as inspect.Parameter's kinds.
enum class ParamKind : int {
    // build_signature casts these numbers and hands them to inspect, so renumbering them would
    // change the reported kinds or make the call fail.
    positional_only = 0,
    positional_or_keyword = 1,
    var_positional = 2,
    keyword_only = 3,
    var_keyword = 4,
};

// One row of the parameter table. The name is set for each kind of parameter, while an empty
// default_value is what makes bind report the parameter as missing.
struct Param {
    Ref name;
    ParamKind kind = ParamKind::positional_or_keyword;
    Ref default_value;  // empty: required
    Ref annotation;     // empty: none
};

// What a function knows about itself, filled by parse_signature and make_function. Table order is
// positional, *args, keyword-only, **kwargs, and bind's value slots use the same indexes. The
// parameters that have positional defaults are the last npositional_defaults of the first
// npositional rows.
struct FunctionData {
    Param params[kMaxParams];
    size_t nparams = 0;
    size_t nposonly = 0;
    size_t npositional = 0;  // positional-only plus positional-or-keyword
    size_t npositional_defaults = 0;
    // Equals npositional, or npositional + 1 when a *args row sits in between.
    size_t first_keyword_only = 0;
    size_t nkeyword_only = 0;
    // Table index of the *args row, or -1 if there is none; var_keyword does the same for
    // **kwargs.
    long var_positional = -1;
    long var_keyword = -1;
    Ref return_annotation;
    Ref name;
    Ref qualname;
    Ref globals;
    Ref signature;    // built on first use, unless assigned
    // Tells a signature set from Python apart from the cached one: an assigned signature is
    // returned even when the function has a __wrapped__ entry.
    bool signature_assigned = false;
    Ref annotations;  // built on first use
    // Set after creation by set_defining_class, once the class exists; Args::defining_class raises
    // while it is empty.
    Ref defining_class;
    Ref closure;
    SyncBody sync = nullptr;
    CoroBody coro = nullptr;
};

}  // namespace

// The raw Python object. CPython allocates it as zeroed memory and runs no C++ constructor, so
// members that need construction live behind `data`, which function_dealloc deletes. The offsets
// of the other three fields are published in function_members.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    FunctionData* data;
};

namespace {

// Null until init_function_type has run; is_function answers false until then.
PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---- CPython's argument errors, word for word -------------------------------

Ref quoted_names(const std::vector<PyObject*>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::vector<Ref> reprs;
    // Needs at least one name: with an empty list the index arithmetic for the tail below would
    // wrap around. Both calls in bind test for that first.
    for (PyObject* n : names) reprs.push_back(check(PyObject_Repr(n)));
    if (reprs.size() == 1) return reprs[0];
    if (reprs.size() == 2) return check(PyUnicode_FromFormat("%U and %U", reprs[0].get(), reprs[1].get()));
    Ref text = str("");
    // Handles all but the last two names; the test is written as i + 2 < size so that nothing is
    // subtracted from an unsigned size. For a, b, c it adds 'a' and the tail supplies the other
    // two.
    for (size_t i = 0; i + 2 < reprs.size(); ++i) {
        Ref part = check(PyUnicode_FromFormat(i == 0 ? "%U" : ", %U", reprs[i].get()));
        text = check(PyUnicode_Concat(text.get(), part.get()));
    }
    Ref tail = check(PyUnicode_FromFormat(", %U, and %U", reprs[reprs.size() - 2].get(), reprs.back().get()));
    return check(PyUnicode_Concat(text.get(), tail.get()));
}

// Sets the TypeError and returns normally, so the caller must still report failure itself. `kind`
// is the word put before "argument", either positional or keyword-only.
void missing_arguments(const FunctionData& d, const char* kind, const std::vector<PyObject*>& names) {
    Ref listed = quoted_names(names);
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", d.qualname.get(),
                 static_cast<int>(names.size()), kind, names.size() == 1 ? "" : "s", listed.get());
}

void too_many_positional(const FunctionData& d, size_t given, PyObject* const* values) {
    // bind calls this before it fills in keyword-only defaults, so a non-null slot here means that
    // the caller passed that argument.
    size_t kwonly_given = 0;
    for (size_t i = d.first_keyword_only; i < d.first_keyword_only + d.nkeyword_only; ++i)
        if (values[i]) ++kwonly_given;
    Ref sig;
    bool plural;
    // With defaults the accepted count is a range: for f(a, b=1), npositional is 2 and
    // npositional_defaults is 1, which gives "from 1 to 2" and the plural.
    if (d.npositional_defaults) {
        plural = true;
        sig = check(PyUnicode_FromFormat("from %zd to %zd", static_cast<Py_ssize_t>(d.npositional - d.npositional_defaults),
                                         static_cast<Py_ssize_t>(d.npositional)));
    } else {
        plural = d.npositional != 1;
        sig = check(PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(d.npositional)));
    }
    // Keyword-only arguments are mentioned if some were given. For f(a, *, k) called as f(1, 2,
    // k=3) the message ends "takes 1 positional argument but 2 positional arguments (and 1
    // keyword-only argument) were given".
    Ref kwonly_sig = kwonly_given ? check(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                               given != 1 ? "s" : "", static_cast<Py_ssize_t>(kwonly_given),
                                                               kwonly_given != 1 ? "s" : ""))
                                  : str("");
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", d.qualname.get(), sig.get(),
                 plural ? "s" : "", static_cast<Py_ssize_t>(given), kwonly_sig.get(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

bool same_name(PyObject* a, PyObject* b) {
    return a == b || PyUnicode_Compare(a, b) == 0;
}

// Index of the parameter that may receive keyword `name`, or -1.
long keyword_slot(const FunctionData& d, PyObject* name) {
    // First pass compares pointers alone, which is enough when both names are the same interned
    // string; the second pass compares text for names built at run time. Both start after the
    // positional-only rows, so such a name counts as unknown here, and both skip the *args and
    // **kwargs rows, whose names are not keywords.
    for (size_t i = d.nposonly; i < d.nparams; ++i) {
        const Param& p = d.params[i];
        if (p.kind != ParamKind::var_positional && p.kind != ParamKind::var_keyword && p.name.get() == name)
            return static_cast<long>(i);
    }
    for (size_t i = d.nposonly; i < d.nparams; ++i) {
        const Param& p = d.params[i];
        if (p.kind != ParamKind::var_positional && p.kind != ParamKind::var_keyword && same_name(p.name.get(), name))
            return static_cast<long>(i);
    }
    return -1;
}

// Called by bind for a keyword that fits no slot when there is no **kwargs to take it. Sets the
// error, and bind then returns false.
void unexpected_keyword(const FunctionData& d, PyObject* const* kwvalues, PyObject* kwnames, PyObject* keyword) {
    (void)kwvalues;
    // Positional-only names given as keywords get their own message.
    if (d.nposonly) {
        std::vector<PyObject*> posonly_given;
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // Walks the parameters on the outside, so the names are listed in declaration order
        // whatever order the caller used.
        for (size_t i = 0; i < d.nposonly; ++i) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                if (same_name(d.params[i].name.get(), PyTuple_GET_ITEM(kwnames, k))) {
                    posonly_given.push_back(d.params[i].name.get());
                    break;
                }
            }
        }
        if (!posonly_given.empty()) {
            Ref joined = str("");
            for (size_t i = 0; i < posonly_given.size(); ++i) {
                Ref part = check(PyUnicode_FromFormat(i == 0 ? "%U" : ", %U", posonly_given[i]));
                joined = check(PyUnicode_Concat(joined.get(), part.get()));
            }
            PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                         d.qualname.get(), joined.get());
            return;
        }
    }
    std::vector<PyObject*> candidates;
    for (size_t i = d.nposonly; i < d.nparams; ++i) {
        ParamKind k = d.params[i].kind;
        if (k == ParamKind::positional_or_keyword || k == ParamKind::keyword_only) candidates.push_back(d.params[i].name.get());
    }
    Ref suggestion = closest_name(candidates, keyword);
    if (suggestion)
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", d.qualname.get(),
                     keyword, suggestion.get());
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", d.qualname.get(), keyword);
}

// Binds a vectorcall into `values` (one borrowed slot per parameter, all
// null on entry); the *args tuple and **kwargs dict it creates are owned by
// `owned`. Returns false with a Python error set.
bool bind(const FunctionData& d, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** values,
          Ref* owned) {
    // Arguments up to npositional go straight into their slots and the rest are extra. For f(a,
    // *args) called with 1, 2, 3, direct is 1 and args becomes (2, 3).
    size_t direct = nargs < d.npositional ? nargs : d.npositional;
    for (size_t i = 0; i < direct; ++i) values[i] = args[i];
    // The tuple is made even when nothing is left over, so the body finds an empty tuple and not a
    // null slot. The **kwargs dict below follows the same rule.
    if (d.var_positional >= 0) {
        size_t extra = nargs - direct;
        PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(extra));
        if (!rest) return false;
        for (size_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i), Py_NewRef(args[direct + i]));
        // `owned` holds the reference while `values` keeps a borrowed pointer, so the caller must
        // keep `owned` alive as long as it uses the slots.
        owned[0] = Ref::steal(rest);
        values[d.var_positional] = rest;
    }
    if (d.var_keyword >= 0) {
        PyObject* kwargs = PyDict_New();
        if (!kwargs) return false;
        owned[1] = Ref::steal(kwargs);
        values[d.var_keyword] = kwargs;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // In a vectorcall the keyword values follow the positional ones in the same array, in the
        // order of kwnames.
        PyObject* const* kwvalues = args + nargs;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            long slot = keyword_slot(d, name);
            if (slot < 0) {
                // A positional-only name also lands here: f(a, /, **kw) called as f(1, a=2) gives
                // kw == {'a': 2} without a conflict.
                if (d.var_keyword >= 0) {
                    if (PyDict_SetItem(values[d.var_keyword], name, kwvalues[k]) < 0) return false;
                    continue;
                }
                unexpected_keyword(d, kwvalues, kwnames, name);
                return false;
            }
            // Works because the slots start out null: f(1, a=2) finds slot 0 already filled by
            // position. The same test catches a parameter that was filled by an earlier keyword.
            if (values[slot]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", d.qualname.get(), name);
                return false;
            }
            values[slot] = kwvalues[k];
        }
    }
    // Comes after the keywords so that too_many_positional can count the keyword-only arguments
    // given, and before the defaults, which would spoil that count.
    if (nargs > d.npositional && d.var_positional < 0) {
        too_many_positional(d, nargs, values);
        return false;
    }
    if (nargs < d.npositional) {
        std::vector<PyObject*> missing;
        // Parameters below this index have no default. For f(a, b, c=3) called as f(1), required
        // is 2, so b is reported as missing and c is not.
        size_t required = d.npositional - d.npositional_defaults;
        for (size_t i = nargs; i < required; ++i)
            if (!values[i]) missing.push_back(d.params[i].name.get());
        if (!missing.empty()) {
            missing_arguments(d, "positional", missing);
            return false;
        }
        // Every slot still null here belongs to a parameter with a default. The pointer is
        // borrowed from the table, so the function object has to outlive its use.
        for (size_t i = nargs; i < d.npositional; ++i)
            if (!values[i]) values[i] = d.params[i].default_value.get();
    }
    // Missing keyword-only names are collected before failing, so one error lists them all. After
    // this step every slot is non-null, and a body never sees an absent argument.
    if (d.nkeyword_only) {
        std::vector<PyObject*> missing;
        for (size_t i = d.first_keyword_only; i < d.first_keyword_only + d.nkeyword_only; ++i) {
            if (values[i]) continue;
            if (d.params[i].default_value)
                values[i] = d.params[i].default_value.get();
            else
                missing.push_back(d.params[i].name.get());
        }
        if (!missing.empty()) {
            missing_arguments(d, "keyword-only", missing);
            return false;
        }
    }
    return true;
}

// Entry point for calls. C++ exceptions must not pass into CPython, so everything that can throw
// sits inside the try and comes out as a Python error with a null result.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionData& d = *as_function(callable)->data;
    PyObject* values[kMaxParams];
    // Clears the slots in use and no more; bind depends on them being null. The array cannot
    // overflow, since parse_signature rejects tables larger than kMaxParams.
    for (size_t i = 0; i < d.nparams; ++i) values[i] = nullptr;
    // Declared outside the try so that the *args tuple and **kwargs dict live until the body or
    // start_coroutine has returned.
    Ref owned[2];
    try {
        // PyVectorcall_NARGS strips the flag bit that callers may set in nargsf; the raw value
        // could look like a huge count.
        if (!bind(d, args, PyVectorcall_NARGS(nargsf), kwnames, values, owned)) return nullptr;
        if (d.sync) return d.sync(Args(values, callable)).release();
        return start_coroutine(callable, values, d.nparams, d.coro, d.name.get(), d.qualname.get()).release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// ---- the type ---------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    // data is null between the allocation, which already tracks the object, and the moment
    // new_function fills the field.
    if (FunctionData* d = f->data) {
        for (size_t i = 0; i < d->nparams; ++i) {
            Py_VISIT(d->params[i].default_value.get());
            Py_VISIT(d->params[i].annotation.get());
        }
        Py_VISIT(d->return_annotation.get());
        Py_VISIT(d->globals.get());
        Py_VISIT(d->signature.get());
        Py_VISIT(d->annotations.get());
        // A method and its class refer to each other through this field and the class dict;
        // without the visit such a cycle would never be collected.
        Py_VISIT(d->defining_class.get());
        Py_VISIT(d->closure.get());
    }
    return 0;
}

// Breaks cycles by dropping the references that function_traverse reports, apart from the type,
// which function_dealloc releases. The names stay, because get_name and function_repr read them
// without a check.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    if (FunctionData* d = f->data) {
        for (size_t i = 0; i < d->nparams; ++i) {
            d->params[i].default_value.reset();
            d->params[i].annotation.reset();
        }
        d->return_annotation.reset();
        d->globals.reset();
        d->signature.reset();
        d->annotations.reset();
        d->defining_class.reset();
        d->closure.reset();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    // Read first, since self is gone by the time the type's reference is dropped at the end.
    PyTypeObject* tp = Py_TYPE(self);
    FunctionObject* f = as_function(self);
    // Untracking comes before any teardown, so a collection triggered by the releases below cannot
    // traverse a half-cleared object. Weak references go next, while the fields are still intact.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Makes the function behave as a method: reading it from an instance gives a bound method that
// passes obj as the first argument, and reading it from the class gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->data->qualname.get(), self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->data->name.get()); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->data->qualname.get()); }

int set_text_slot(Ref& slot, PyObject* value, const char* attribute) {
    // value is null for `del`, so deleting the attribute raises the same TypeError as a wrong
    // type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    slot = Ref::borrow(value);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_text_slot(as_function(self)->data->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_slot(as_function(self)->data->qualname, value, "__qualname__");
}

// Builds from the declared table, so changes made to __annotations__ from Python do not show up in
// the signature.
Ref build_signature(const FunctionData& d) {
    Ref inspect = import_module("inspect");
    Ref parameter = attr(inspect, "Parameter");
    Ref empty = attr(inspect, "_empty");
    Ref params = check(PyList_New(0));
    for (size_t i = 0; i < d.nparams; ++i) {
        const Param& p = d.params[i];
        Ref kind_value = call(attr(inspect, "_ParameterKind"), static_cast<int>(p.kind));
        // An empty Ref means that nothing was declared, and inspect marks that with its _empty
        // class. A declared default of None is a real object and is kept as None.
        Ref param = call(parameter, p.name, kind_value, kw("default", p.default_value ? p.default_value : empty),
                         kw("annotation", p.annotation ? p.annotation : empty));
        check(PyList_Append(params.get(), param.get()));
    }
    return call(attr(inspect, "Signature"), params,
                kw("return_annotation", d.return_annotation ? d.return_annotation : empty));
}

PyObject* get_signature(PyObject* self, void*) {
    return guarded([&] {
        FunctionObject* f = as_function(self);
        FunctionData& d = *f->data;
        // The order matters: an assigned signature wins over __wrapped__, and __wrapped__ wins
        // over the cached declared one, so adding __wrapped__ takes effect even after a signature
        // has been built.
        if (d.signature_assigned) return d.signature;
        // A wrapper made by functools.wraps reports the wrapped function's
        // signature, as a Python function does: inspect follows __wrapped__
        // only past objects that have no __signature__.
        if (f->dict && check(PyDict_ContainsString(f->dict, "__wrapped__")) == 1) {
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'", Py_TYPE(self)->tp_name);
            rethrow_current();
        }
        if (!d.signature) d.signature = build_signature(d);
        return d.signature;
    });
}
int set_signature(PyObject* self, PyObject* value, void*) {
    FunctionData& d = *as_function(self)->data;
    // The value is stored as it is, with no type check.
    d.signature = Ref::borrow(value);
    d.signature_assigned = value != nullptr;  // `del f.__signature__` goes back to the declared one
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    return guarded([&] {
        FunctionData& d = *as_function(self)->data;
        if (d.annotations) return d.annotations;
        Ref result = dict();
        for (size_t i = 0; i < d.nparams; ++i)
            if (d.params[i].annotation) set_item(result.get(), d.params[i].name.get(), d.params[i].annotation.get());
        if (d.return_annotation) {
            Ref key = str("return");
            set_item(result.get(), key.get(), d.return_annotation.get());
        }
        // The cached dict itself is handed out, so later reads see what callers change in it.
        d.annotations = result;
        return result;
    });
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    // A null value, from `del`, is let past the type check.
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    as_function(self)->data->annotations = Ref::borrow(value);
    return 0;
}

// Builds a new tuple on each read, or returns None when no positional parameter has a default.
PyObject* get_defaults(PyObject* self, void*) {
    return guarded([&] {
        const FunctionData& d = *as_function(self)->data;
        if (!d.npositional_defaults) return none();
        Ref result = check(PyTuple_New(static_cast<Py_ssize_t>(d.npositional_defaults)));
        for (size_t i = 0; i < d.npositional_defaults; ++i) {
            // Defaults belong to the tail of the positional rows: f(a, b=1, c=2) has 3 - 2 = 1, so
            // rows 1 and 2 are read. PyTuple_SET_ITEM takes over a reference, hence the Py_NewRef.
            PyObject* v = d.params[d.npositional - d.npositional_defaults + i].default_value.get();
            PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v));
        }
        return result;
    });
}

// Returns a new dict each time, so editing it does not change what bind uses. The dict is created
// at the first default found; without one the result is None.
PyObject* get_kwdefaults(PyObject* self, void*) {
    return guarded([&] {
        const FunctionData& d = *as_function(self)->data;
        Ref result;
        for (size_t i = d.first_keyword_only; i < d.first_keyword_only + d.nkeyword_only; ++i) {
            if (!d.params[i].default_value) continue;
            if (!result) result = dict();
            set_item(result.get(), d.params[i].name.get(), d.params[i].default_value.get());
        }
        return result ? result : none();
    });
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->data->globals.get()); }

// Rows without a setter are read-only, which keeps the defaults in the table fixed after creation.
// __module__ and __doc__ are absent because make_function puts them in the instance dict.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec picks out these special names and copies the offsets into the type. Without them
// CPython would not find the call pointer, the instance dict or the weak reference list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so calls made with a tuple and a dict also end up in
// function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without building a bound
// method, which must stay equivalent to function_descr_get. Instantiation from Python is
// disallowed because such an object would have a null `data`, which the getters dereference.
PyType_Spec function_spec = {
    "pykit.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Reads the parameter table off a `def` of the signature text.
void parse_signature(FunctionData& d, PyObject* globals, const FunctionSpec& spec) {
    // For name f and signature (a, *, b=1) this gives "def f(a, *, b=1): pass". The name must
    // therefore be a valid identifier, while a qualified name is kept apart in qualname.
    std::string source = std::string("def ") + spec.name + spec.signature + ": pass\n";
    Ref code = check(Py_CompileString(source.c_str(), "<signature>", Py_file_input));
    Ref locals = dict();
    // Running the `def` evaluates the default expressions once, in `globals`, so the names they
    // use must exist there by now. The function is bound in `locals` and does not appear in the
    // module.
    check(PyEval_EvalCode(code.get(), globals, locals.get()));
    Ref pyfunc = item(locals.get(), str(spec.name).get());
    Ref fcode = attr(pyfunc, "__code__");
    // PyLong_AsSsize_t reports failure as -1 with an error set; the single PyErr_Occurred test
    // after the reads covers them all.
    auto read_int = [&](const char* name) { return PyLong_AsSsize_t(attr(fcode, name).get()); };
    Py_ssize_t argcount = read_int("co_argcount");
    Py_ssize_t posonly = read_int("co_posonlyargcount");
    Py_ssize_t kwonly = read_int("co_kwonlyargcount");
    Py_ssize_t flags = read_int("co_flags");
    if (PyErr_Occurred()) rethrow_current();
    Ref varnames = attr(fcode, "co_varnames");
    bool has_varargs = flags & CO_VARARGS;
    bool has_varkw = flags & CO_VARKEYWORDS;
    size_t total = static_cast<size_t>(argcount + kwonly + has_varargs + has_varkw);
    // Must come before the first write to d.params, which is a fixed array.
    if (total > kMaxParams) raise(PyExc_SystemError, "native function has too many parameters");
    Ref defaults = attr(pyfunc, "__defaults__");
    Ref kwdefaults = attr(pyfunc, "__kwdefaults__");
    Ref annotations = attr(pyfunc, "__annotations__");
    auto name_at = [&](Py_ssize_t i) { return Ref::borrow(PyTuple_GET_ITEM(varnames.get(), i)); };
    // A name without an annotation is no error: the lookup leaves `found` null and the result is
    // an empty Ref.
    auto annotation_of = [&](const Ref& name) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(annotations.get(), name.get(), &found) < 0) rethrow_current();
        return Ref::steal(found);
    };
    size_t n = 0;
    Py_ssize_t ndefaults = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.get());
    for (Py_ssize_t i = 0; i < argcount; ++i, ++n) {
        Param& p = d.params[n];
        p.name = name_at(i);
        p.kind = i < posonly ? ParamKind::positional_only : ParamKind::positional_or_keyword;
        // Lines the defaults up with the last positional parameters. For f(a, b, c=3), argcount is
        // 3 and ndefaults is 1, so di is -2, -1 and 0, and c alone gets a default.
        Py_ssize_t di = i - (argcount - ndefaults);
        if (di >= 0) p.default_value = Ref::borrow(PyTuple_GET_ITEM(defaults.get(), di));
        p.annotation = annotation_of(p.name);
    }
    d.nposonly = static_cast<size_t>(posonly);
    d.npositional = static_cast<size_t>(argcount);
    d.npositional_defaults = static_cast<size_t>(ndefaults);
    if (has_varargs) {
        Param& p = d.params[n];
        // co_varnames lists keyword-only names before *args, unlike the table. For f(a, *args, b,
        // **kw) it is (a, b, args, kw): args is at 1 + 1 = 2 and kw at 1 + 1 + 1 = 3, while the
        // rows become a, args, b, kw.
        p.name = name_at(argcount + kwonly);
        p.kind = ParamKind::var_positional;
        p.annotation = annotation_of(p.name);
        d.var_positional = static_cast<long>(n++);
    }
    d.first_keyword_only = n;
    d.nkeyword_only = static_cast<size_t>(kwonly);
    for (Py_ssize_t i = argcount; i < argcount + kwonly; ++i, ++n) {
        Param& p = d.params[n];
        p.name = name_at(i);
        p.kind = ParamKind::keyword_only;
        if (!kwdefaults.is_none()) {
            PyObject* found = nullptr;
            if (PyDict_GetItemRef(kwdefaults.get(), p.name.get(), &found) < 0) rethrow_current();
            p.default_value = Ref::steal(found);
        }
        p.annotation = annotation_of(p.name);
    }
    if (has_varkw) {
        Param& p = d.params[n];
        p.name = name_at(argcount + kwonly + has_varargs);
        p.kind = ParamKind::var_keyword;
        p.annotation = annotation_of(p.name);
        d.var_keyword = static_cast<long>(n++);
    }
    d.nparams = n;
    // "return" is a Python keyword, so this key cannot clash with a parameter name.
    d.return_annotation = annotation_of(str("return"));
}

}  // namespace

// Counts table rows, so *args and **kwargs are one each, however many values they hold.
size_t Args::size() const noexcept { return as_function(function_)->data->nparams; }

Ref Args::operator[](std::string_view name) const { return Ref::borrow(borrow(name)); }

// Scans the table by text and returns the slot at the same index. The pointer is borrowed from the
// call; use operator[] for a reference that the body can keep. An unknown name is a mistake in the
// C++ body and raises SystemError.
PyObject* Args::borrow(std::string_view name) const {
    const FunctionData& d = *as_function(function_)->data;
    for (size_t i = 0; i < d.nparams; ++i)
        if (text_of(d.params[i].name.get()) == name) return values_[i];
    raise(PyExc_SystemError, "native function has no parameter " + std::string(name));
}

// Looks in the function's globals, then in the builtins, at each use, so a name rebound in the
// module later is seen. The result is an owned reference.
Ref Args::global(const char* name) const {
    const FunctionData& d = *as_function(function_)->data;
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(d.globals.get(), name, &found) < 0) rethrow_current();
    if (found) return Ref::steal(found);
    PyObject* builtins = PyEval_GetFrameBuiltins();
    if (builtins) {
        int r = PyDict_GetItemStringRef(builtins, name, &found);
        // Released before the error test, so that throwing does not leak the builtins dict.
        Py_DECREF(builtins);
        if (r < 0) rethrow_current();
        if (found) return Ref::steal(found);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    rethrow_current();
}

Ref Args::defining_class() const {
    const FunctionData& d = *as_function(function_)->data;
    if (!d.defining_class) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return d.defining_class;
}

Ref Args::closure() const {
    const FunctionData& d = *as_function(function_)->data;
    return d.closure ? d.closure : none();
}

namespace {

// Takes ownership of both arguments. `data` is released from its unique_ptr after the allocation
// has succeeded, so a failure before that frees it; from then on function_dealloc is responsible.
Ref new_function(std::unique_ptr<FunctionData> data, Ref ns) {
    PyObject* raw = PyType_GenericAlloc(function_type, 0);
    if (!raw) rethrow_current();
    FunctionObject* f = as_function(raw);
    f->vectorcall = function_vectorcall;
    f->data = data.release();
    f->dict = ns.release();
    return Ref::steal(raw);
}

}  // namespace

Ref make_function(PyObject* globals, const FunctionSpec& spec) {
    auto data = std::make_unique<FunctionData>();
    parse_signature(*data, globals, spec);
    data->name = str(spec.name);
    data->qualname = str(spec.qualname ? spec.qualname : spec.name);
    data->globals = Ref::borrow(globals);
    // function_vectorcall tests sync first and treats a function without it as a coroutine
    // function.
    data->sync = spec.sync;
    data->coro = spec.coro;
    // Becomes the function's __dict__. If globals has no __name__, __module__ is None.
    Ref ns = dict();
    PyObject* module_name = nullptr;
    if (PyDict_GetItemStringRef(globals, "__name__", &module_name) < 0) rethrow_current();
    Ref module = module_name ? Ref::steal(module_name) : none();
    check(PyDict_SetItemString(ns.get(), "__module__", module.get()));
    Ref doc = spec.doc ? str(spec.doc) : none();
    check(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
    if (spec.coro) {
        // What inspect.markcoroutinefunction does: iscoroutinefunction() is true.
        Ref mark = attr(import_module("inspect"), "_is_coroutine_mark");
        check(PyDict_SetItemString(ns.get(), "_is_coroutine_marker", mark.get()));
    }
    return new_function(std::move(data), std::move(ns));
}

Ref with_closure(PyObject* prototype, Ref closure) {
    if (!is_function(prototype)) raise(PyExc_TypeError, "with_closure() needs a native function");
    FunctionObject* from = as_function(prototype);
    // Copies the parsed table, which saves compiling the signature again. Defaults, globals and
    // the defining class are shared by reference with the prototype.
    auto data = std::make_unique<FunctionData>(*from->data);
    data->closure = std::move(closure);
    data->annotations.reset();  // a dict of its own, built on first use
    // A shallow copy, so an attribute later set on one function does not appear on the other.
    Ref ns = from->dict ? check(PyDict_Copy(from->dict)) : dict();
    return new_function(std::move(data), std::move(ns));
}

// An exact type test is enough, since the type does not allow subclasses.
bool is_function(PyObject* o) noexcept { return function_type && Py_IS_TYPE(o, function_type); }

// Does not check its argument: `function` must be one for which is_function is true.
void set_defining_class(PyObject* function, PyObject* cls) noexcept {
    as_function(function)->data->defining_class = Ref::borrow(cls);
}

void init_function_type() {
    // Makes repeated calls harmless. The type's reference is kept for the life of the process.
    if (function_type) return;
    function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&function_spec)).release());
}

}  // namespace pykit
