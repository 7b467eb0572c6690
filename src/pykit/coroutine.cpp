/*
 * Makes a C++ coroutine frame behave as a Python coroutine object. start_coroutine builds the
 * object around a body's frame, and send, throw and close then drive it step by step through
 * resume. When the body awaits something, the Awaiter tries the first step in place; if that
 * yields, the iterator is parked in state.inner, and later sends and throws go to it before the
 * body runs again. How it ended is left in outcome_value or outcome_error, which await_resume
 * hands to the body. init_coroutine_types must run before the first start_coroutine.
 */
#include "pykit/coroutine.hpp"

#include "pykit/call.hpp"

#include <new>

namespace pykit {

namespace {

// A coroutine is unstarted, suspended, running or finished. started is set by the first accepted
// send, running covers the time in which the body or its inner iterator executes, and finished is
// final: after it no step reaches the body.
struct CoroState {
    CoroState() noexcept {}
    Coro::Handle handle;      // the C++ frame; null once destroyed
    Ref values[kMaxParams];   // the bound arguments (seen by the GC, unlike frame locals)
    PyObject* borrowed[kMaxParams] = {};  // the same, as the body's `Args` reads them
    size_t nvalues = 0;
    Ref function;
    Ref name;
    Ref qualname;
    Ref inner;                // the iterator the body is awaiting
    Ref yielded;              // what `inner` yielded, on its way up
    Ref outcome_value;        // how `inner` ended, on its way into the body
    Ref outcome_error;
    bool started = false;
    bool running = false;
    bool finished = false;
};

}  // namespace

// Python allocates this memory without running constructors, so start_coroutine constructs state
// in place and coro_dealloc destroys it by hand.
struct CoroObject {
    PyObject_HEAD
    PyObject* weakreflist;
    CoroState state;
};

namespace {

PyTypeObject* coro_type = nullptr;
PyTypeObject* wrapper_type = nullptr;

CoroState& state_of(PyObject* o) { return reinterpret_cast<CoroObject*>(o)->state; }

struct WrapperObject {
    PyObject_HEAD
    PyObject* coro;
};

void destroy_frame(CoroState& s) noexcept {
    if (s.handle) {
        Coro::Handle h = s.handle;
        // The handle is cleared before the frame goes: destroying its locals can run Python code
        // that comes back to this object, and that code must not find a half-destroyed frame. It
        // also makes a second call do nothing.
        s.handle = nullptr;
        h.destroy();
    }
}

void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Always wrap, so tuples and exceptions arrive intact as the value.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    // PyErr_SetObject unpacks a tuple into constructor arguments. A body returning (1, 2) would
    // otherwise arrive as StopIteration(1, 2), whose value is just 1. If building the exception
    // failed, that error stays set instead.
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// The value of the StopIteration that is being raised (clears it).
Ref take_stop_iteration_value() {
    // The caller must have checked that the error is a StopIteration, since the cast below relies
    // on its layout.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(exc.get())->value;
    return Ref::borrow(value ? value : Py_None);
}

// An attribute of the inner iterator, or empty; a failed look-up leaves its
// error set (the caller tests for that).
Ref inner_method(PyObject* inner, const char* name) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(inner, name, &found) < 0) return {};
    return Ref::steal(found);
}

// The iterator that `await o` drives, obtained as the interpreter does.
Ref awaitable_iterator(const Ref& o) {
    PyObject* obj = o.get();
    // Coroutines are driven directly through PyIter_Send, with no wrapper object in between.
    if (PyCoro_CheckExact(obj)) return o;
    if (is_coroutine(obj)) {
        // An inner iterator means that this coroutine is already suspended in an await of its own,
        // so a second awaiter would mix up its steps.
        if (state_of(obj).inner) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return o;
    }
    if (PyGen_CheckExact(obj)) {
        PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(obj));
        // Only generators marked by types.coroutine may be awaited. A plain generator goes on to
        // the am_await test and fails there with the TypeError.
        bool iterable_coroutine = code->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable_coroutine) return o;
    }
    PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
        rethrow_current();
    }
    Ref iter = check(am->am_await(obj));
    if (PyCoro_CheckExact(iter.get()) || is_coroutine(iter.get())) raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iter.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iter.get())->tp_name);
        rethrow_current();
    }
    return iter;
}

