// Native iterators: a Python iterator whose each step is a C++ function.
//
//   Ref next_link(PyObject* state);   // the next item, or an empty Ref at the end
//   Ref it = pykit::make_iterator(state, next_link);
//
// Items are produced one at a time, when the consumer asks, as a generator
// produces them; the state is an ordinary Python object the iterator owns
// (and the garbage collector sees).
#pragma once

#include "pykit/ref.hpp"

namespace pykit {

using IteratorStep = Ref (*)(PyObject* state);

Ref make_iterator(Ref state, IteratorStep step);

// `next(iterator)` for a C++ loop over any Python iterator: the next item, or
// an empty Ref once it is exhausted; a failure of the iterator is thrown.
//
//   while (Ref item = pykit::next_item(iterator)) { ... }
Ref next_item(const Ref& iterator);

}  // namespace pykit
