// stacks.cpp: see stacks.hpp.
#include "stacks.hpp"

#include <algorithm>

namespace numkern_python {

namespace {

// Indexed by k like the arrays themselves. out, at index 4 there, has no entry, so loops that use
// this table stop at 4.
constexpr const char *input_names[] = {"lower", "diag", "upper", "rhs"};

// Merges one argument's batch axes into batch, aligned at the last axis. With batch {5, 1} and
// lead {3} the result is {5, 3}; a following lead of {2, 1, 1} first pads batch to {1, 5, 3} and
// then makes it {2, 5, 3}.
void check_broadcast(const char *name, int ndim, const npy_intp *dims,
                     const std::vector<npy_intp> &lead, std::vector<npy_intp> &batch) {
    const std::size_t count = lead.size();
    // Padding comes before any reference into batch is taken, since the insertion may move its
    // storage.
    if (count > batch.size()) batch.insert(batch.begin(), count - batch.size(), 1);
    const std::size_t offset = batch.size() - count;
    for (std::size_t d = 0; d < count; ++d) {
        npy_intp &b = batch[offset + d];
        const npy_intp size = lead[d];
        // A size of 0 follows the same rule as others: it replaces a 1 and accepts a 1, but 0
        // against 3 is an error.
        if (size == b || size == 1) continue;
        if (b == 1) {
            b = size;
            continue;
        }
        fail(PyExc_ValueError, std::string(name) + ": shape " + shape_text(ndim, dims) +
                                   " does not broadcast with the other arguments' systems");
    }
}

// An array's strides over the batch (bytes; 0 where it broadcasts) and
// along its axis of systems.
void batch_strides(PyArrayObject *a, int axis, std::size_t lead, std::vector<npy_intp> &s,
                   npy_intp &step) {
    const int nd = PyArray_NDIM(a);
    s.assign(lead, 0);
    const std::size_t own = static_cast<std::size_t>(nd - 1);
    // The array's own batch axes fill the tail of s, and the leading places keep 0. A (64,)
    // diagonal in a batch of one axis gives s = {0}, while a C-ordered (1000, 64) rhs gives s =
    // {512} and a step of 8.
    std::size_t to = lead - own;
    for (int d = 0; d < nd; ++d) {
        if (d == axis) continue;
        // The stride numpy reports for an axis of size 1 carries no meaning, and such an axis may
        // be broadcast, so 0 is stored in its place.
        s[to++] = PyArray_DIM(a, d) == 1 ? 0 : PyArray_STRIDE(a, d);
    }
    // With at most one element along the axis the stride is never followed, so one double stands
    // in for whatever numpy reports.
    step = PyArray_DIM(a, axis) <= 1 ? static_cast<npy_intp>(sizeof(double))
                                     : PyArray_STRIDE(a, axis);
}

// The outermost batch axis p from which axes [p, lead) fold into one step
// for strides s: each axis steps by the size of everything inside it (all
// 0 for a shared row). Axes of size 1 fold anywhere.
std::size_t fold_from(const std::vector<npy_intp> &s, const std::vector<npy_intp> &batch) {
    // Walks from the innermost axis outwards. For batch {10, 20} and strides {10240, 512}, 512 *
    // 20 equals 10240 and the fold starts at 0. With strides {512, 0} the outer axis fails against
    // 0 * 20, and the result is 1.
    bool set = false;
    npy_intp first = 0, inner = 1;
    for (std::size_t d = batch.size(); d-- > 0;) {
        if (batch[d] == 1) continue;
        if (!set) {
            set = true;
            first = s[d];
        } else if (s[d] != first * inner) {
            // Axis d breaks the pattern, so the fold begins just inside it.
            return d + 1;
        }
        inner *= batch[d];
    }
    return 0;
}

// The fold's step, in bytes: that of the innermost axis of [p, lead) that
// is not of size 1 (0 when there is none).
npy_intp folded_step(const std::vector<npy_intp> &s, const std::vector<npy_intp> &batch,
                     std::size_t p) {
    for (std::size_t d = batch.size(); d-- > p;) {
        if (batch[d] != 1) return s[d];
    }
    return 0;
}

// The division is exact: strides of longer axes are whole doubles by readable_in_place, and
// batch_strides replaces those of size-1 axes with 0 or one double.
constexpr std::ptrdiff_t in_doubles(npy_intp bytes) {
    return static_cast<std::ptrdiff_t>(bytes / static_cast<npy_intp>(sizeof(double)));
}

// Whether an array's elements are at distinct addresses: sorted by step,
// each axis steps past everything the smaller ones span. (Other layouts
// may be distinct too; only strided tricks make them.)
bool elements_distinct(PyArrayObject *a) {
    std::vector<std::pair<npy_intp, npy_intp>> axes;  // |stride|, size
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp size = PyArray_DIM(a, d);
        if (size == 0) return true;
        // A reversed axis covers as many bytes as a forward one, so the sign is dropped. Axes of
        // size 1 add no addresses.
        if (size > 1) axes.emplace_back(std::abs(PyArray_STRIDE(a, d)), size);
    }
    std::sort(axes.begin(), axes.end());
    // span is the number of bytes covered so far. For shape (3, 4) and strides (32, 8) it goes 8,
    // 32, 96 and each stride is large enough; strides (16, 8) fail, as 16 is less than 32.
    npy_intp span = PyArray_ITEMSIZE(a);
    for (const auto &[stride, size] : axes) {
        if (stride < span) return false;
        span = stride * (size - 1) + span;
    }
    return true;
}

}  // namespace

