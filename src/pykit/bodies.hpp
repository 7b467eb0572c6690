// Ready-made bodies for members whose Python body would be one statement.
#pragma once

#include "pykit/coroutine.hpp"
#include "pykit/function.hpp"

namespace pykit {

// `raise NotImplementedError` (no message): the body of an abstract method.
Ref not_implemented(Args);
// The same for an abstract coroutine method; raises when awaited.
Coro not_implemented_coroutine(Args);

}  // namespace pykit