// Turns the body's escaped exception into the Python error of the step.
void set_error_from_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    // A StopIteration that escaped from send would look like a normal return to its caller. It
    // therefore becomes a RuntimeError, with the original kept as both cause and context.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject* err = PyErr_GetRaisedException();
        // SetCause and SetContext each steal a reference: the first gets a new one, the second the
        // one held in stop.
        PyException_SetCause(err, Py_NewRef(stop));
        PyException_SetContext(err, stop);
        PyErr_SetRaisedException(err);
    }
}

// Runs the body until its next suspension or its end.
PySendResult resume(PyObject* self, PyObject** out) {
    // The caller of a step always holds a reference to the coroutine.
    CoroState& s = state_of(self);
    s.running = true;
    // An exception from the body does not come out of this call; it is picked up below from the
    // promise.
    s.handle.resume();
    s.running = false;
    // Not done means that the body stopped in an await whose iterator yielded, and await_ready has
    // left that value in yielded.
    if (!s.handle.done()) {
        *out = s.yielded.release();
        return PYGEN_NEXT;
    }
    Coro::promise_type& promise = s.handle.promise();
    // The promise lives inside the frame, so the result and the failure must be taken out before
    // destroy_frame.
    Ref result = std::move(promise.result);
    std::exception_ptr failure = promise.failure;
    promise.failure = nullptr;
    // Set before the frame is destroyed, so that Python code run by its destructors already sees a
    // finished coroutine.
    s.finished = true;
    destroy_frame(s);
    if (failure) {
        set_error_from_failure(failure);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

bool guard_state(const CoroState& s) {
    // Catches a body, or something it awaits, that tries to step its own coroutine. Resuming a C++
    // coroutine that is not suspended is undefined.
    if (s.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// One send step. On PYGEN_NEXT and PYGEN_RETURN the caller owns the reference in out; on
// PYGEN_ERROR out is null and an exception is set. Example: the first send(None) runs the body
// until an awaited iterator yields F, and the step gives NEXT with F. The second goes to that
// iterator; if it returns 5, outcome_value becomes 5 and resume continues the body, whose await
// evaluates to 5. If the body then ends, the step gives RETURN with its result.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    CoroState& s = state_of(self);
    *out = nullptr;
    if (!guard_state(s)) return PYGEN_ERROR;
    if (s.finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!s.started) {
        // No await is pending yet that could receive a value.
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        s.started = true;
        return resume(self, out);
    }
    if (s.inner) {
        PyObject* result = nullptr;
        // The inner iterator runs arbitrary code, so a re-entrant step must be refused here just
        // as during resume.
        s.running = true;
        PySendResult r = PyIter_Send(s.inner.get(), arg, &result);
        s.running = false;
        if (r == PYGEN_NEXT) {
            *out = result;
            return PYGEN_NEXT;
        }
        // Dropped before the body resumes, because its next await may store a new iterator here.
        s.inner.reset();
        if (r == PYGEN_RETURN)
            s.outcome_value = Ref::steal(result);
        else
            s.outcome_error = Ref::steal(PyErr_GetRaisedException());
    }
    return resume(self, out);
}

// Raises exc at the point where the coroutine is suspended. If the body awaits an iterator, that
// gets the exception first, and the body sees only what comes of it. Takes ownership of exc and
// reports through out as coro_am_send does.
PySendResult coro_throw_exc(PyObject* self, Ref exc, PyObject** out) {
    CoroState& s = state_of(self);
    *out = nullptr;
    if (!guard_state(s)) return PYGEN_ERROR;
    if (s.finished || !s.started) {
        // Thrown into an exhausted or never-started coroutine: it just raises,
        // and an unstarted one is closed without running its body.
        s.finished = true;
        destroy_frame(s);
        PyErr_SetRaisedException(exc.release());
        return PYGEN_ERROR;
    }
    if (s.inner) {
        // A second reference keeps the iterator alive through the call, even after s.inner is
        // reset.
        Ref inner = s.inner;
        if (PyErr_GivenExceptionMatches(exc.get(), PyExc_GeneratorExit)) {
            // As `yield from` does: close the inner iterator first.
            s.inner.reset();
            Ref close = inner_method(inner.get(), "close");
            s.running = true;
            // An iterator without close counts as closed. A failed look-up leaves its error set,
            // which gives null here and is treated like a close that raised.
            PyObject* closed = close ? PyObject_CallNoArgs(close.get()) : (PyErr_Occurred() ? nullptr : Py_NewRef(Py_None));
            s.running = false;
            if (closed) {
                Py_DECREF(closed);
                // After a clean close the body receives the GeneratorExit itself; if close raised,
                // it receives that error instead.
                s.outcome_error = std::move(exc);
            } else {
                s.outcome_error = Ref::steal(PyErr_GetRaisedException());
            }
        } else {
            Ref thrower = inner_method(inner.get(), "throw");
            // An empty result has two meanings, and the error indicator tells a failed look-up
            // from a missing throw method.
            if (!thrower && PyErr_Occurred()) {
                s.inner.reset();
                s.outcome_error = Ref::steal(PyErr_GetRaisedException());
            } else if (thrower) {
                s.running = true;
                PyObject* yielded = PyObject_CallOneArg(thrower.get(), exc.get());
                s.running = false;
                // The iterator handled the exception and yielded again, so the coroutine stays
                // suspended on it and the body does not run.
                if (yielded) {
                    *out = yielded;
                    return PYGEN_NEXT;
                }
                s.inner.reset();
                // throw has no separate return channel: an iterator that finishes reports it as
                // StopIteration, whose value becomes the result of the await.
                if (PyErr_ExceptionMatches(PyExc_StopIteration))
                    s.outcome_value = take_stop_iteration_value();
                else
                    s.outcome_error = Ref::steal(PyErr_GetRaisedException());
            } else {
                s.inner.reset();
                // Without a throw method the exception is raised in the body, at its await.
                s.outcome_error = std::move(exc);
            }
        }
    } else {
        s.outcome_error = std::move(exc);
    }
    return resume(self, out);
}

// The exception that `throw(typ[, val[, tb]])` raises.
Ref normalize_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        rethrow_current();
    }
    // A negative result means that the warning filters turned the warning into an exception.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                                  1) < 0)
        rethrow_current();
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    Ref exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = Ref::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        exc = val == Py_None ? check(PyObject_CallNoArgs(typ))
                             : (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))
                                    ? Ref::borrow(val)
                                    : check(PyObject_CallOneArg(typ, val)));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        rethrow_current();
    }
    if (tb != Py_None) check(PyException_SetTraceback(exc.get(), tb));
    return exc;
}

