"""Argument objects whose Python code runs where the library touches them:
integers that fail once, containers emptied by their own items, truth tests
and comparisons that raise, integers too large for a C long, interrupts,
hooks that shrink an array the call was given, lookalikes of the library's
own function objects; and arrays whose data sit off their type's alignment.
Each factory makes fresh objects, since several of them keep state."""
import gc

import numpy as np


class Index:
    """An integer only through __index__ (numpy takes it as a size)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IndexOnce(Index):
    """__index__ raises on its first call and answers from the second on."""

    def __init__(self, value):
        super().__init__(value)
        self.calls = 0

    def __index__(self):
        self.calls += 1
        if self.calls == 1:
            raise ValueError("not yet")
        return self.value


class Clears(Index):
    """__index__ empties `box` (the list holding it, set after creation) and
    churns the allocator, so that freed items are reused at once."""

    box = None

    def __index__(self):
        if self.box is not None:
            self.box.clear()
        [bytearray(64) for _ in range(1000)]
        gc.collect(0)
        return self.value


class FailingBool:
    """Truth test raises; no other behaviour."""

    def __init__(self, error=ValueError):
        self.error = error

    def __bool__(self):
        raise self.error("no truth")

    def __repr__(self):
        return f"FailingBool({self.error.__name__})"


class FailingCompare(Index):
    """An integer whose comparisons raise."""

    def __init__(self, value, error=ValueError):
        super().__init__(value)
        self.error = error

    def _fail(self, other):
        raise self.error("no comparison")

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _fail
    __hash__ = object.__hash__


class ComparesBadly(FailingCompare):
    """FailingCompare with the arithmetic of its value, as an int has it:
    usable as a size or a period until something compares it."""

    def __add__(self, other):
        return self.value + other

    def __radd__(self, other):
        return other + self.value

    def __sub__(self, other):
        return self.value - other

    def __rsub__(self, other):
        return other - self.value

    def __mul__(self, other):
        return self.value * other

    def __rmul__(self, other):
        return other * self.value

    def __truediv__(self, other):
        return self.value / other

    def __rtruediv__(self, other):
        return other / self.value

    def __rfloordiv__(self, other):
        return other // self.value

    def __rmod__(self, other):
        return other % self.value

    def __int__(self):
        return self.value


class BigInt(Index):
    """A valid size for numpy through __index__ whose int() is huge."""

    def __init__(self, value, big=-2 ** 70):
        super().__init__(value)
        self.big = big

    def __int__(self):
        return self.big

    def __lt__(self, other):
        return self.value < other

    def __gt__(self, other):
        return self.value > other

    def __le__(self, other):
        return self.value <= other

    def __ge__(self, other):
        return self.value >= other


class Raises:
    """Every hook the library may use raises `error` (KeyboardInterrupt,
    SystemExit, ValueError, ...)."""

    def __init__(self, error):
        self.error = error

    def _raise(self, *args):
        raise self.error("hostile")

    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = _raise
    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _raise
    __mul__ = __rmul__ = __add__ = __radd__ = __sub__ = __rsub__ = __truediv__ = __rtruediv__ = _raise
    __neg__ = __abs__ = _raise
    __hash__ = object.__hash__

    def __repr__(self):
        return f"Raises({self.error.__name__})"


class Shrinks(Index):
    """__index__, __int__, __float__ and __bool__ first shrink `array` (set
    after creation) to one value in place, without numpy's reference check,
    as a caller's code may; then answer as Index(value)."""

    array = None

    def _shrink(self):
        if self.array is not None and self.array.size > 1:
            self.array.resize(1, refcheck=False)

    def __index__(self):
        self._shrink()
        return self.value

    def __int__(self):
        self._shrink()
        return int(self.value)

    def __float__(self):
        self._shrink()
        return float(self.value)

    def __bool__(self):
        self._shrink()
        return bool(self.value)

    def __repr__(self):
        return f"Shrinks({self.value})"


