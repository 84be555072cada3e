// stacks.hpp: stacks of tridiagonal systems over numpy arrays, for every
// binding that solves them (the one-shot call, the prepared call, and any
// later call over the same arguments).
//
// Each argument holds its systems along its own axis `axis` (numpy's
// generalised-ufunc rule; an argument of one dimension is one system's
// worth whatever `axis` says), its other axes broadcasting against the
// others' into the batch. Every argument is read and written where it is:
// the batch axes that fold into one system step (of any sign, 0 where
// broadcast) for every argument make the stack of one plan, and the batch
// axes outside them, if any, are walked with one plan per position.
#ifndef NUMKERN_PYTHON_STACKS_HPP
#define NUMKERN_PYTHON_STACKS_HPP

#include <array>
#include <vector>

#include "args.hpp"
#include "numkern_batch.hpp"

namespace numkern_python {

// The shapes of solve_tridiagonal's four arguments (ndim[k] >= 1 axes of
// sizes dims[k]) with the systems along `axis`: sets the broadcast batch
// and the systems' length n, and returns the result's axis of systems
// (counted from 0 in a result of batch.size() + 1 axes). Raises
// numpy.AxisError for an axis outside an argument of two or more axes.
int solve_stack_shape(const int ndim[4], const npy_intp *const dims[4], int axis,
                      std::vector<npy_intp> &batch, npy_intp &n);

// The result's shape: the batch with n inserted at the result's axis.
std::vector<npy_intp> solve_result_shape(const std::vector<npy_intp> &batch, npy_intp n,
                                         int result_axis);

// An argument's axis of systems: `axis` counted in its own ndim (0 for a
// 1-D argument). The caller has checked it with solve_stack_shape.
int own_axis(int ndim, int axis);

// Whether an array can be described in place: native float64, aligned,
// every stride a whole number of doubles.
bool readable_in_place(PyArrayObject *a);

// Five arrays (lower, diag, upper, rhs, out; all readable_in_place) as a
// batch of stacks: `inner` systems per plan, one plan per position of the
// walked axes `outer` (none: one plan for the whole batch). The plan's
// systems are batch axes that fold into one step: the innermost ones, or,
// when that folds fewer systems, the single longest axis.
struct stack_view {
    std::vector<npy_intp> outer;                           // sizes of the walked batch axes
    std::vector<std::array<std::ptrdiff_t, 5>> outer_steps;  // per walked axis, in elements
    std::vector<std::size_t> outer_place;  // per walked axis, in the batch's flat numbering
    std::size_t inner = 0;                 // systems per plan
    std::size_t inner_place = 1;           // a plan's step, in the flat numbering
    std::size_t count = 0;                 // systems in all
    numkern::rows<const double> in[4];     // the stacks of plan 0
    numkern::rows<double> out;
    bool shared[4] = {};  // the input is one row for the whole batch

    std::size_t plans() const;
    // The stacks of plan j.
    void part(std::size_t j, numkern::rows<const double> (&in)[4],
              numkern::rows<double> &out) const;
    // System k of plan j, numbered as numpy's C order numbers the batch.
    std::size_t system(std::size_t j, std::size_t k) const;
};

// axes[k]: array k's own axis of systems.
stack_view describe_stack(PyArrayObject *const arrays[5], const int axes[5],
                          const std::vector<npy_intp> &batch, npy_intp n);

// A solve over a stack_view: one plan per walked position, in order.
struct solve_stack_plan {
    std::vector<numkern::solve_plan> parts;
    stack_view view;  // how the parts' systems number in the batch

    void run() const {
        for (const numkern::solve_plan &p : parts) p.run();
    }
    // run() with the finite checks (numkern_batch.hpp's solve_plan::
    // run_checked over every part): throws numkern::non_finite_error or
    // numkern::singular_error naming a system by its place in the batch.
    void run_checked() const;
    std::size_t work() const { return parts.empty() ? 0 : parts.size() * parts[0].work(); }
    // Whether some part runs on more than one thread.
    bool splits() const {
        for (const numkern::solve_plan &p : parts) {
            if (p.pieces > 1) return true;
        }
        return false;
    }
};

// The overlaps that lie across the parts of a described stack, which each
// part's own checks cannot see: out's elements distinct, and out apart from
// every input but rhs itself.
void check_across_parts(const stack_view &v, PyArrayObject *const arrays[5]);

// Checks (the C++ layer's plan, for each part, and check_across_parts) and
// plans the solve of a described stack; finite_solver, if any, looks at the
// inputs for run_checked as it solves.
solve_stack_plan plan_stack(const stack_view &v, PyArrayObject *const arrays[5],
                            numkern::workers w, numkern::solve_rows_fn solver,
                            numkern::solve_rows_finite_fn finite_solver,
                            numkern::solve_tridiagonal_fn fn);

// The first system of a checked run that failed, over the parts of a
// stack_view (a part's systems number in increasing order, so the first of
// the batch is the least over the parts): for each input the first system
// holding a non-finite value, and the first non-finite solution.
class first_failure {
public:
    explicit first_failure(const stack_view &v) : view_(v), total_(v.count) {}
    // What part j saw, its systems numbered within the part.
    void add(std::size_t j, const numkern::finite_report &f);
    bool inputs_finite() const { return total_.inputs_finite(view_.count); }
    // Raises numkern::non_finite_error for the first input, in argument
    // order, that holds a non-finite value, naming its system when
    // `name_system` or when the batch holds several systems that the input
    // does not share; returns if there is none.
    void raise_input(bool name_system) const;
    // Whether a solution is not finite: then its part, its number there
    // and in the batch.
    bool solution(std::size_t &part, std::size_t &local, std::size_t &at) const;

private:
    const stack_view &view_;
    numkern::finite_report total_;
    std::size_t solution_part_ = 0, solution_local_ = 0;
};

// The arguments of a solve over a stack: the four inputs as given and as
// read (a float64 copy where one cannot be read in place), the broadcast
// batch, the systems' length, out (made here when not given), the five
// arrays described and their description.
struct stack_args {
    converted in[4];
    std::vector<npy_intp> batch;
    npy_intp n = 0;
    ref out;
    PyArrayObject *arrays[5] = {};
    stack_view view;
};

// Dtypes, dimensions, axes, conversion, broadcasting and out's shape; what
// remains (lengths, the 32-bit limit, aliasing) is checked when the stack
// is planned. `exact`: a prepared call's inputs, read in place or refused.
// A step that writes no out (the factor's) describes rhs in out's place.
void stack_arguments(const std::array<PyObject *, 4> &given, PyObject *out_object, int axis,
                     bool exact, stack_args &r, bool writes_out = true);

}  // namespace numkern_python

#endif