// Translates a step into the convention of Python methods: a yielded value is returned, a final
// result becomes a StopIteration carrying it, and an error stays set with null returned. Consumes
// the reference in out.
PyObject* finish_step(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_am_send(self, arg, &out);
    return finish_step(r, out);
}

PyObject* coro_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Ref exc;
    // normalize_thrown reports errors as C++ exceptions, which must not travel through the
    // interpreter's C frames, so they become Python errors here.
    try {
        exc = normalize_thrown(args, nargs);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
    PyObject* out = nullptr;
    PySendResult r = coro_throw_exc(self, std::move(exc), &out);
    return finish_step(r, out);
}

// Ends the coroutine by throwing GeneratorExit into it and judging the reaction: yielding again is
// an error, returning hands back the value, letting the exception through counts as a normal
// close, and any other exception propagates.
PyObject* coro_close_method(PyObject* self, PyObject*) {
    CoroState& s = state_of(self);
    if (!guard_state(s)) return nullptr;
    if (s.finished || !s.started) {
        // The body never runs in this case. Marking it finished also keeps coro_finalize from
        // warning that it was not awaited.
        s.finished = true;
        destroy_frame(s);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = coro_throw_exc(self, Ref::steal(exit), &out);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Each call returns a fresh wrapper, but all wrappers of one coroutine share its state, so a step
// through one is seen by the others.
PyObject* coro_await(PyObject* self) {
    WrapperObject* w = PyObject_GC_New(WrapperObject, wrapper_type);
    if (!w) return nullptr;
    w->coro = Py_NewRef(self);
    // Tracked only once coro is filled in, as the collector may visit the object from this moment
    // on.
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// Runs when the object is about to be freed or collected. An unstarted coroutine gives the usual
// "never awaited" warning; a suspended one is closed, so that its body can handle GeneratorExit.
void coro_finalize(PyObject* self) {
    CoroState& s = state_of(self);
    if (s.finished) return;
    // The object can die while another exception is propagating. That one is set aside and
    // restored at the end, so the calls below neither see nor replace it.
    PyObject* saved = PyErr_GetRaisedException();
    if (!s.started) {
        s.finished = true;
        PyObject* warnings = PyImport_ImportModule("warnings");
        PyObject* warn = warnings ? PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine") : nullptr;
        PyObject* r = warn ? PyObject_CallOneArg(warn, self) : nullptr;
        // Null covers a failed import, a failed look-up and a warning raised as an error. A
        // finalizer has no caller to pass these to, so they are reported as unraisable.
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
        Py_XDECREF(warn);
        Py_XDECREF(warnings);
    } else {
        PyObject* r = coro_close_method(self, nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    }
    PyErr_SetRaisedException(saved);
}

// Shows the collector the references held in the object. The promise can be reached only while the
// frame exists, hence the test of handle.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroState& s = state_of(self);
    Py_VISIT(Py_TYPE(self));
    for (size_t i = 0; i < s.nvalues; ++i) Py_VISIT(s.values[i].get());
    Py_VISIT(s.function.get());
    Py_VISIT(s.inner.get());
    Py_VISIT(s.yielded.get());
    Py_VISIT(s.outcome_value.get());
    Py_VISIT(s.outcome_error.get());
    if (s.handle) Py_VISIT(s.handle.promise().result.get());
    return 0;
}

int coro_clear(PyObject* self) {
    CoroState& s = state_of(self);
    // A running frame is still executing further up the C stack and cannot be destroyed from here.
    if (s.running) return 0;
    // The frame goes before the arguments: its destructors may still read them through the
    // borrowed pointers, which hold no references.
    destroy_frame(s);
    for (size_t i = 0; i < s.nvalues; ++i) s.values[i].reset();
    s.function.reset();
    s.inner.reset();
    s.yielded.reset();
    s.outcome_value.reset();
    s.outcome_error.reset();
    return 0;
}

void coro_dealloc(PyObject* self) {
    // The finalizer runs Python code that may store a new reference to the object; a negative
    // result means it lives on and nothing may be torn down.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first, so that a collection started by the steps below does not visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    destroy_frame(c->state);
    c->state.~CoroState();
    tp->tp_free(self);
    // Instances of a heap type own a reference to it. It is dropped last, because tp_free is still
    // read through tp.
    Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", state_of(self).qualname.get(), self);
}

// The iterator being awaited, or None while the body runs by itself, before the start and after
// the end.
PyObject* get_cr_await(PyObject* self, void*) {
    const CoroState& s = state_of(self);
    return Py_NewRef(s.inner ? s.inner.get() : Py_None);
}
PyObject* get_cr_running(PyObject* self, void*) { return PyBool_FromLong(state_of(self).running); }
PyObject* get_cr_suspended(PyObject* self, void*) {
    const CoroState& s = state_of(self);
    return PyBool_FromLong(s.started && !s.finished && !s.running);
}
// Serves attributes that Python coroutines have but that have no counterpart here, such as the
// Python frame, so reading them gives None and not an AttributeError.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_coro_name(PyObject* self, void*) { return Py_NewRef(state_of(self).name.get()); }
PyObject* get_coro_qualname(PyObject* self, void*) { return Py_NewRef(state_of(self).qualname.get()); }
int set_coro_text(Ref& slot, PyObject* value, const char* attribute) {
    // value is null when the attribute is being deleted, which is refused with the same TypeError.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    slot = Ref::borrow(value);
    return 0;
}
int set_coro_name(PyObject* self, PyObject* v, void*) { return set_coro_text(state_of(self).name, v, "__name__"); }
int set_coro_qualname(PyObject* self, PyObject* v, void*) {
    return set_coro_text(state_of(self).qualname, v, "__qualname__");
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)), METH_FASTCALL, nullptr},
    {"close", coro_close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_coro_name, set_coro_name, nullptr, nullptr},
    {"__qualname__", get_coro_qualname, set_coro_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type machinery reads this special member to find the weak reference list, which makes the
// objects usable with weakref.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no iteration slot, so a coroutine can be awaited but not looped over. am_send lets
// PyIter_Send get a final result directly, without a StopIteration being created and taken apart.
PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {0, nullptr},
};

// Direct instantiation is disabled because an object made that way would have no body and no
// constructed state.
PyType_Spec coro_spec = {
    "pykit.native_coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// ---- the iterator that __await__ returns --------------------------------------

PyObject* wrapper_coro(PyObject* w) { return reinterpret_cast<WrapperObject*>(w)->coro; }

// The wrapper keeps no progress of its own; this and the methods below forward to the coroutine,
// so its checks and errors apply unchanged.
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return coro_am_send(wrapper_coro(self), arg, out);
}
PyObject* wrapper_iternext(PyObject* self) {
    PyObject* out = nullptr;
    // next() is the same as send(None), so it also starts a fresh coroutine.
    PySendResult r = coro_am_send(wrapper_coro(self), Py_None, &out);
    return finish_step(r, out);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coro_send_method(wrapper_coro(self), arg); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw_method(wrapper_coro(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close_method(wrapper_coro(self), nullptr); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapper_coro(self));
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Reuses the clear step, which does nothing if the collector has already dropped the
    // coroutine.
    wrapper_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_methods, wrapper_methods},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    "pykit.native_coroutine_wrapper",
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wrapper_slots,
};

}  // namespace