int own_axis(int ndim, int axis) {
    if (ndim <= 1) return 0;
    return axis < 0 ? axis + ndim : axis;
}

int solve_stack_shape(const int ndim[4], const npy_intp *const dims[4], int axis,
                      std::vector<npy_intp> &batch, npy_intp &n) {
    for (int k = 0; k < 4; ++k) {
        // All four axes are tested before any is used as an index. One-dimensional arguments are
        // exempt because own_axis maps them to 0 whatever axis says.
        if (ndim[k] >= 2 && (axis < -ndim[k] || axis >= ndim[k])) {
            axis_error("axis: " + std::to_string(axis) + " is out of bounds for " +
                       input_names[k] + " of shape " + shape_text(ndim[k], dims[k]));
        }
    }
    // diag sets the length that the other three are compared with. The axis of systems takes no
    // part in broadcasting; just the remaining axes go to check_broadcast.
    n = dims[1][own_axis(ndim[1], axis)];
    for (int k = 0; k < 4; ++k) {
        const int own = own_axis(ndim[k], axis);
        numkern::detail::same_length("solve_tridiagonal", input_names[k],
                                     static_cast<std::size_t>(dims[k][own]), "diag",
                                     static_cast<std::size_t>(n));
        std::vector<npy_intp> lead;
        for (int d = 0; d < ndim[k]; ++d) {
            if (d != own) lead.push_back(dims[k][d]);
        }
        check_broadcast(input_names[k], ndim[k], dims[k], lead, batch);
    }
    numkern::detail::count("solve_tridiagonal", "diag", static_cast<std::size_t>(n));
    // In range without another test: a batch that is not empty has one axis fewer than the
    // argument with most dimensions, and axis was checked against that argument. When all inputs
    // are 1-D the batch is empty and this gives 0.
    return own_axis(static_cast<int>(batch.size()) + 1, axis);
}

std::vector<npy_intp> solve_result_shape(const std::vector<npy_intp> &batch, npy_intp n,
                                         int result_axis) {
    std::vector<npy_intp> shape(batch);
    shape.insert(shape.begin() + result_axis, n);
    return shape;
}

bool readable_in_place(PyArrayObject *a) {
    if (!is_native_double(a) || !PyArray_ISALIGNED(a)) return false;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        // A float64 field in records of 12 bytes has stride 12, which no step in doubles can
        // express, so it is refused; 24 is accepted. Axes of size 0 or 1 are skipped, as their
        // stride is not followed.
        if (PyArray_DIM(a, d) > 1 && PyArray_STRIDE(a, d) % static_cast<npy_intp>(sizeof(double))) {
            return false;
        }
    }
    return true;
}

