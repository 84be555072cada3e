// prepared.hpp: a checked call made once and run many times (PreparedCall).
#ifndef NUMKERN_PYTHON_PREPARED_HPP
#define NUMKERN_PYTHON_PREPARED_HPP

#include <variant>

#include "args.hpp"
#include "numkern_workers.hpp"

namespace numkern_python {

using any_plan = std::variant<numkern::solve_plan, numkern::delay_plan, numkern::g_plan>;

// A prepared call of `plan` that writes `out`; `keep` holds the arrays
// behind the plan's addresses. Returns nullptr (an exception set) if keep
// is empty or the object cannot be made.
PyObject *prepared_call(any_plan plan, ref keep, PyObject *out, bool release_gil);

PyTypeObject *make_prepared_type();

}  // namespace numkern_python

#endif