// ---- the C++ side ---------------------------------------------------------------

bool Coro::Awaiter::await_ready() {
    // Throws for an object that cannot be awaited, so the TypeError appears in the body at the
    // await itself.
    Ref iter = awaitable_iterator(awaitable_);
    awaitable_.reset();
    PyObject* result = nullptr;
    // The first step runs right here, while the body is executing. An awaitable that finishes
    // without yielding never suspends the body, so no trip through the driver is needed.
    PySendResult r = PyIter_Send(iter.get(), Py_None, &result);
    if (r == PYGEN_NEXT) {
        // Suspend: the driver passes the yielded value up and routes the next
        // send/throw to `iter`.
        owner_->state.inner = std::move(iter);
        owner_->state.yielded = Ref::steal(result);
        // False makes the C++ coroutine suspend. resume then finds the frame not done and passes
        // yielded up as PYGEN_NEXT.
        return false;
    }
    done_ = true;
    if (r == PYGEN_RETURN)
        value_ = Ref::steal(result);
    else
        error_ = Ref::steal(PyErr_GetRaisedException());
    return true;
}

Ref Coro::Awaiter::await_resume() {
    // If the first step did not finish the await, the driver has since left the outcome in the
    // shared state. Moving it out empties both slots for the next await.
    if (!done_) {
        CoroState& s = owner_->state;
        value_ = std::move(s.outcome_value);
        error_ = std::move(s.outcome_error);
    }
    // Thrown inside the body, so an ordinary C++ try block around the await can catch it.
    if (error_) throw Error(std::move(error_));
    return value_ ? std::move(value_) : none();
}