std::size_t stack_view::plans() const {
    // With no walked axes the product is empty and there is exactly one plan.
    std::size_t j = 1;
    for (npy_intp size : outer) j *= static_cast<std::size_t>(size);
    return j;
}

void stack_view::part(std::size_t j, numkern::rows<const double> (&to_in)[4],
                      numkern::rows<double> &to_out) const {
    // Splits j into a position on the walked axes, the last one moving fastest. With outer {2, 3},
    // j = 4 gives place 1 on the inner axis and 1 on the outer. The offsets count doubles, not
    // bytes.
    std::array<std::ptrdiff_t, 5> offset{};
    for (std::size_t d = outer.size(); d-- > 0;) {
        const auto size = static_cast<std::size_t>(outer[d]);
        const auto at = static_cast<std::ptrdiff_t>(j % size);
        j /= size;
        for (std::size_t a = 0; a < 5; ++a) offset[a] += at * outer_steps[d][a];
    }
    for (std::size_t k = 0; k < 4; ++k) {
        to_in[k] = in[k];
        to_in[k].data += offset[k];
    }
    to_out = out;
    to_out.data += offset[4];
}

std::size_t stack_view::system(std::size_t j, std::size_t k) const {
    // Uses the same digits of j as part, weighted by flat places. For batch {1000, 4} with the
    // long axis in the plan, inner_place is 4 and the walked axis has place 1, so system 10 of
    // plan 3 is number 43.
    std::size_t flat = k * inner_place;
    for (std::size_t d = outer.size(); d-- > 0;) {
        const auto size = static_cast<std::size_t>(outer[d]);
        flat += (j % size) * outer_place[d];
        j /= size;
    }
    return flat;
}

stack_view describe_stack(PyArrayObject *const arrays[5], const int axes[5],
                          const std::vector<npy_intp> &batch, npy_intp n) {
    stack_view v;
    const std::size_t lead = batch.size();
    std::vector<npy_intp> s[5];
    npy_intp step[5];
    std::size_t p = 0;
    for (int a = 0; a < 5; ++a) {
        batch_strides(arrays[a], axes[a], lead, s[a], step[a]);
        // The largest start wins, because a suffix that folds for one array still folds when it is
        // cut shorter, and all five must share the same fold.
        p = std::max(p, fold_from(s[a], batch));
    }
    std::vector<std::size_t> place(lead);  // each axis's step in the flat numbering
    v.count = 1;
    for (std::size_t d = lead; d-- > 0;) {
        // For batch {2, 3, 4} the places are {12, 4, 1} and count ends at 24.
        place[d] = v.count;
        v.count *= static_cast<std::size_t>(batch[d]);
    }
    // The plans' systems: the innermost axes [p, lead), or the longest
    // axis outside them when it is longer than they are together.
    std::vector<bool> folded(lead, false);
    std::size_t inner = 1;
    for (std::size_t d = p; d < lead; ++d) {
        folded[d] = true;
        inner *= static_cast<std::size_t>(batch[d]);
    }
    std::size_t longest = lead;
    for (std::size_t d = 0; d < p; ++d) {
        // If just the 4 of batch {1000, 4} folds, the long axis is chosen, giving 4 plans of 1000
        // systems rather than 1000 plans of 4. On a tie with inner the innermost fold stays.
        if (static_cast<std::size_t>(batch[d]) > inner &&
            (longest == lead || batch[d] > batch[longest])) {
            longest = d;
        }
    }
    if (longest < lead) {
        std::fill(folded.begin(), folded.end(), false);
        folded[longest] = true;
        inner = static_cast<std::size_t>(batch[longest]);
        v.inner_place = place[longest];
    }
    v.inner = inner;
    // Folding all axes leaves outer empty, so plans() is 1 and the C++ layer's checks still run on
    // an empty batch. It also keeps sizes of 0 out of the divisions in part and system.
    if (v.count == 0) {  // one plan of no systems
        std::fill(folded.begin(), folded.end(), true);
        v.inner = 0;
    }
    for (std::size_t d = 0; d < lead; ++d) {
        if (folded[d] || batch[d] == 1) continue;
        v.outer.push_back(batch[d]);
        v.outer_place.push_back(place[d]);
        std::array<std::ptrdiff_t, 5> steps{};
        for (std::size_t a = 0; a < 5; ++a) steps[a] = in_doubles(s[a][d]);
        v.outer_steps.push_back(steps);
    }
    const auto size = static_cast<std::size_t>(n);
    for (int a = 0; a < 5; ++a) {
        const std::ptrdiff_t stride =
            in_doubles(longest < lead ? s[a][longest] : folded_step(s[a], batch, p));
        auto *data = static_cast<double *>(PyArray_DATA(arrays[a]));
        if (a < 4) {
            v.in[a] = {data, v.inner, size, stride, in_doubles(step[a])};
            // An input is shared when neither the plan's step nor any walked axis moves it. A
            // batch of one system also ends up here, since its stride is 0.
            bool shared = stride == 0;
            for (const auto &steps : v.outer_steps) {
                shared = shared && steps[static_cast<std::size_t>(a)] == 0;
            }
            v.shared[a] = shared;
        } else {
            v.out = {data, v.inner, size, stride, in_doubles(step[a])};
        }
    }
    return v;
}

