// The `with` statement for C++ bodies.
//
//   pykit::Entered entered = pykit::enter_context(manager);   // __enter__ has run
//   ... entered.value ...
//   pykit::exit_context(entered.exit, nullptr);               // the block ended normally
//   bool suppressed = pykit::exit_context(entered.exit, exc); // the block raised `exc`
//
// The bound __exit__ is a plain Ref, so the exit may happen later and
// elsewhere (after an await, or in another method of a context-manager class).
#pragma once

#include "pykit/ref.hpp"

namespace pykit {

struct Entered {
    Entered(Ref exit_method, Ref entered_value) noexcept : exit(std::move(exit_method)), value(std::move(entered_value)) {}
    Ref exit;   // the manager's bound __exit__
    Ref value;  // what __enter__ returned
};

// Looks up __enter__ and __exit__ on the manager's type, as the statement does
// (with its TypeError when either is missing), then calls __enter__.
Entered enter_context(const Ref& manager);

// Calls the bound __exit__ with the exception's type, the exception and its
// traceback, or with three Nones when `exc` is null; returns whether the
// manager suppressed the exception. During the call `exc` is the exception
// being handled, so an error raised by __exit__ gets it as its context.
bool exit_context(const Ref& exit, PyObject* exc);

}  // namespace pykit
