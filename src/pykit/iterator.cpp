/*
 * Wraps a state object and a C++ step function as a Python iterator: make_iterator takes over the
 * state, and each next() runs the step on it. A null state means the iterator has ended, and that
 * is also how the collector's clear leaves it. The heap type is created by the first make_iterator
 * call and reused by later ones.
 */
#include "pykit/iterator.hpp"

namespace pykit {
namespace {

struct IteratorObject {
    PyObject_HEAD
    PyObject* state;  // null once exhausted
    IteratorStep step;
};

PyTypeObject* iterator_type = nullptr;

IteratorObject* as_iterator(PyObject* o) { return reinterpret_cast<IteratorObject*>(o); }

PyObject* iterator_next(PyObject* self) {
    IteratorObject* it = as_iterator(self);
    // Null without an exception set is how tp_iternext reports the end, so no StopIteration is
    // raised here.
    if (!it->state) return nullptr;
    // The step may drop the last other reference to the state.
    Ref state = Ref::borrow(it->state);
    // A null item stands for both the end and a failure; they differ in whether an exception is
    // set.
    PyObject* item = guarded([&] { return it->step(state.get()); });
    // An exhausted or failed iterator stays exhausted, as a generator does.
    if (!item) Py_CLEAR(it->state);
    return item;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to it, so the collector must see that edge too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self)->state);
    return 0;
}

int iterator_clear(PyObject* self) {
    Py_CLEAR(as_iterator(self)->state);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    PyObject_GC_Del(self);
    // The type goes last, since freeing the object still needs it.
    Py_DECREF(tp);
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "pykit.native_iterator",
    sizeof(IteratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iterator_slots,
};

}  // namespace

Ref make_iterator(Ref state, IteratorStep step) {
    if (!iterator_type)
        iterator_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&iterator_spec)).release());
    IteratorObject* it = PyObject_GC_New(IteratorObject, iterator_type);
    if (!it) rethrow_current();
    it->state = state.release();
    it->step = step;
    // Tracking waits until both fields are set, because a collection may traverse the object from
    // here on.
    PyObject_GC_Track(it);
    return Ref::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace pykit
