// Output of the OpenSandbox clients: streams arrive as lists of messages,
// each one chunk with a `text`, usually ending in its own line feed.
#pragma once

#include "pykit/pykit.hpp"

namespace halvo_sandbox::opensandbox {

// The `text` of each message, trailing line feeds removed, joined by "\n";
// "" for a missing or empty list.
inline pykit::Ref joined_message_texts(const pykit::Ref& messages) {
    if (!messages || !pykit::truthy(messages.get())) return pykit::str("");
    pykit::Ref pieces = pykit::check(PyList_New(0));
    pykit::Ref iterator = pykit::check(PyObject_GetIter(messages.get()));
    while (pykit::Ref message = pykit::next_item(iterator)) {
        pykit::Ref text = pykit::call_method(pykit::attr(message, "text"), "rstrip", "\n");
        pykit::check(PyList_Append(pieces.get(), text.get()));
    }
    return pykit::call_method(pykit::str("\n"), "join", pieces);
}

}  // namespace halvo_sandbox::opensandbox
