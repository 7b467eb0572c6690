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

}  // namespace pykit