void check_across_parts(const stack_view &v, PyArrayObject *const arrays[5]) {
    if (v.outer.empty()) return;
    // Checked on the whole arrays, as the parts' checks word it.
    PyArrayObject *out = arrays[4];
    if (!elements_distinct(out)) {
        fail(PyExc_ValueError, "out: has elements that overlap each other (strides " +
                                   shape_text(PyArray_NDIM(out), PyArray_STRIDES(out)) + ")");
    }
    bool same_as_rhs = PyArray_DATA(out) == PyArray_DATA(arrays[3]) &&
                       v.in[3].stride == v.out.stride && v.in[3].step == v.out.step;
    for (const auto &steps : v.outer_steps) same_as_rhs = same_as_rhs && steps[3] == steps[4];
    for (int k = 0; k < 4; ++k) {
        if (PyArray_SIZE(out) == 0 || PyArray_SIZE(arrays[k]) == 0 ||
            !may_share(out, arrays[k]) || (k == 3 && same_as_rhs)) {
            continue;
        }
        fail(PyExc_ValueError,
             k < 3 ? std::string("out: overlaps ") + input_names[k] +
                         "; the kernel would read values it has already overwritten"
                   : std::string("out: ") + numkern::detail::overlaps_rhs);
    }
}

solve_stack_plan plan_stack(const stack_view &v, PyArrayObject *const arrays[5],
                            numkern::workers w, numkern::solve_rows_fn solver,
                            numkern::solve_rows_finite_fn finite_solver,
                            numkern::solve_tridiagonal_fn fn) {
    check_across_parts(v, arrays);
    solve_stack_plan plan;
    plan.view = v;
    const std::size_t count = v.plans();
    plan.parts.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        numkern::rows<const double> in[4];
        numkern::rows<double> out;
        v.part(j, in, out);
        plan.parts.push_back(
            numkern::plan_solve_tridiagonal(in[0], in[1], in[2], in[3], out, w, solver, fn));
        plan.parts.back().finite_solver = finite_solver;
    }
    return plan;
}

void first_failure::add(std::size_t j, const numkern::finite_report &f) {
    const std::size_t local = view_.inner;
    for (int k = 0; k < 4; ++k) {
        if (f.input_system[k] < local) {
            const std::size_t at = view_.system(j, f.input_system[k]);
            if (at < total_.input_system[k]) {
                total_.input_system[k] = at;
                total_.input_element[k] = f.input_element[k];
            }
        }
    }
    if (f.solution_system < local && view_.system(j, f.solution_system) < total_.solution_system) {
        total_.solution_system = view_.system(j, f.solution_system);
        solution_part_ = j;
        solution_local_ = f.solution_system;
    }
}

void first_failure::raise_input(bool name_system) const {
    const std::size_t count = view_.count;
    for (int k = 0; k < 4; ++k) {
        if (total_.input_system[k] < count) {
            numkern::detail::non_finite_input(input_names[k],
                                              name_system || (count > 1 && !view_.shared[k]),
                                              total_.input_system[k], total_.input_element[k],
                                              view_.out.n);
        }
    }
}