class ShrinksInt(int):
    """An int whose reflected arithmetic (n / self, n % self, n // self) first
    shrinks `array` like Shrinks: an int subclass takes part in the
    interpreter's arithmetic before int does."""

    array = None

    def _shrink(self):
        if self.array is not None and self.array.size > 1:
            self.array.resize(1, refcheck=False)

    def __rtruediv__(self, other):
        self._shrink()
        return int.__rtruediv__(self, other)

    def __rmod__(self, other):
        self._shrink()
        return int.__rmod__(self, other)

    def __rfloordiv__(self, other):
        self._shrink()
        return int.__rfloordiv__(self, other)


class ShrinksOnConversion(list):
    """A list whose conversion by numpy (its __array__) first shrinks `array`
    like Shrinks, then gives its values."""

    array = None

    def __array__(self, dtype=None, copy=None):
        if self.array is not None and self.array.size > 1:
            self.array.resize(1, refcheck=False)
        return np.array(list(self), dtype=dtype)


def shrinking(hostile, array):
    """`hostile` (Shrinks, ShrinksInt or ShrinksOnConversion) set to shrink `array`."""
    hostile.array = array
    return hostile


def emptied_list(value, length=9):
    """A list whose first item empties it when asked for its integer."""
    first = Clears(value)
    box = [first] + [Index(value) for _ in range(length - 1)]
    first.box = box
    return box


# the interrupts that must end a call, never be swallowed
INTERRUPTS = [KeyboardInterrupt, SystemExit]


def series(n=60):
    t = np.arange(float(n))
    return 100 + 10 * np.sin(2 * np.pi * t / 12) + t


def outcome(call):
    """The result of call(), or the exception it raised (interrupts
    included). A SystemError is never an outcome: it means an error was left
    set or returned without being set."""
    try:
        return call()
    except BaseException as e:  # noqa: BLE001 - the outcome under test
        assert not isinstance(e, SystemError), repr(e)
        return e


def huge_int(value, big=-2 ** 70):
    """An int (numpy and the interpreter compute with it as one) whose int() is `big`."""
    return type("HugeInt", (int,), {"__int__": lambda self: big, "__repr__": lambda self: f"HugeInt({value})"})(value)


def unaligned(a):
    """A C-contiguous copy of array `a` whose data start one byte past an
    aligned address, as a record read from a binary file may (numpy allows
    it: np.frombuffer at an odd offset); writable, and not aligned."""
    a = np.ascontiguousarray(a)
    buffer = bytearray(a.nbytes + 1)
    u = np.frombuffer(buffer, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    u[...] = a
    assert not u.flags.aligned or a.size == 0
    return u


def lookalike(call=None):
    """An object of a Python class named as the library's function type and of
    its size (ten slots, each holding an object): taken for one of the
    library's functions, its slots would be read as C pointers. Calling it
    calls `call`, or fails as calling an object without __call__ does."""
    slots = tuple(f"s{i}" for i in range(10))
    ns = {"__slots__": slots, "__repr__": lambda self: "lookalike"}
    if call is not None:
        ns["__call__"] = lambda self, *args, **kwargs: call(*args, **kwargs)
    obj = type("korvel_function", (), ns)()
    for name in slots:
        setattr(obj, name, name)
    return obj


class ElementFails:
    """An array element whose products raise `error` (a product with 0.0
    excepted, as a lasso's zero start makes them); its square is `value`."""

    def __init__(self, error, value=1.0):
        self.error = error
        self.value = value

    def __mul__(self, other):
        if isinstance(other, float) and other == 0.0:
            return 0.0
        raise self.error("element")

    __rmul__ = __mul__

    def __pow__(self, other):
        return self.value ** other

    def __add__(self, other):
        return self

    __radd__ = __add__

    def __repr__(self):
        return f"ElementFails({self.error.__name__})"
