"""Native iterators: items on demand, failures raised, exhaustion final."""

import gc
import weakref

import pytest

import _pykit_testing as t


def test_items_come_one_at_a_time():
    state = [3]
    it = t.countdown(state)
    assert iter(it) is it
    assert next(it) == 2
    assert state == [2]  # nothing computed ahead of the consumer
    assert list(it) == [1, 0]
    with pytest.raises(StopIteration):
        next(it)


def test_a_failing_step_raises_and_ends_the_iterator():
    it = t.countdown([2, "boom"])
    assert next(it) == 1
    with pytest.raises(RuntimeError, match="boom"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_state_in_a_cycle_is_collected():
    class State(list):
        pass

    state = State([1])
    state.append(t.countdown(state))
    ref = weakref.ref(state)
    del state
    gc.collect()
    assert ref() is None
