// Build-time guards for the kernels' floating-point promise. Every kernel
// source includes this first: a build that would round differently from
// plain IEEE double arithmetic stops here instead of producing other bits.
#ifndef NUMKERN_EXACT_FP_H
#define NUMKERN_EXACT_FP_H

#include <cfloat>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559,
              "numkern needs IEEE-754 binary64 doubles");
static_assert(FLT_EVAL_METHOD == 0,
              "numkern needs each double operation rounded to double "
              "(no x87 excess precision); build for SSE2 or later");

#if defined(__FAST_MATH__)
#  error "numkern must not be built in fast-math mode: it reorders and fuses operations"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#  error "numkern must not be built with -ffinite-math-only: NaN and infinity propagate"
#endif

#endif
