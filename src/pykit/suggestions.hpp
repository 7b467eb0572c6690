// "Did you mean …?": the interpreter's own choice of the closest name.
#pragma once

#include "pykit/ref.hpp"

#include <vector>

namespace pykit {

// The candidate closest to `name` by the interpreter's weighted edit distance
// (case changes cost less than other edits), or an empty handle when none is
// close enough; the same choice CPython makes for its suggestions.
Ref closest_name(const std::vector<PyObject*>& candidates, PyObject* name);

}  // namespace pykit
