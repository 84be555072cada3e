// gil.hpp: a call into the C++ layer with the GIL released, so that other
// Python threads run while it computes, and its errors turned into
// Python's when the GIL is back.
#ifndef NUMKERN_PYTHON_GIL_HPP
#define NUMKERN_PYTHON_GIL_HPP

#include "errors.hpp"

namespace numkern_python {

// Runs f, with the GIL released when `release`; a C++ exception comes back
// as the Python exception set, and false is returned. Always inlined: a
// small call takes a few hundred nanoseconds, which a call more shows in.
template <class F>
[[gnu::always_inline]] inline bool run_call(bool release, F &&f,
                                            const std::vector<npy_intp> *batch = nullptr) {
    std::exception_ptr error;
    PyThreadState *state = release ? PyEval_SaveThread() : nullptr;
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
    if (release) {
        // Outside any handler: at exit, Python ends a daemon thread here
        // (pthread_exit), and that unwinding must run through to the end.
        ref::thread_ending() = true;
        PyEval_RestoreThread(state);
        ref::thread_ending() = false;
    }
    if (error) {
        translate(error, batch);
        return false;
    }
    return true;
}

}  // namespace numkern_python

#endif
