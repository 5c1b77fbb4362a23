// What the plain timing programs share: rounds that interleave the cases, so
// that a busy machine slows them alike, and the median of each case's rounds.
#ifndef TARVOLIN_BENCH_TIMING_H
#define TARVOLIN_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <vector>

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time of one call of `f`, in microseconds, over `calls` calls.
template <typename F>
double microseconds_per_call(int calls, F f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

#endif
