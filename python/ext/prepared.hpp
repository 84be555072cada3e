// prepared.hpp: a checked call made once and run many times (PreparedCall).
#ifndef NUMKERN_PYTHON_PREPARED_HPP
#define NUMKERN_PYTHON_PREPARED_HPP

#include <variant>

#include "args.hpp"
#include "numkern_batch.hpp"
#include "stacks.hpp"

namespace numkern_python {

// The plans of kernels.def's rows, gathered one row at a time.
template <class... Plans>
struct plan_list {
    template <class Plan>
    using with = plan_list<Plans..., Plan>;
    using variant = std::variant<Plans...>;
};
using any_plan = plan_list<>
#define NUMKERN_KERNEL(name, fn_type, plan, prepare, tuning) ::with<plan>
#include "kernels.def"
    ::variant;

// A prepared call of `plan` that writes `out`; `keep` holds the arrays
// behind the plan's addresses. Returns nullptr (an exception set) if keep
// is empty or the object cannot be made.
PyObject *prepared_call(any_plan plan, ref keep, PyObject *out, bool release_gil);

// The arrays behind a plan's addresses, as the `keep` of prepared_call.
template <class... Refs>
ref keep(const Refs &...arrays) {
    return ref(PyTuple_Pack(sizeof...(Refs), arrays.get()...));
}

PyTypeObject *make_prepared_type();

}  // namespace numkern_python

#endif