bool first_failure::solution(std::size_t &part, std::size_t &local, std::size_t &at) const {
    part = solution_part_;
    local = solution_local_;
    at = total_.solution_system;
    return at < view_.count;
}

void solve_stack_plan::run_checked() const {
    // Once a part has seen a non-finite input the later parts only look at
    // theirs, to report the first argument in order.
    first_failure seen(view);
    for (std::size_t j = 0; j < parts.size(); ++j) {
        seen.add(j, parts[j].run_checked(seen.inputs_finite()));
    }
    seen.raise_input(false);
    std::size_t j, local, at;
    if (seen.solution(j, local, at)) {
        const numkern::solve_plan &p = parts[j];
        numkern::detail::singular_system(p.lower, p.diag, p.upper, p.rhs, p.x, local, at);
    }
}

void stack_arguments(const std::array<PyObject *, 4> &given, PyObject *out_object, int axis,
                     bool exact, stack_args &r, bool writes_out) {
    int ndim[4];
    const npy_intp *dims[4];
    for (int k = 0; k < 4; ++k) {
        const char *name = input_names[k];
        PyObject *o = given[static_cast<std::size_t>(k)];
        if (exact && !(PyArray_Check(o) &&
                       readable_in_place(reinterpret_cast<PyArrayObject *>(o)))) {
            std::string got = Py_TYPE(o)->tp_name;
            if (PyArray_Check(o)) {
                auto *a = reinterpret_cast<PyArrayObject *>(o);
                got = dtype_text(PyArray_DESCR(a)) + " array" +
                      (PyArray_ISALIGNED(a) ? "" : ", unaligned");
            }
            fail(PyExc_TypeError, std::string(name) +
                                      ": a prepared call needs an aligned float64 numpy array "
                                      "(any strides), so that refilling it in place reaches the "
                                      "kernel (got " + got + ")");
        }
        r.in[k].original = as_array(name, o);
    }
    // Shapes are read once every conversion (and every __array__ of the
    // caller's) has run: one of them may have resized another input.
    for (int k = 0; k < 4; ++k) {
        PyArrayObject *a = r.in[k].original.array();
        require_real(input_names[k], a);
        require_rows(input_names[k], PyArray_NDIM(a));
        ndim[k] = PyArray_NDIM(a);
        dims[k] = PyArray_DIMS(a);
    }
    const int result_axis = solve_stack_shape(ndim, dims, axis, r.batch, r.n);
    const std::vector<npy_intp> shape = solve_result_shape(r.batch, r.n, result_axis);
    const int nd = static_cast<int>(shape.size());
    if (!writes_out) {
        // The factor's step, which writes no out: rhs is described in its place.
    } else if (is_none(out_object)) {
        r.out = ref(new_doubles(nd, shape.data()));
    } else {
        PyArrayObject *o = output_array("out", out_object, true);
        if (PyArray_NDIM(o) != nd || !std::equal(shape.begin(), shape.end(), PyArray_DIMS(o))) {
            fail(PyExc_ValueError, "out: has shape " + shape_text(o) + ", expected " +
                                       shape_text(nd, shape.data()));
        }
        r.out = share(out_object);
    }
    int axes[5];
    for (int k = 0; k < 4; ++k) {
        converted &in = r.in[k];
        PyArrayObject *a = in.original.array();
        if (readable_in_place(a)) {
            in.data = share(in.original.get());
        } else {
            // A C-contiguous float64 copy of the input as given (its own
            // shape; the stack is then read in place in the copy).
            in = to_doubles(std::move(in.original));
            a = in.original.array();
        }
        if (in.copied && r.out) no_overlap_with_converted(r.out.array(), input_names[k], a);
        r.arrays[k] = in.data.array();
        axes[k] = own_axis(ndim[k], axis);
    }
    r.arrays[4] = r.out ? r.out.array() : r.arrays[3];
    axes[4] = r.out ? result_axis : axes[3];
    r.view = describe_stack(r.arrays, axes, r.batch, r.n);
}

}  // namespace numkern_python
