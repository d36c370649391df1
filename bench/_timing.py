"""The timing loop the bench scripts share."""
import statistics
import time


def median_ms(fn, repeat):
    """Median wall time of `repeat` calls of fn, in milliseconds, after one warm-up call."""
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)