Ref start_coroutine(PyObject* function, PyObject* const* values, size_t count, CoroBody body, PyObject* name,
                    PyObject* qualname) {
    // The type must exist already, and count must be at most kMaxParams, the size of both argument
    // arrays.
    PyObject* raw = PyType_GenericAlloc(coro_type, 0);
    if (!raw) rethrow_current();
    CoroObject* c = reinterpret_cast<CoroObject*>(raw);
    new (&c->state) CoroState();
    // Ownership passes to a Ref only after state is constructed: if something below throws,
    // releasing it runs coro_dealloc, which needs a valid state.
    Ref self = Ref::steal(raw);
    CoroState& s = c->state;
    for (size_t i = 0; i < count; ++i) {
        // values belongs to the caller and may be gone by the first step, so the object keeps its
        // own references and a pointer array for the body to read.
        s.values[i] = Ref::borrow(values[i]);
        s.borrowed[i] = values[i];
    }
    s.nvalues = count;
    s.function = Ref::borrow(function);
    s.name = Ref::borrow(name);
    s.qualname = Ref::borrow(qualname);
    // Args points into the object, not into the caller's array, and so stays usable for as long as
    // the frame lives. Calling body only creates the frame; its code waits for the first send.
    Coro coro = body(Args(s.borrowed, function));
    s.handle = coro.release();
    // An await stores its iterator and the yielded value through the owner, so this must be set
    // before the body first runs.
    s.handle.promise().owner = c;
    return self;
}

// Also answers false before init_coroutine_types has run, when coro_type is still null. The match
// is exact.
bool is_coroutine(PyObject* o) noexcept { return coro_type && Py_IS_TYPE(o, coro_type); }

void init_coroutine_types() {
    // Later calls return at once, so repeated initialisation keeps the same types.
    if (coro_type) return;
    // The references are released into globals and never dropped, which keeps both types alive
    // until the process ends.
    coro_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&coro_spec)).release());
    wrapper_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&wrapper_spec)).release());
    // asyncio recognises coroutines through this ABC (and by duck typing).
    Ref coroutine_abc = from_import("collections.abc", "Coroutine");
    call_method(coroutine_abc, "register", Ref::borrow(reinterpret_cast<PyObject*>(coro_type)));
}

}  // namespace pykit
