// The whole C++ layer over the CPython API, for module bodies.
#pragma once

#include "pykit/call.hpp"
#include "pykit/classes.hpp"
#include "pykit/context.hpp"
#include "pykit/coroutine.hpp"
#include "pykit/function.hpp"
#include "pykit/iterator.hpp"
#include "pykit/modules.hpp"
#include "pykit/ref.hpp"
