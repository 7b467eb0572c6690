// The coroutine bridge: C++20 coroutines whose Python face is a native
// coroutine object that asyncio accepts.
//
//   pykit::Coro body(pykit::Args a) {
//       pykit::Ref value = co_await pykit::await(some_awaitable);
//       co_return value;
//   }
//
// `co_await pykit::await(x)` behaves like Python's `await x` (that is, like
// `yield from x.__await__()`): values the inner iterator yields (the task's
// futures) go up unchanged, `send`/`throw`/`close` go down to it, and its
// result or exception comes back into the C++ body.
//
// Rules the compiler needs (g++ 12 miscompiles some coroutine code): one
// co_await per full expression with its result in a named variable; no
// co_await inside a catch block (leave the handler, then await); coroutine
// bodies take their parameters by value and lambdas capture nothing.
#pragma once

#include "pykit/function.hpp"
#include "pykit/ref.hpp"

#include <coroutine>
#include <exception>

namespace pykit {

struct CoroObject;

// A request to await a Python awaitable; see `await`.
class AwaitRequest {
public:
    explicit AwaitRequest(Ref awaitable) noexcept : awaitable_(std::move(awaitable)) {}
    Ref take() noexcept { return std::move(awaitable_); }

private:
    Ref awaitable_;
};

inline AwaitRequest await(Ref awaitable) noexcept { return AwaitRequest(std::move(awaitable)); }

class Coro {
public:
    class promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    class Suspend {
    public:
        Suspend() noexcept {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept {}
    };

    // Awaits one Python awaitable on behalf of the body.
    class Awaiter {
    public:
        Awaiter(Ref awaitable, CoroObject* owner) noexcept : awaitable_(std::move(awaitable)), owner_(owner) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        Ref await_resume();

    private:
        Ref awaitable_;
        CoroObject* owner_;
        Ref value_;
        Ref error_;
        bool done_ = false;
    };

    class promise_type {
    public:
        promise_type() noexcept {}
        Coro get_return_object() noexcept { return Coro(Handle::from_promise(*this)); }
        Suspend initial_suspend() const noexcept { return Suspend(); }
        Suspend final_suspend() const noexcept { return Suspend(); }
        void return_value(Ref value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept { failure = std::current_exception(); }
        Awaiter await_transform(AwaitRequest request) noexcept { return Awaiter(request.take(), owner); }

        Ref result;
        std::exception_ptr failure;
        CoroObject* owner = nullptr;
    };

    Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() {
        if (handle_) handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

private:
    explicit Coro(Handle h) noexcept : handle_(h) {}
    Handle handle_;
};

// Creates the Python coroutine object for one call of a coroutine function:
// the bound arguments move into the object (where the GC sees them) and the
// body is created suspended, to run on the first send.
Ref start_coroutine(PyObject* function, PyObject* const* values, size_t count, CoroBody body, PyObject* name,
                    PyObject* qualname);

bool is_coroutine(PyObject* o) noexcept;

// Prepares the coroutine types; called once per process by the layer's set-up.
void init_coroutine_types();

}  // namespace pykit
